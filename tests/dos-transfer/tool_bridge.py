#!/usr/bin/env python3
"""A peer for DOSBox's nullmodem: listens on 127.0.0.1:PORT, takes DOSBox's connection and runs a Linux
transfer tool (sz, rz, ...) with its standard input and output on it, or (--raw-receive, --raw-send) moves
raw bytes for the baseline; or (--pair) two tools against each other through the same paced line, for
the line's ceiling. --damage damages bytes either way. Writes the tool's exit status, the seconds it ran
and the seconds from the first byte on the line to the last to --result. What a tool writes is passed on
at most at the line rate of 115200 baud through small buffers, as a serial line would take it: a socket's buffers would take the whole file at once, and the
tool's own timeouts would run out while DOSBox is still reading it."""

LINE_RATE = 11520
# How often the relay looks at the clock to pass paced bytes on: a byte is at most this late.
PACE_STEP = 0.001


class Damage:
    """A damaging line for the noise benchmark: each byte, either way, damaged with a chance of `rate`,
    half of them a bit flipped and half dropped (as tests/transfer/line_fault.h's RandomDamage)."""

    def __init__(self, rate, seed):
        self.rate = rate
        self.random = random.Random(seed)
        self.damaged = 0

    def apply(self, data):
        if self.rate <= 0:
            return data
        out = bytearray()
        for byte in data:
            if self.random.random() >= self.rate:
                out.append(byte)
                continue
            self.damaged += 1
            if self.random.getrandbits(1):
                out.append(byte ^ (1 << self.random.randrange(8)))
        return bytes(out)


class Paced:
    """Bytes waiting to go one way at most at the line rate, a piece each time the loop comes round."""

    def __init__(self, start):
        self.start = start
        self.pending = b""
        self.sent = 0

    def due(self, now):
        """The piece that may go now (taken from pending)."""
        allowed = int((now - self.start) * LINE_RATE) - self.sent
        if not self.pending:
            # An idle line does not save up time for a burst later: the first byte after a pause goes
            # at once, the next ones each a byte's time later.
            self.sent = max(self.sent, int((now - self.start) * LINE_RATE) - 1)
            return b""
        if allowed <= 0:
            return b""
        piece, self.pending = self.pending[:allowed], self.pending[allowed:]
        self.sent += len(piece)
        return piece


class LineClock:
    """The first and the last moment a byte crossed, either way: the transfer's time on the line."""

    def __init__(self):
        self.first = self.last = None

    def crossed(self, data):
        if data:
            self.last = time.monotonic()
            self.first = self.first or self.last

    def seconds(self):
        return self.last - self.first if self.first else 0


class Outlet:
    """Bytes for a tool, written only as fast as it reads them. A tool busy writing does not read, and on a
    socket pair each small piece takes a buffer of its own: a blocking write of a few pieces would stop
    the relay, and the tool with it."""

    def __init__(self, end):
        self.end = end
        self.waiting = b""
        end.setblocking(False)

    def write(self, data):
        self.waiting += data
        self.flush()

    def flush(self):
        if not self.waiting:
            return
        try:
            self.waiting = self.waiting[self.end.send(self.waiting):]
        except BlockingIOError:
            pass


def tool_socket():
    """A socket pair with buffers as small as a serial port's: the tool's end and ours."""
    tool_end, our_end = socket.socketpair()
    for s in (tool_end, our_end):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    return tool_end, our_end


def start_tool(command, folder, log):
    tool_end, our_end = tool_socket()
    process = subprocess.Popen(command, stdin=tool_end.fileno(), stdout=tool_end.fileno(), stderr=log, cwd=folder)
    tool_end.close()
    return process, our_end


def relay(connection, command, folder, log, timing, damage):
    """Runs the tool on one end of a socket pair and carries its bytes to and from DOSBox (which paces
    its own), through `damage`. timing: a file that gets a line for each chunk that crosses (seconds from
    the start, "dos>" from DOSBox, "dos<" to it, "tool>" from the tool, the count and up to 8 of the bytes
    in hex), or None."""
    process, our_end = start_tool(command, folder, log)
    to_tool = Outlet(our_end)
    start = time.monotonic()
    to_dos = Paced(start)
    clock = LineClock()
    tool_open = True

    def trace(what, data):
        if timing is not None and data:
            timing.write(f"{time.monotonic() - start:.6f} {what} {len(data)} {data[:8].hex()}\n")
    while tool_open or to_dos.pending:
        readable, _, _ = select.select([connection] + ([our_end] if tool_open and len(to_dos.pending) < 1024 else []),
                                       [our_end] if to_tool.waiting else [], [], PACE_STEP)
        if connection in readable:
            data = connection.recv(65536)
            if not data:
                break
            trace("dos>", data)
            clock.crossed(data)
            to_tool.write(damage.apply(data))
        to_tool.flush()
        if our_end in readable:
            try:
                data = our_end.recv(1024)
            except BlockingIOError:
                data = None
            if data is None:
                continue
            if not data:
                tool_open = False
            trace("tool>", data)
            to_dos.pending += damage.apply(data)
        piece = to_dos.due(time.monotonic())
        if piece:
            connection.sendall(piece)
            trace("dos<", piece)
            clock.crossed(piece)
        # The loop ends at the socket's end of file, not when the tool exits: its last bytes (the final
        # ACK of a batch) may still be unread in the socket then.
    status = process.wait(timeout=60)
    return {"status": status, "seconds": time.monotonic() - start, "line_seconds": clock.seconds(),
            "damaged": damage.damaged}


def pair(sender, sender_folder, receiver, receiver_folder, log, damage, timeout, timing):
    """Two tools against each other (the baseline of the line's ceiling): each on a socket pair of its
    own, what each writes paced at the line rate to the other, through `damage`."""
    started = time.monotonic()
    ends = {}
    for name, command, folder in (("sender", sender, sender_folder), ("receiver", receiver, receiver_folder)):
        ends[name] = start_tool(command, folder, log)
    outlets = {name: Outlet(ends[name][1]) for name in ends}
    other = {"sender": "receiver", "receiver": "sender"}
    towards = {name: Paced(started) for name in ends}  # what goes to that tool
    open_ = {name: True for name in ends}
    clock = LineClock()
    while any(open_.values()) and time.monotonic() - started < timeout:
        readers = [ends[n][1] for n in ends if open_[n] and len(towards[other[n]].pending) < 1024]
        writers = [ends[n][1] for n in ends if open_[n] and outlets[n].waiting]
        readable, _, _ = select.select(readers, writers, [], PACE_STEP)
        for name in ends:
            if ends[name][1] in readable:
                try:
                    data = ends[name][1].recv(1024)
                except BlockingIOError:
                    continue
                if not data:
                    open_[name] = False
                towards[other[name]].pending += damage.apply(data)
        now = time.monotonic()
        for name in ends:
            piece = towards[name].due(now)
            if timing is not None and piece:
                timing.write(f"{now - started:.6f} to-{name} {len(piece)} {piece[:8].hex()}\n")
            if open_[name]:
                try:
                    outlets[name].write(piece)
                except OSError:
                    open_[name] = False
            clock.crossed(piece)
    statuses = {}
    for name in ends:
        process = ends[name][0]
        try:
            statuses[name] = process.wait(timeout=max(1, timeout - (time.monotonic() - started)))
        except subprocess.TimeoutExpired:
            process.kill()
            statuses[name] = process.wait()
    return {"status": statuses["sender"] or statuses["receiver"], "sender": statuses["sender"],
            "receiver": statuses["receiver"], "seconds": time.monotonic() - started,
            "line_seconds": clock.seconds(), "damaged": damage.damaged}


import argparse
import json
import os
import random
import shlex
import select
import socket
import subprocess
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--result", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--raw-receive", type=int, help="expect this many raw bytes")
    parser.add_argument("--raw-send", help="send this file's bytes raw")
    parser.add_argument("--timing", help="log each chunk that crosses with its time to this file")
    parser.add_argument("--damage", type=float, default=0, help="each byte damaged with this chance, either way")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--pair", help="no DOSBox: this receiving tool (a command line) in --pair-folder against "
                        "the sending tool given as the command, through the paced line")
    parser.add_argument("--pair-folder")
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("command", nargs="*")
    options = parser.parse_args()
    damage = Damage(options.damage, options.seed)
    if options.pair:
        with open(options.log, "wb") as log:
            timing = open(options.timing, "w", buffering=1) if options.timing else None
            result = pair(options.command, options.folder, shlex.split(options.pair), options.pair_folder, log,
                          damage, options.timeout, timing)
        with open(options.result, "w") as out:
            json.dump(result, out)
        return 0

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
            timing = open(options.timing, "w", buffering=1) if options.timing else None
            result = relay(connection, options.command, options.folder, log, timing, damage)
            if timing is not None:
                timing.close()
    connection.close()
    with open(options.result, "w") as out:
        json.dump(result, out)


if __name__ == "__main__":
    sys.exit(main())
