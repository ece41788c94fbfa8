#!/usr/bin/env python3
"""A peer for DOSBox's nullmodem: listens on 127.0.0.1:PORT, takes DOSBox's connection and runs a Linux
transfer tool (sz, rz, ...) with its standard input and output on it, or (--raw-receive, --raw-send) moves
raw bytes for the baseline. Writes the tool's exit status and the seconds from the first byte to the last
to --result."""
import argparse
import json
import os
import socket
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--result", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--raw-receive", type=int, help="expect this many raw bytes")
    parser.add_argument("--raw-send", help="send this file's bytes raw")
    parser.add_argument("command", nargs="*")
    options = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(1)
    listener.settimeout(60)
    connection, _ = listener.accept()
    listener.close()
    result = {}
    with open(options.log, "wb") as log:
        if options.raw_receive is not None:
            connection.settimeout(30)
            got, first, last = 0, None, None
            while got < options.raw_receive:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                now = time.monotonic()
                first = first or now
                last = now
                got += len(chunk)
            result = {"status": 0 if got == options.raw_receive else 1, "bytes": got,
                      "seconds": (last - first) if first else 0}
        elif options.raw_send:
            time.sleep(3)  # DOSBox's program opens its port after start-up
            data = open(options.raw_send, "rb").read()
            start = time.monotonic()
            connection.sendall(data)
            result = {"status": 0, "bytes": len(data), "seconds": time.monotonic() - start}
            time.sleep(30)
        else:
            start = time.monotonic()
            process = subprocess.run(options.command, stdin=connection.fileno(), stdout=connection.fileno(),
                                     stderr=log, cwd=options.folder, timeout=400)
            result = {"status": process.returncode, "seconds": time.monotonic() - start}
    connection.close()
    with open(options.result, "w") as out:
        json.dump(result, out)


if __name__ == "__main__":
    sys.exit(main())
