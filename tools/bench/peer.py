#!/usr/bin/env python3
"""The line-rate benchmark's peer: listens on 127.0.0.1:PORT for DOSBox's nullmodem and serves ZBENCH's
commands until the connection ends. 'R': sends 64 KiB of the counting pattern (byte i is i mod 256) as
fast as the socket takes it. 'T': takes the 64 KiB that follow, checks them against the pattern and
answers 'A' once all have come. Appends one JSON line per command to the log.

usage: peer.py --port PORT --log FILE
"""

import argparse
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dosbox"))
import doscheck  # noqa: E402

PATTERN_BYTES = 65536
PATTERN = bytes(i & 0xFF for i in range(PATTERN_BYTES))
ACCEPT_SECONDS = 30
# Sending 64 KiB takes 17 s at 38400; a pause this long means the sender has stopped.
QUIET_SECONDS = 5


def take_pattern(connection):
    """Reads up to PATTERN_BYTES; returns (bytes, bytes off the pattern)."""
    received, wrong = 0, 0
    connection.settimeout(QUIET_SECONDS)
    try:
        while received < PATTERN_BYTES:
            data = connection.recv(min(4096, PATTERN_BYTES - received))
            if not data:
                break
            wrong += sum(1 for i, byte in enumerate(data) if byte != PATTERN[received + i])
            received += len(data)
    except socket.timeout:
        pass
    finally:
        connection.settimeout(None)
    return received, wrong


def serve(connection, log):
    while True:
        command = connection.recv(1)
        if not command:
            return
        start = time.monotonic()
        if command == b"R":
            connection.sendall(PATTERN)
            entry = {"command": "R", "sent": PATTERN_BYTES}
        elif command == b"T":
            received, wrong = take_pattern(connection)
            if received == PATTERN_BYTES:
                connection.sendall(b"A")
            entry = {"command": "T", "received": received, "wrong": wrong}
        else:
            entry = {"command": command.hex(), "error": "unknown command"}
        entry["seconds"] = round(time.monotonic() - start, 3)
        log.write(json.dumps(entry) + "\n")
        log.flush()


def main():
    options = doscheck.peer_options(argparse.ArgumentParser(description="the line-rate benchmark's peer"))
    with open(options.log, "w") as log:
        connection = doscheck.accept_connection(options.port, ACCEPT_SECONDS)
        with connection:
            serve(connection, log)
    return 0


if __name__ == "__main__":
    sys.exit(main())
