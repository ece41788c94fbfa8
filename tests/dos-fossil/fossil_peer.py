#!/usr/bin/env python3
"""Peer of FOSCLI.COM: listens on 127.0.0.1:PORT for DOSBox's nullmodem (transparent:0) and serves the
client's phases in the order it opens them, each with a header (A5h, a letter, four hex digits of a
parameter N) that it answers with 5Ah and the letter. Data bytes follow the counting pattern (byte i is
i + i / 256, modulo 256) both ways, counted from 0 in each phase.

  H  hello: the client repeats it until answered
  A  DTR down (06h), then up again by a second 04h, then 'a', in that order
  B  the pattern, 64 KiB each way at once; N 2: the peer is held while RTS is low
  C  the same, for the client's byte-at-a-time loop
  T  XOFF right behind the answer, HOLD_SECONDS counting what arrives anyway (nothing may), XON, then N
     bytes of the pattern
  U  the same with CTS low and raised again
  X  N bytes of the pattern, stopping on XOFF and going on at XON from the client; held once at least
  Y  the same, held while RTS is low
  P  CTS low for HOLD_SECONDS, then up: nothing may arrive before the next header (the client purged it)
  O  N bytes of the pattern without flow control; after the client's 'o', 256 bytes more
  D  DTR down, 'd', DTR up, 'e', break on, break off, 'f', in that order
  K  XOFF right behind the answer and no XON: the client's break must let its N bytes go
  E  the end; N is the client's count of failures

DOSBox carries RTS, DTR and break as FFh and a state byte (bit 0 RTS, bit 1 DTR, bit 2 break) and a
data FFh as FFh FFh; the peer escapes its own FFh bytes the same way and drives CTS (bit 0) and DSR
(bit 1). The log has a line per event and one verdict per phase, "ok PHASE: ..." or "FAIL PHASE: ...".
The peer ends when DOSBox closes the connection, or after LIMIT seconds.

usage: fossil_peer.py --port PORT --log FILE [--limit S]
"""

import argparse
import collections
import os
import select
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "tools", "dosbox"), os.path.join(HERE, "..", "dos-flow")]
import doscheck  # noqa: E402
from flow_peer import AHEAD, BACKLOG_WAIT_SECONDS, CATCH_UP_SECONDS, CHUNK, LINE_RATE, Backlog  # noqa: E402

# What the peer may send ahead of DOSBox while the client may hold it: a real device stops within a few
# bytes of a hold, and bytes piled up in DOSBox's socket are beyond its reach (docs/flow-control.md).
HELD_AHEAD = 32

ACCEPT_SECONDS = 30
HOLD_SECONDS = 1.0
# A phase's own bound: 64 KiB each way take about 6 s, much longer only in the byte-at-a-time loop at a
# low cycles setting, held by RTS.
PHASE_SECONDS = 120
PATTERN_BYTES = 65536
TAIL_BYTES = 256
BREAK_RELEASE_SECONDS = 2.0
HEADER, ANSWER = 0xA5, 0x5A
XON, XOFF = 0x11, 0x13
ESCAPE = 0xFF
RTS_BIT, DTR_BIT, BREAK_BIT = 0x01, 0x02, 0x04
CTS_BIT, DSR_BIT = 0x01, 0x02
STATE = 0x100  # a line change in the received stream is STATE + the state byte


def pattern(length):
    return bytes((i + (i >> 8)) & 0xFF for i in range(length))


class Line:
    """The peer's end of the nullmodem. What arrives is queued in order: data bytes as values, line
    changes as STATE + state; RTS, DTR and break are also kept as they stand, at once."""

    def __init__(self, connection):
        self.connection = connection
        self.escaped = False
        self.state = 0
        self.items = collections.deque()
        self.closed = False

    def pump(self, timeout):
        """Takes what arrives within timeout seconds (returns at the first arrival)."""
        readable, _, _ = select.select([self.connection], [], [], max(0.0, timeout))
        if not readable:
            return
        chunk = self.connection.recv(65536)
        if not chunk:
            self.closed = True
        for byte in chunk:
            if self.escaped:
                self.escaped = False
                if byte != ESCAPE:
                    self.state = byte
                    self.items.append(STATE + byte)
                    continue
            elif byte == ESCAPE:
                self.escaped = True
                continue
            self.items.append(byte)

    def rts(self):
        return bool(self.state & RTS_BIT)

    def send(self, data):
        self.connection.sendall(bytes(data).replace(bytes([ESCAPE]), bytes([ESCAPE, ESCAPE])))

    def set_lines(self, cts):
        self.connection.sendall(bytes([ESCAPE, DSR_BIT | (CTS_BIT if cts else 0)]))

    def data(self, count, deadline):
        """Up to count data bytes, line changes skipped, waiting until deadline."""
        taken = bytearray()
        while len(taken) < count:
            while self.items and len(taken) < count:
                item = self.items.popleft()
                if item < STATE:
                    taken.append(item)
            if len(taken) < count:
                if self.closed or time.monotonic() >= deadline:
                    break
                self.pump(deadline - time.monotonic())
        return bytes(taken)


class Peer:
    def __init__(self, line, log):
        self.line = line
        self.log = log
        self.start = time.monotonic()
        self.failures = 0

    def note(self, text):
        self.log.write(f"{(time.monotonic() - self.start) * 1000.0:.1f} {text}\n")
        self.log.flush()

    def verdict(self, ok, name, detail):
        self.log.write(f"{'ok' if ok else 'FAIL'} {name}: {detail}\n")
        self.log.flush()
        if not ok:
            self.failures += 1

    def header(self, deadline):
        """The next header's letter and parameter; bytes before it are counted, not kept."""
        skipped = 0
        window = []
        while time.monotonic() < deadline and not self.line.closed:
            byte = self.line.data(1, deadline)
            if not byte:
                break
            window = (window + [byte[0]])[-6:]
            if len(window) == 6 and window[0] == HEADER:
                try:
                    return chr(window[1]), int(bytes(window[2:]).decode("ascii"), 16), skipped - 5
                except ValueError:
                    pass
            skipped += 1
        return None, 0, skipped

    def send_paced(self, data, held, deadline, ahead=HELD_AHEAD):
        """Sends data at about the line rate, no further ahead of DOSBox than ahead bytes, stopping while
        held() says so; returns (bytes sent, holds)."""
        backlog = Backlog(self.line.connection)
        sent = 0
        holds = 0
        was_held = False
        next_send = time.monotonic()
        while sent < len(data) and time.monotonic() < deadline and not self.line.closed:
            if held():
                if not was_held:
                    holds += 1
                    self.note(f"held at {sent}")
                was_held = True
                self.line.pump(0.01)
                continue
            if was_held:
                self.note(f"released at {sent}")
                was_held = False
                next_send = max(next_send, time.monotonic())
            now = time.monotonic()
            if now < next_send:
                self.line.pump(next_send - now)
                continue
            chunk = data[sent:sent + CHUNK]
            if backlog.unread() + backlog.unacknowledged() + len(chunk) > ahead:
                self.line.pump(BACKLOG_WAIT_SECONDS)
                continue
            self.line.send(chunk)
            sent += len(chunk)
            next_send = max(next_send, time.monotonic() - CATCH_UP_SECONDS) + len(chunk) / LINE_RATE
        return sent, holds

    def expect_pattern(self, name, count, deadline):
        got = self.line.data(count, deadline)
        want = pattern(count)
        wrong = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), None)
        self.verdict(got == want, name, f"received {len(got)} of {count}, first wrong at {wrong}")

    def both_ways(self, name, parameter, deadline):
        """The pattern each way at once: sent while the client's bytes queue up, checked afterwards."""
        honour_rts = parameter & 2
        sent, holds = self.send_paced(pattern(PATTERN_BYTES), lambda: honour_rts and not self.line.rts(),
                                      deadline, HELD_AHEAD if honour_rts else AHEAD)
        self.note(f"{name}: sent {sent}, held {holds} times")
        self.verdict(sent == PATTERN_BYTES, name + " sent", f"{sent} bytes")
        self.expect_pattern(name + " received", PATTERN_BYTES, deadline)

    def transmit_hold(self, name, count, xon, deadline):
        self.line.send([ANSWER, ord(name)])
        if xon:
            self.line.send([XOFF])
        else:
            self.line.set_lines(cts=False)
        held_until = time.monotonic() + HOLD_SECONDS
        early = self.line.data(count, held_until)
        self.verdict(not early, name + " held", f"{len(early)} bytes came while held")
        if xon:
            self.line.send([XON])
        else:
            self.line.set_lines(cts=True)
        got = early + self.line.data(count - len(early), deadline)
        self.verdict(got == pattern(count), name + " released", f"received {len(got)} of {count} after the release")

    def receive_hold(self, name, count, xon, deadline):
        self.line.send([ANSWER, ord(name)])
        flow = {"held": False}

        def held():
            if xon:
                # The client sends nothing else in this phase: every data byte is its XOFF or XON.
                while self.line.items:
                    item = self.line.items.popleft()
                    if item in (XON, XOFF):
                        flow["held"] = item == XOFF
                return flow["held"]
            return not self.line.rts()

        sent, holds = self.send_paced(pattern(count), held, deadline)
        self.verdict(sent == count and holds > 0, name, f"sent {sent} of {count}, held {holds} times")

    def purge_output(self, name):
        self.line.send([ANSWER, ord(name)])
        self.line.set_lines(cts=False)
        time.sleep(HOLD_SECONDS)
        self.line.set_lines(cts=True)

    def overflow(self, name, count, deadline):
        """count bytes without flow control; then, once the client sends 'o' (it has purged what was
        left), TAIL_BYTES more: reception must go on after an overflow."""
        self.line.send([ANSWER, ord(name)])
        sent, _ = self.send_paced(pattern(count), lambda: False, deadline, AHEAD)
        marker = self.line.data(1, deadline)
        tail = 0
        if marker == b"o":
            tail, _ = self.send_paced(pattern(TAIL_BYTES), lambda: False, deadline, AHEAD)
        self.verdict(sent == count and tail == TAIL_BYTES, name,
                     f"sent {sent} of {count}, then {marker!r} and {tail} of {TAIL_BYTES} more")

    def line_changes(self, name, want, deadline):
        """Everything up to the last marker of want, line changes and data bytes in order, against want."""
        self.line.send([ANSWER, ord(name)])
        last = ord(want[-1])
        seen = []
        while time.monotonic() < deadline and not self.line.closed and last not in seen:
            while self.line.items and last not in seen:
                seen.append(self.line.items.popleft())
            if last not in seen:
                self.line.pump(deadline - time.monotonic())
        # Keep the DTR and break bits of each change and drop repeats: RTS may change beside them.
        events = []
        for item in seen:
            if item >= STATE:
                event = ("dtr" if item & DTR_BIT else "no-dtr") + (" break" if item & BREAK_BIT else "")
            else:
                event = chr(item)
            if not events or events[-1] != event:
                events.append(event)
        self.verdict(events == want, name, f"saw {' '.join(events)}; expected {' '.join(want)}")

    def break_releases(self, name, count):
        """XOFF behind the answer and no XON: the client's break must let its count bytes go. The break
        has to come before the first of them; XON follows in any case, for the phases after."""
        self.line.send([ANSWER, ord(name)])
        self.line.send([XOFF])
        seen = []
        deadline = time.monotonic() + BREAK_RELEASE_SECONDS
        while sum(1 for item in seen if item < STATE) < count and time.monotonic() < deadline:
            while self.line.items:
                seen.append(self.line.items.popleft())
            self.line.pump(0.05)
        data = bytes(item for item in seen if item < STATE)
        breaks = [i for i, item in enumerate(seen) if item >= STATE and item & BREAK_BIT]
        first = next((i for i, item in enumerate(seen) if item < STATE), None)
        self.line.send([XON])
        self.verdict(data == pattern(count) and breaks and (first is None or breaks[0] < first), name,
                     f"{len(data)} of {count} bytes within {BREAK_RELEASE_SECONDS} s, the break "
                     f"{'before them' if breaks and first is not None and breaks[0] < first else 'not before them'}")

    def serve(self, limit):
        end = self.start + limit
        self.line.set_lines(cts=True)
        purged = False
        while time.monotonic() < end and not self.line.closed:
            phase, parameter, skipped = self.header(end)
            if purged:
                self.verdict(skipped == 0, "P", f"{skipped} bytes of the purged output came after CTS rose")
                purged = False
            if phase is None:
                break
            deadline = min(end, time.monotonic() + PHASE_SECONDS)
            self.note(f"phase {phase} {parameter:04X}, {skipped} bytes before its header")
            if phase == "H":
                self.line.send([ANSWER, ord(phase)])
            elif phase == "A":
                self.line_changes(phase, ["no-dtr", "dtr", "a"], deadline)
            elif phase in "BC":
                self.line.send([ANSWER, ord(phase)])
                self.both_ways(phase, parameter, deadline)
            elif phase in "TU":
                self.transmit_hold(phase, parameter, phase == "T", deadline)
            elif phase in "XY":
                self.receive_hold(phase, parameter, phase == "X", deadline)
            elif phase == "P":
                self.purge_output(phase)
                purged = True
            elif phase == "O":
                self.overflow(phase, parameter, deadline)
            elif phase == "D":
                self.line_changes(phase, ["no-dtr", "d", "dtr", "e", "dtr break", "dtr", "f"], deadline)
            elif phase == "K":
                self.break_releases(phase, parameter)
            elif phase == "E":
                self.line.send([ANSWER, ord(phase)])
                self.log.write(f"end: the client counted {parameter} failures, the peer {self.failures}\n")
                self.log.flush()
            else:
                self.verdict(False, phase, "not a phase")


def main():
    parser = argparse.ArgumentParser(description="the FOSSIL client's peer")
    parser.add_argument("--limit", type=float, default=280.0)
    options = doscheck.peer_options(parser)
    with open(options.log, "w") as log:
        connection = doscheck.accept_connection(options.port, ACCEPT_SECONDS)
        with connection:
            try:
                Peer(Line(connection), log).serve(options.limit)
            except (ConnectionResetError, BrokenPipeError):
                log.write("connection lost\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
