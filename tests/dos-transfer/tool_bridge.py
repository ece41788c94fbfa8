#!/usr/bin/env python3
"""A peer for DOSBox's nullmodem: listens on 127.0.0.1:PORT, takes DOSBox's connection and runs a Linux
transfer tool (sz, rz, ...) with its standard input and output on it, or (--raw-receive, --raw-send) moves
raw bytes for the baseline. Writes the tool's exit status and the seconds from the first byte to the last
to --result. What the tool writes is passed on at most at the line rate of 115200 baud through small
buffers, as a serial line would take it: a socket's buffers would take the whole file at once, and the
tool's own timeouts would run out while DOSBox is still reading it."""

LINE_RATE = 11520


def relay(connection, command, folder, log, timing):
    """Runs the tool on one end of a socket pair and carries its bytes to and from DOSBox. timing: a file
    that gets a line for each chunk that crosses (seconds from the start, "dos>" from DOSBox, "dos<" to
    it, "tool>" from the tool, the count and up to 8 of the bytes in hex), or None."""
    tool_end, our_end = socket.socketpair()
    for s in (tool_end, our_end):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    process = subprocess.Popen(command, stdin=tool_end.fileno(), stdout=tool_end.fileno(), stderr=log, cwd=folder)
    tool_end.close()
    start = time.monotonic()
    sent = 0
    pending = b""
    tool_open = True

    def trace(what, data):
        if timing is not None and data:
            timing.write(f"{time.monotonic() - start:.6f} {what} {len(data)} {data[:8].hex()}\n")
    while tool_open or pending:
        readable, _, _ = select.select([connection] + ([our_end] if tool_open and len(pending) < 1024 else []),
                                       [], [], 0.005)
        if connection in readable:
            data = connection.recv(65536)
            if not data:
                break
            trace("dos>", data)
            our_end.sendall(data)
        if our_end in readable:
            data = our_end.recv(1024)
            if not data:
                tool_open = False
            trace("tool>", data)
            pending += data
        allowed = int((time.monotonic() - start) * LINE_RATE) - sent
        if pending and allowed > 0:
            chunk = pending[:allowed]
            connection.sendall(chunk)
            trace("dos<", chunk)
            sent += len(chunk)
            pending = pending[len(chunk):]
        elif not pending:
            # An idle line does not save up time for a burst later.
            sent = max(sent, int((time.monotonic() - start) * LINE_RATE) - 64)
        # The loop ends at the socket's end of file, not when the tool exits: its last bytes (the final
        # ACK of a batch) may still be unread in the socket then.
    status = process.wait(timeout=60)
    return {"status": status, "seconds": time.monotonic() - start}
import argparse
import json
import os
import select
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
    parser.add_argument("--timing", help="log each chunk that crosses with its time to this file")
    parser.add_argument("command", nargs="*")
    options = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(1)
    listener.settimeout(60)
    connection, _ = listener.accept()
    listener.close()
    # Each paced piece goes at once: with Nagle's rule a piece waits for the acknowledgement of the one
    # before, which the receiving socket may delay by 40 ms, and the end of a YMODEM block reached DOSBox
    # some 30 ms after the line would have delivered it.
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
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
            sent = 0
            while sent < len(data):
                allowed = min(len(data), int((time.monotonic() - start) * LINE_RATE)) - sent
                if allowed > 0:
                    connection.sendall(data[sent:sent + allowed])
                    sent += allowed
                time.sleep(0.005)
            result = {"status": 0, "bytes": len(data), "seconds": time.monotonic() - start}
            time.sleep(30)
        else:
            timing = open(options.timing, "w") if options.timing else None
            result = relay(connection, options.command, options.folder, log, timing)
            if timing is not None:
                timing.close()
    connection.close()
    with open(options.result, "w") as out:
        json.dump(result, out)


if __name__ == "__main__":
    sys.exit(main())
