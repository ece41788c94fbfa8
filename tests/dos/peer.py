#!/usr/bin/env python3
"""Serial peer of the DOS tests: listens on 127.0.0.1:PORT for DOSBox's nullmodem and logs every byte as
"<milliseconds> <rx|tx> <hex byte>", rx for a byte from DOSBox, timed on the host's real-time clock (for rx
the kernel's receive time, so a peer that runs late on a busy machine still logs when the byte came).

usage: peer.py echo  --port PORT --log FILE [--hello]             sends every byte back
       peer.py sink  --port PORT --log FILE [--hello]             only logs
       peer.py relay --port PORT --log FILE [--hello] -- SERVER ARG...
                     starts SERVER, which must print "listening on 127.0.0.1:N" on its standard output,
                     connects to it and relays bytes both ways; SERVER is ended with the peer

  --hello  sends one SYN byte (16h) as soon as DOSBox connects, for a DOS program to wait for instead of
           guessing when the connection is up
"""

import argparse
import os
import re
import selectors
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "dosbox"))
import doscheck  # noqa: E402

ACCEPT_SECONDS = 30
SERVER_START_SECONDS = 10
HELLO = b"\x16"
# Linux's SO_TIMESTAMPNS, for Pythons whose socket module does not name it.
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
TIMESPEC = struct.Struct("@ll")


class ByteLog:
    def __init__(self, path):
        self.file = open(path, "w")

    def record(self, ms, direction, data):
        for byte in data:
            self.file.write(f"{ms:.3f} {direction} {byte:02X}\n")
        self.file.flush()


def now_ms():
    return time.clock_gettime(time.CLOCK_REALTIME) * 1000.0


def receive_byte(connection):
    """One byte from DOSBox and the kernel's time of its arrival; b"" when DOSBox has gone. One byte a call,
    so that each byte has the time of the segment it came in."""
    try:
        data, ancillary, _, _ = connection.recvmsg(1, socket.CMSG_SPACE(TIMESPEC.size))
    except (ConnectionResetError, BrokenPipeError):
        return b"", now_ms()
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            seconds, nanoseconds = TIMESPEC.unpack(payload[:TIMESPEC.size])
            return data, seconds * 1000.0 + nanoseconds / 1e6
    return data, now_ms()


def accept(port, hello):
    try:
        connection = doscheck.accept_connection(port, ACCEPT_SECONDS)
    except socket.timeout:
        sys.exit(f"peer.py: DOSBox did not connect within {ACCEPT_SECONDS} s")
    connection.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    if hello:
        connection.sendall(HELLO)
    return connection


def start_server(argv):
    """Starts the server and connects to the port it reports."""
    server = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    deadline = time.monotonic() + SERVER_START_SECONDS
    selector = selectors.DefaultSelector()
    selector.register(server.stdout, selectors.EVENT_READ)
    while time.monotonic() < deadline:
        if not selector.select(timeout=max(0.0, deadline - time.monotonic())):
            break
        line = server.stdout.readline()
        if not line:
            break
        found = re.search(r"listening on 127\.0\.0\.1:([0-9]+)", line)
        if found:
            return server, socket.create_connection(("127.0.0.1", int(found.group(1))))
    end_server(server)
    sys.exit(f"peer.py: {argv[0]} reported no port it listens on")


def end_server(server):
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(timeout=3)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def echo(connection, log, send_back):
    while True:
        data, ms = receive_byte(connection)
        if not data:
            return
        log.record(ms, "rx", data)
        if send_back:
            connection.sendall(data)
            log.record(now_ms(), "tx", data)


def relay(connection, server_connection, log):
    selector = selectors.DefaultSelector()
    selector.register(connection, selectors.EVENT_READ)
    selector.register(server_connection, selectors.EVENT_READ)
    while True:
        for key, _ in selector.select():
            if key.fileobj is connection:
                data, ms = receive_byte(connection)
                if not data:
                    return
                log.record(ms, "rx", data)
                server_connection.sendall(data)
            else:
                data = server_connection.recv(256)
                if not data:
                    return
                try:
                    connection.sendall(data)
                except (ConnectionResetError, BrokenPipeError):
                    return
                log.record(now_ms(), "tx", data)


def main():
    parser = argparse.ArgumentParser(description="serial peer of the DOS tests")
    parser.add_argument("mode", choices=["echo", "sink", "relay"])
    parser.add_argument("--hello", action="store_true")
    argv = sys.argv[1:]
    split = argv.index("--") if "--" in argv else len(argv)
    options = doscheck.peer_options(parser, argv[:split])
    server_argv = argv[split + 1:]
    if (options.mode == "relay") != bool(server_argv):
        parser.error("a SERVER goes with relay, and only with relay")

    log = ByteLog(options.log)
    server = None
    try:
        if server_argv:
            server, server_connection = start_server(server_argv)
        connection = accept(options.port, options.hello)
        if server:
            relay(connection, server_connection, log)
        else:
            echo(connection, log, options.mode == "echo")
    finally:
        if server:
            end_server(server)
    return 0


if __name__ == "__main__":
    sys.exit(main())
