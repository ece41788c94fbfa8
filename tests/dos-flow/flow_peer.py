#!/usr/bin/env python3
"""Peer of FLOWTEST.COM: listens on 127.0.0.1:PORT for DOSBox's nullmodem and works through two phases.

Receiving side of the program: waits for its 'G' (repeated until the pattern comes), then sends BYTES bytes
of the counting pattern at about the line rate, in chunks of a few bytes, honouring the program's flow
control between chunks. DOSBox takes a byte from its socket only as its emulated UART receives one, so
when its emulation falls behind the host's clock (a busy machine) bytes pile up in the sockets, out of
reach of XOFF or RTS; a real device stops within a few bytes. So the peer also keeps what DOSBox has not
yet taken (its socket's unread bytes, asked of the kernel, and the peer's unacknowledged ones) to AHEAD
bytes at most.
Sending side: with its last byte the peer holds the program's sending, lets HOLD seconds pass
counting what arrives anyway (nothing should), lets it go and expects REPLY bytes of the pattern in order,
then sends 'A' so that the program knows they arrived.

  --mode xon  (nullmodem transparent:1) XOFF (0x13) and XON (0x11), both ways; the pattern leaves out both
  --mode rts  (nullmodem transparent:0) RTS holds the peer, CTS the program. DOSBox carries RTS and DTR
              as 0xFF and a state byte (bit 0 RTS, bit 1 DTR, bit 2 break) and a data 0xFF as 0xFF 0xFF;
              the peer escapes its own 0xFF bytes the same way and drives CTS (bit 0) and DSR (bit 1)

The log has one line per event, "<milliseconds> <event> sent=<pattern bytes sent>": start, hold, resume,
done, where hold adds "unread=<bytes in DOSBox's socket> unacked=<bytes in the peer's>"; then "reply held=<bytes that came while held> received=<bytes> in-order=<0|1>". The peer ends when
DOSBox closes the connection, or after LIMIT seconds.

  --ignore-hold  the peer sends on whatever the program signals: a run that must fail, for the check
                 that the test sees flow control missing

usage: flow_peer.py --port PORT --log FILE --mode xon|rts [--bytes N] [--reply N] [--hold S]
                    [--rate BYTES_PER_SECOND] [--ahead N] [--limit S] [--ignore-hold]
"""

import argparse
import fcntl
import os
import select
import socket
import struct
import sys
import termios
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "dosbox"))
import doscheck  # noqa: E402

ACCEPT_SECONDS = 30
LINE_RATE = 11520.0   # bytes per second at 115200 baud, 8N1
CHUNK = 8             # bytes per send, between which the peer looks at what the program signalled
CATCH_UP_SECONDS = 0.005
# Bytes DOSBox may have still to take. Enough for its line to go on while a busy machine keeps the peer
# from running for tens of milliseconds (with a lead of 32 bytes, 15 DOSBox runs beside a CPU load of
# four processes per core slowed the line to an eighth and a stall no longer filled the ring), and all of
# it, with a 16550A's FIFO, still far inside the 1024 bytes of room the driver leaves above its high mark.
AHEAD = 256
BACKLOG_WAIT_SECONDS = 0.001
START = ord("G")
ACKNOWLEDGE = b"A"
XON, XOFF = 0x11, 0x13
ESCAPE = 0xFF
RTS_BIT = 0x01
CTS_BIT = 0x01
DSR_BIT = 0x02


class Backlog:
    """The bytes written to DOSBox that it has not taken yet: the peer's own unacknowledged ones (SIOCOUTQ)
    and the unread ones in DOSBox's end of the connection, which only the kernel knows (sock_diag)."""

    NETLINK_SOCK_DIAG = 4
    SOCK_DIAG_BY_FAMILY = 20
    NLM_F_REQUEST = 1
    NLMSG_ERROR = 2
    HEADER = struct.Struct("=IHHII")
    NO_COOKIE = 0xFFFFFFFF
    ALL_STATES = 0xFFFFFFFF
    # inet_diag_msg: family, state, timer, retransmits, the 48-byte socket id, expires, then rqueue.
    RQUEUE_OFFSET = HEADER.size + 4 + 48 + 4

    def __init__(self, connection):
        self.connection = connection
        self.netlink = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, self.NETLINK_SOCK_DIAG)
        # DOSBox's end: its address is the peer's remote one, and the other way round.
        (own_host, own_port), (dosbox_host, dosbox_port) = connection.getsockname(), connection.getpeername()
        socket_id = struct.pack("!HH16s16s", dosbox_port, own_port, socket.inet_aton(dosbox_host).ljust(16, b"\0"),
                                socket.inet_aton(own_host).ljust(16, b"\0"))
        socket_id += struct.pack("=III", 0, self.NO_COOKIE, self.NO_COOKIE)
        request = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0, self.ALL_STATES) + socket_id
        self.request = self.HEADER.pack(self.HEADER.size + len(request), self.SOCK_DIAG_BY_FAMILY,
                                        self.NLM_F_REQUEST, 1, 0) + request

    def unread(self):
        self.netlink.send(self.request)
        reply = self.netlink.recv(8192)
        _, kind, _, _, _ = self.HEADER.unpack_from(reply)
        if kind == self.NLMSG_ERROR or len(reply) < self.RQUEUE_OFFSET + 4:
            raise RuntimeError("the kernel does not report DOSBox's socket (sock_diag): cannot pace the peer")
        return struct.unpack_from("=I", reply, self.RQUEUE_OFFSET)[0]

    def unacknowledged(self):
        return struct.unpack("=i", fcntl.ioctl(self.connection, termios.TIOCOUTQ, b"\0" * 4))[0]


def pattern_byte(i, without_control_bytes):
    """The byte FLOWTEST.COM expects at position i (its patternByte)."""
    values = 254 if without_control_bytes else 256
    k = (i + (i >> 8)) % values
    if without_control_bytes:
        if k >= XON:
            k += 1
        if k >= XOFF:
            k += 1
    return k


def pattern(length, mode):
    return bytes(pattern_byte(i, mode == "xon") for i in range(length))


class Line:
    """The peer's end of the nullmodem: what the program signalled and sent, and how to signal it."""

    def __init__(self, connection, mode, ignore_hold):
        self.connection = connection
        self.mode = mode
        self.ignore_hold = ignore_hold
        self.started = False
        # In rts mode the sending waits for RTS, which the open raises.
        self.held = mode == "rts" and not ignore_hold
        self.escaped = False
        self.data = bytearray()
        self.closed = False

    def receive(self, timeout):
        """Takes what arrives within timeout seconds (returns at the first arrival)."""
        readable, _, _ = select.select([self.connection], [], [], max(0.0, timeout))
        if not readable:
            return
        chunk = self.connection.recv(4096)
        if not chunk:
            self.closed = True
        for byte in chunk:
            self.take(byte)

    def take(self, byte):
        if self.mode == "xon":
            if byte in (XON, XOFF):
                self.held = byte == XOFF and not self.ignore_hold
                return
        elif self.escaped:
            self.escaped = False
            if byte != ESCAPE:
                self.held = (byte & RTS_BIT) == 0 and not self.ignore_hold
                return
        elif byte == ESCAPE:
            self.escaped = True
            return
        if not self.started and byte == START:
            self.started = True
        else:
            self.data.append(byte)

    def send(self, data, then_hold=False):
        """Sends data bytes, and the hold of the program's sending right behind them if asked, in one
        write: the program relies on the hold arriving with the last byte."""
        if self.mode == "rts":
            data = data.replace(bytes([ESCAPE]), bytes([ESCAPE, ESCAPE]))
        self.connection.sendall(data + (self.hold_bytes(True) if then_hold else b""))

    def hold_program(self, hold):
        self.connection.sendall(self.hold_bytes(hold))

    def hold_bytes(self, hold):
        if self.mode == "xon":
            return bytes([XOFF if hold else XON])
        return bytes([ESCAPE, DSR_BIT | (0 if hold else CTS_BIT)])


def send_pattern(line, options, note, deadline):
    """Sends the pattern, paced at the line rate and by what DOSBox has taken, held while the program says
    so; True when all went."""
    data = pattern(options.bytes, options.mode)
    backlog = Backlog(line.connection)
    sent = 0
    was_sending = False
    next_send = time.monotonic()
    while time.monotonic() < deadline and not line.closed:
        sending = line.started and not line.held
        if sending != was_sending:
            if sending:
                note("start" if sent == 0 else "resume", sent)
                # No catching up after a hold: a burst would outrun the line.
                next_send = max(next_send, time.monotonic())
            else:
                note("hold", sent, f" unread={backlog.unread()} unacked={backlog.unacknowledged()}")
            was_sending = sending
        now = time.monotonic()
        if not sending or now < next_send:
            line.receive(next_send - now if sending else min(1.0, deadline - now))
            continue
        chunk = data[sent:sent + CHUNK]
        if backlog.unread() + backlog.unacknowledged() + len(chunk) > options.ahead:
            line.receive(BACKLOG_WAIT_SECONDS)
            continue
        line.send(chunk, then_hold=sent + len(chunk) == options.bytes)
        sent += len(chunk)
        # From the schedule, so that the average holds at the rate, but never more than a little behind
        # it: after the peer was kept from running, a burst would run ahead of the emulated line.
        next_send = max(next_send, time.monotonic() - CATCH_UP_SECONDS) + len(chunk) / options.rate
        if sent == options.bytes:
            note("done", sent)
            return True
    note("gave up", sent)
    return False


def take_reply(line, options, log, deadline):
    """Keeps the program's sending held (since the last pattern byte) for a while, then expects its reply
    whole and in order."""
    line.data.clear()
    held_until = time.monotonic() + options.hold
    while time.monotonic() < min(held_until, deadline) and not line.closed:
        line.receive(held_until - time.monotonic())
    came_while_held = len(line.data)
    line.hold_program(False)
    while len(line.data) < options.reply and time.monotonic() < deadline and not line.closed:
        line.receive(min(1.0, deadline - time.monotonic()))
    in_order = bytes(line.data) == pattern(options.reply, options.mode)
    log.write(f"reply held={came_while_held} received={len(line.data)} in-order={int(in_order)}\n")
    log.flush()
    if in_order:
        line.connection.sendall(ACKNOWLEDGE)


def serve(connection, options, log):
    start = time.monotonic()
    deadline = start + options.limit

    def note(event, sent, detail=""):
        log.write(f"{(time.monotonic() - start) * 1000.0:.1f} {event} sent={sent}{detail}\n")
        log.flush()

    line = Line(connection, options.mode, options.ignore_hold)
    if options.mode == "rts":
        line.hold_program(False)
    if send_pattern(line, options, note, deadline):
        take_reply(line, options, log, deadline)
    while not line.closed and time.monotonic() < deadline:
        line.receive(min(1.0, deadline - time.monotonic()))


def main():
    parser = argparse.ArgumentParser(description="flow-controlled serial peer")
    parser.add_argument("--mode", choices=("xon", "rts"), required=True)
    parser.add_argument("--bytes", type=int, default=65536)
    parser.add_argument("--reply", type=int, default=4096)
    parser.add_argument("--hold", type=float, default=1.0)
    parser.add_argument("--rate", type=float, default=LINE_RATE)
    parser.add_argument("--ahead", type=int, default=AHEAD)
    parser.add_argument("--limit", type=float, default=300.0)
    parser.add_argument("--ignore-hold", action="store_true")
    options = doscheck.peer_options(parser)

    with open(options.log, "w") as log:
        connection = doscheck.accept_connection(options.port, ACCEPT_SECONDS)
        with connection:
            try:
                serve(connection, options, log)
            except (ConnectionResetError, BrokenPipeError):
                log.write("connection lost\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
