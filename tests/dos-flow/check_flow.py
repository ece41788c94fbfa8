#!/usr/bin/env python3
"""Runs FLOWTEST.COM in DOSBox against flow_peer.py at 115200 baud: under XON/XOFF (nullmodem
transparent:1) and under RTS/CTS (transparent:0), each with one byte at a time and with the 16550A's FIFOs
and interrupt-driven sending. A case passes when the program received all 64 KiB in order with nothing
dropped while the peer was held at least once (a ring that never filled would prove nothing), and its
reply of 4 KiB waited out the peer's hold and arrived whole. One more case runs with a peer that ignores
the holds: it must fail with bytes dropped, or the test could not see flow control missing.

  --ahead N  what the peer may send ahead of DOSBox's emulated line (its --ahead); a large value lets a
             busy machine pile bytes up in the sockets beyond the reach of the holds

usage: check_flow.py --runner DOSBOX-RUN --com FLOWTEST.COM --work DIR [--ahead N]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "dosbox"))
import doscheck  # noqa: E402
from doscheck import PORT  # noqa: E402

PEER = os.path.join(HERE, "flow_peer.py")
# A case takes about 21 s (6 s of line time, sixteen 1 s stalls), measured with the machine's load at 50
# and the four cases side by side; the rest is room for a slower machine.
CASE_SECONDS = 240
PEER_SECONDS = CASE_SECONDS - 10

STALL_EVERY = 4096   # FLOWTEST's stall points and ring size
HIGH_MARK = 3072

# name, FLOWTEST arguments, nullmodem transparent setting, peer mode and options
CASES = [
    ("xon", ["XON"], "1", ["--mode", "xon"]),
    ("rts", ["RTS"], "0", ["--mode", "rts"]),
    ("xon-fifo-ring", ["XON", "14", "1"], "1", ["--mode", "xon"]),
    ("rts-fifo-ring", ["RTS", "14", "1"], "0", ["--mode", "rts"]),
]
IGNORED = ("rts-ignored", ["RTS"], "0", ["--mode", "rts", "--ignore-hold"])


class Case:
    """One run of FLOWTEST.COM through dosbox-run, with its own peer, log and output file."""

    def __init__(self, options, name, arguments, transparent, peer_options):
        self.name = name
        self.arguments = arguments
        self.log = os.path.join(options.work, f"{name}-peer.log")
        self.out = os.path.join(options.work, f"{name}-out.txt")
        if options.ahead is not None:
            peer_options = peer_options + ["--ahead", str(options.ahead)]
        peer = [sys.executable, PEER, "--port", PORT, "--log", self.log, "--limit", PEER_SECONDS] + peer_options
        argv = doscheck.runner_argv(options.work, ["FLOWTEST"] + arguments, serial={"serial1": peer},
                                    stdout=self.out, timeout=CASE_SECONDS, transparent=transparent,
                                    runner=options.runner)
        self.started = time.monotonic()
        self.seconds = None
        self.process = subprocess.Popen(argv)

    def ended(self):
        if self.seconds is None and self.process.poll() is not None:
            self.seconds = time.monotonic() - self.started
        return self.seconds is not None

    def failures(self):
        return judge(self.name, self.arguments, self.process.returncode, self.seconds, read(self.out),
                     read(self.log))

    def ignored_failures(self):
        output = read(self.out)
        print(f"{self.name}: status {self.process.returncode}, {self.seconds:.1f} s, the peer ignoring the holds")
        print(output, end="")
        dropped = re.search(r"^received \d+ lost \d+ dropped (\d+)", output, re.MULTILINE)
        if self.process.returncode == 1 and dropped and int(dropped.group(1)) > 0:
            return []
        return [f"{self.name}: a peer that ignores flow control did not make FLOWTEST drop bytes and fail"]


def judge(name, arguments, status, seconds, output, events):
    # The peer is held during a stall, which starts at a multiple of 4 KiB: past it, what it had sent
    # is what the ring had to take, less what was still in the sockets then.
    holds = [(int(sent), int(unread) + int(unacked)) for sent, unread, unacked in
             re.findall(r"^\S+ hold sent=(\d+) unread=(\d+) unacked=(\d+)$", events, re.MULTILINE)]
    most = max((sent % STALL_EVERY for sent, _ in holds), default=0)
    queued = max((backlog for _, backlog in holds), default=0)
    reply = re.search(r"^reply held=(\d+) received=(\d+) in-order=(\d)$", events, re.MULTILINE)
    print(f"{name}: status {status}, {seconds:.1f} s, peer held {len(holds)} times, at most "
          f"{most} bytes sent past a stall point (high mark {HIGH_MARK}, room for {STALL_EVERY - 1}), "
          f"at most {queued} still in the sockets at a hold")
    print(output, end="")

    failures = []
    if status != 0:
        failures.append(f"FLOWTEST {' '.join(arguments)} ended with status {status}")
    if "received 65536 lost 0 dropped 0 wrong 0" not in output:
        failures.append("not every byte arrived in order")
    if not holds:
        failures.append("the peer was never held: the receive ring never reached its high mark")
    if len(arguments) > 1 and "uart 16550A" not in output:
        failures.append("no 16550A: the FIFOs this case is for were not there")
    if reply is None or reply.group(1) != "0" or reply.group(3) != "1":
        failures.append("the reply did not wait for the peer's hold or did not arrive whole and in order: "
                        + (reply.group(0) if reply else "the peer saw no reply"))
    if failures:
        print(f"{name} peer log:\n{events}", end="")
    return [f"{name}: {message}" for message in failures]


def read(path):
    return doscheck.host_text(doscheck.read_file(path) or b"")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--runner", "--com", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--ahead", type=int)
    options = parser.parse_args()

    shutil.rmtree(options.work, ignore_errors=True)
    os.makedirs(options.work)
    shutil.copy(options.com, os.path.join(options.work, "FLOWTEST.COM"))

    # The cases run side by side, each DOSBox on a port of its own: a quarter of the time in a row.
    # The runner's own time limit bounds each.
    cases = [Case(options, *case) for case in CASES]
    ignored = Case(options, *IGNORED)
    while not all(case.ended() for case in cases + [ignored]):
        time.sleep(0.1)
    failed = []
    for case in cases:
        failed += case.failures()
    failed += ignored.ignored_failures()
    for message in failed:
        print("FAIL " + message)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
