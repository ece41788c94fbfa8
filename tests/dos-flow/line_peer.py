#!/usr/bin/env python3
"""Peer of LINEPROB.COM: listens on 127.0.0.1:PORT for DOSBox's nullmodem, logs every raw byte DOSBox
sends ("<milliseconds> < <hex>" per received chunk, "<milliseconds> > <hex>" per answer) and, for each
'R' it receives, sends the next entry of SCRIPT: raw bytes meant to drive the modem-status inputs or to
look like them.

usage: line_peer.py --port PORT --log FILE
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "dosbox"))
import doscheck  # noqa: E402

ACCEPT_SECONDS = 30
REQUEST = ord("R")

# One answer per input step of LINEPROB.COM, in order.
SCRIPT = [
    b"",
    b"\xff\x00",
    b"\xff\x01",
    b"\xff\x02",
    b"\xff\x04",
    b"\xff\x08",
    b"\xff\x10",
    b"\xff\x20",
    b"\xff\x40",
    b"\xff\x80",
    b"\xff\x03",
    b"\xff\xff",
    b"\x13\x11AB",
    b"\xffA",
    b"\xff\x00",
    b"xyz",
]


def main():
    options = doscheck.peer_options(argparse.ArgumentParser(description="logging, scripted serial peer"))

    with open(options.log, "w") as log:
        connection = doscheck.accept_connection(options.port, ACCEPT_SECONDS)
        start = time.monotonic()
        answers = iter(SCRIPT)
        with connection:
            while True:
                data = connection.recv(256)
                now = (time.monotonic() - start) * 1000.0
                if not data:
                    return 0
                log.write(f"{now:9.1f} < {data.hex(' ')}\n")
                for _ in range(data.count(REQUEST)):
                    answer = next(answers, b"")
                    log.write(f"{now:9.1f} > {answer.hex(' ')}\n")
                    connection.sendall(answer)
                log.flush()


if __name__ == "__main__":
    sys.exit(main())
