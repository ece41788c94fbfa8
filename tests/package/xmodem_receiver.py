#!/usr/bin/env python3
"""An XMODEM receiver (CRC-16, 128- and 1024-byte blocks) on 127.0.0.1 for the package check: listens on
--port (0: a free one, printed on the first line of standard output), takes one connection, receives one
file into --out and exits 0 when the sender's EOT ended it in order, 1 otherwise."""
import argparse
import socket
import sys
import time

SOH, STX, EOT, ACK, NAK, CAN = 0x01, 0x02, 0x04, 0x06, 0x15, 0x18


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


class Line:
    def __init__(self, connection):
        self.connection = connection
        self.pending = b""

    def read(self, count, timeout):
        deadline = time.monotonic() + timeout
        while len(self.pending) < count:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.connection.settimeout(left)
            try:
                data = self.connection.recv(4096)
            except socket.timeout:
                return None
            if not data:
                return None
            self.pending += data
        data, self.pending = self.pending[:count], self.pending[count:]
        return data


def receive(line, connection, start_tries):
    """The file's bytes (the last block's padding included), or None."""
    received = bytearray()
    expected = 1
    started = False
    for _ in range(start_tries):
        connection.sendall(b"C")
        first = line.read(1, 1.0)
        if first is not None:
            started = True
            break
    if not started:
        print("xmodem_receiver: the sender never started", file=sys.stderr)
        return None
    errors = 0
    while errors < 10:
        kind = first[0]
        first = None
        if kind == EOT:
            connection.sendall(bytes([ACK]))
            return bytes(received)
        if kind == CAN:
            print("xmodem_receiver: the sender cancelled", file=sys.stderr)
            return None
        size = 128 if kind == SOH else 1024 if kind == STX else 0
        block = line.read(2 + size + 2, 5.0) if size else None
        good = (block is not None and block[0] == 255 - block[1]
                and crc16(block[2:2 + size]) == int.from_bytes(block[2 + size:], "big"))
        if good and block[0] == expected & 0xFF:
            received += block[2:2 + size]
            expected += 1
            connection.sendall(bytes([ACK]))
        elif good and block[0] == (expected - 1) & 0xFF:
            connection.sendall(bytes([ACK]))  # a repeat of the block before: its ACK was lost
        else:
            errors += 1
            while line.read(1, 0.5) is not None:
                pass
            connection.sendall(bytes([NAK]))
        first = line.read(1, 10.0)
        if first is None:
            print("xmodem_receiver: the sender went quiet", file=sys.stderr)
            return None
    print("xmodem_receiver: too many errors", file=sys.stderr)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--start-tries", type=int, default=60)
    options = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", options.port))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    listener.settimeout(60)
    try:
        connection, _ = listener.accept()
    except socket.timeout:
        print("xmodem_receiver: nobody connected", file=sys.stderr)
        return 1
    listener.close()
    with connection:
        data = receive(Line(connection), connection, options.start_tries)
    if data is None:
        return 1
    with open(options.out, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
