#!/usr/bin/env python3
"""Peer of PORTSRX.COM on one port: listens on 127.0.0.1:PORT for DOSBox's nullmodem, waits for the
program's 'G' and sends BYTES bytes of the port's pattern (see portsrx.cpp) in one go: DOSBox takes them
from its socket at its emulated line's rate. Then it reads until DOSBox closes the connection, ignoring
repeated 'G's. The log gets "start", "sent N" and "closed".

usage: ports_peer.py --port PORT --log FILE --index I [--bytes N] [--limit S]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "dosbox"))
import doscheck  # noqa: E402

ACCEPT_SECONDS = 30
START = ord("G")


def pattern(length, index):
    return bytes((i + (i >> 8) + 7 * index) & 0xFF for i in range(length))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--index", type=int, required=True, help="port index, 0 for COM1")
    parser.add_argument("--bytes", type=int, default=65536)
    parser.add_argument("--limit", type=float, default=200)
    options = doscheck.peer_options(parser)
    deadline = time.monotonic() + options.limit
    with open(options.log, "w") as log:
        connection = doscheck.accept_connection(options.port, ACCEPT_SECONDS)
        print("start", file=log, flush=True)
        connection.settimeout(1)
        started = False
        while time.monotonic() < deadline:
            try:
                data = connection.recv(4096)
            except TimeoutError:
                continue
            if not data:
                break
            if not started and START in data:
                connection.sendall(pattern(options.bytes, options.index))
                started = True
                print(f"sent {options.bytes}", file=log, flush=True)
        print("closed", file=log, flush=True)


if __name__ == "__main__":
    main()
