#!/usr/bin/python3
"""How fast the host's bridges carry a file: Debian's `sz` sends a random file into the host ZXFER
(ZMODEM, 115200 baud) over `tcp:` (sz on a socket that ZXFER connects to, with a send buffer as small as a serial port's) and over `pty` (sz on the
pseudo-terminal's other end), N runs each; prints the minimum, median and maximum in bytes per second
beside the line's own rate. Not a test: tools/test never runs it.

usage: host_bridges.py --zxfer BUILD_HOST/xfer/zxfer [--size BYTES] [--runs N] [--carriers tcp,pty]
"""

import argparse
import hashlib
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

LINE_RATE = 11520  # bytes per second at 115200 baud, 8N1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_tcp(zxfer, source, into, timeout):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    env = dict(os.environ, ZELK_COM1="tcp:127.0.0.1:%d" % port)
    started = time.monotonic()
    receiver = subprocess.Popen([zxfer, "R", "Z"], cwd=into, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    listener.settimeout(10)
    connection, _ = listener.accept()
    listener.close()
    # A small send buffer, as a serial port's: with the system's (which grows to megabytes) sz writes
    # the whole file at once and times out waiting for the answer to its end-of-file frame while the
    # line is still carrying what it wrote a minute before.
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    sender = subprocess.Popen(["sz", "-q", source], stdin=connection, stdout=connection,
                              stderr=subprocess.DEVNULL)
    connection.close()
    return finish(receiver, sender, started, timeout)


def run_pty(zxfer, source, into, timeout):
    env = dict(os.environ, ZELK_COM1="pty")
    started = time.monotonic()
    receiver = subprocess.Popen([zxfer, "R", "Z"], cwd=into, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = receiver.stderr.readline().decode()
    found = re.search(r"is on (\S+)", line)
    if not found:
        receiver.kill()
        raise RuntimeError("no pseudo-terminal named: %r" % line)
    with open(found.group(1), "r+b", buffering=0) as slave:
        sender = subprocess.Popen(["sz", "-q", source], stdin=slave, stdout=slave,
                                  stderr=subprocess.DEVNULL)
    return finish(receiver, sender, started, timeout)


def finish(receiver, sender, started, timeout):
    try:
        sender_status = sender.wait(timeout)
        output, _ = receiver.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        sender.kill()
        receiver.kill()
        sender.wait()
        receiver.wait()
        return None, "timed out (sz ended with %s)" % sender.returncode
    elapsed = time.monotonic() - started
    if sender_status != 0 or receiver.returncode != 0:
        return None, "sz %d, zxfer %d: %s" % (sender_status, receiver.returncode,
                                              output.decode(errors="replace").strip()[-200:])
    return elapsed, ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zxfer", required=True)
    parser.add_argument("--size", type=int, default=1000000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--carriers", default="tcp,pty")
    args = parser.parse_args()
    if not shutil.which("sz"):
        sys.exit("sz (Debian's lrzsz) is needed")
    work = tempfile.mkdtemp(prefix="zelk-bridges-")
    try:
        source = os.path.join(work, "random.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(args.size))
        with open(source, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        timeout = max(120, 4 * args.size / 1000)
        print("%d bytes, %d runs; the line carries %d B/s" % (args.size, args.runs, LINE_RATE))
        for carrier in args.carriers.split(","):
            rates = []
            for run in range(args.runs):
                into = os.path.join(work, "%s-%d" % (carrier, run))
                os.mkdir(into)
                go = run_tcp if carrier == "tcp" else run_pty
                elapsed, failure = go(os.path.abspath(args.zxfer), source, into, timeout)
                if elapsed is not None:
                    # The name arrives in DOS's form (RANDOM.BIN).
                    received = os.path.join(into, os.listdir(into)[0])
                    with open(received, "rb") as f:
                        if hashlib.sha256(f.read()).hexdigest() != digest:
                            elapsed, failure = None, "the file arrived damaged"
                if elapsed is None:
                    print("  %s run %d failed: %s" % (carrier, run + 1, failure))
                    continue
                rates.append(args.size / elapsed)
                print("  %s run %d: %.1f s, %.0f B/s" % (carrier, run + 1, elapsed, rates[-1]))
            if rates:
                print("%s: min %.0f, median %.0f, max %.0f B/s (%.0f %% of the line at the median)"
                      % (carrier, min(rates), statistics.median(rates), max(rates),
                         100 * statistics.median(rates) / LINE_RATE))
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
