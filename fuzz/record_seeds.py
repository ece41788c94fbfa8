#!/usr/bin/env python3
"""Seeds the fuzz corpora from real exchanges: the Linux tools (lrzsz) sending to and receiving from each
other, each side's bytes recorded in turns. A receiver's target gets the sender's turns as the peer's
script, a sender's target the receiver's, and the frame targets the ZMODEM sender's stream.

    fuzz/record_seeds.py [CORPUS_FOLDER]    (default: fuzz/corpus beside this script)
"""
import hashlib
import os
import select
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# (name, sender command, receiver command, file names sent)
EXCHANGES = [
    ("zmodem", ["sz", "-b"], ["rz", "-b"], ["report.txt", "data.bin"]),
    ("zmodem-resume", ["sz", "-b", "-r"], ["rz", "-b"], ["data.bin"]),
    ("zmodem-escape", ["sz", "-b", "-e"], ["rz", "-b", "-e"], ["report.txt"]),
    ("ymodem", ["sb", "-k"], ["rb"], ["report.txt", "data.bin"]),
    ("ymodem-short", ["sb"], ["rb"], ["data.bin"]),
    ("xmodem-crc1k", ["sx", "-k"], ["rx", "-c"], ["report.txt"]),
    ("xmodem-checksum", ["sx"], ["rx"], ["data.bin"]),
]


def contents(name):
    if name.endswith(".txt"):
        return b"".join(b"line %d of a report\r\n" % i for i in range(40))
    return bytes((i * 37 + 11) & 0xFF for i in range(300))


def record(sender, receiver, names):
    """The turns of the exchange: (side, bytes), side 's' or 'r', in the order they were read."""
    with tempfile.TemporaryDirectory() as send_dir, tempfile.TemporaryDirectory() as receive_dir:
        for n in names:
            with open(os.path.join(send_dir, n), "wb") as f:
                f.write(contents(n))
        if receiver[0] == "rx":
            receiver = receiver + [names[0]]
        s = subprocess.Popen(sender + names, cwd=send_dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        r = subprocess.Popen(receiver, cwd=receive_dir, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        turns = []
        ends = {s.stdout.fileno(): ("s", r.stdin), r.stdout.fileno(): ("r", s.stdin)}
        deadline = time.monotonic() + 30
        while ends and time.monotonic() < deadline:
            ready, _, _ = select.select(list(ends), [], [], 0.5)
            for fd in ready:
                side, to = ends[fd]
                data = os.read(fd, 4096)
                if not data:
                    del ends[fd]
                    try:
                        to.close()
                    except OSError:
                        pass
                    continue
                if turns and turns[-1][0] == side:
                    turns[-1] = (side, turns[-1][1] + data)
                else:
                    turns.append((side, data))
                try:
                    to.write(data)
                    to.flush()
                except (BrokenPipeError, OSError):
                    pass
        for p in (s, r):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        return turns


def script(turns, side):
    """The peer's script for the exchange target: each turn as raw operations, the first after a pause
    and each later one after the program has answered."""
    out = bytearray([0x00])  # unchecked; the peer cancels when the script is over
    first = True
    for who, data in turns:
        if who != side:
            continue
        for at in range(0, len(data), 255):
            piece = data[at:at + 255]
            # The first after 180 ms (the program has opened its port by then).
            op = 0x18 if first else 0x00 if at > 0 else 0x80
            out += bytes([op, len(piece)]) + piece
            first = False
    return bytes(out)


def save(folder, data):
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def main():
    corpus = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    for name, sender, receiver, names in EXCHANGES:
        turns = record(sender, receiver, names)
        protocol = name[0]
        if not turns:
            print(f"{name}: nothing recorded", file=sys.stderr)
            continue
        save(os.path.join(corpus, f"fuzz_{protocol}modem_receive"), script(turns, "s"))
        save(os.path.join(corpus, f"fuzz_{protocol}modem_send"), script(turns, "r"))
        if protocol == "z":
            stream = b"".join(d for who, d in turns if who == "s")
            answers = b"".join(d for who, d in turns if who == "r")
            for target in ("fuzz_zmodem_header", "fuzz_zmodem_subpacket"):
                save(os.path.join(corpus, target), b"\x00" + (b"\x00\x04" if target.endswith("subpacket") else b"") +
                     stream[:4000])
                save(os.path.join(corpus, target), b"\x00" + (b"\x00\x04" if target.endswith("subpacket") else b"") +
                     answers[:2000])
        sizes = ", ".join(f"{who}:{len(d)}" for who, d in turns)
        print(f"{name}: {len(turns)} turns ({sizes[:120]})")


if __name__ == "__main__":
    main()
