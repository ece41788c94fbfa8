#!/usr/bin/env python3
"""Serial peer of the DOS smoke test: listens on 127.0.0.1:PORT for DOSBox's nullmodem, echoes every byte
back and appends "<milliseconds> <byte value>" to the log as each byte arrives.

usage: peer.py --port PORT --log FILE
"""

import argparse
import signal
import socket
import sys
import time

ACCEPT_SECONDS = 30


def main():
    parser = argparse.ArgumentParser(description="echoing, timestamping serial peer")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    options = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))

    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener, open(options.log, "w") as log:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", options.port))
        listener.listen(1)
        listener.settimeout(ACCEPT_SECONDS)
        connection, _ = listener.accept()
        with connection:
            connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            while True:
                data = connection.recv(256)
                now = time.monotonic() * 1000.0
                if not data:
                    return 0
                for byte in data:
                    log.write(f"{now:.3f} {byte}\n")
                log.flush()
                connection.sendall(data)


if __name__ == "__main__":
    sys.exit(main())
