#!/usr/bin/env python3
"""Runs the driver's self-test in DOSBox: DRVTEST CHECKS against an echoing peer on COM1, then a break
shutdown with both ports open, checking that the machine state afterwards equals the state before, and again with a break handler that
must see that state; on a
machine with no UART at COM1, DRVTEST NOUART and the terminal, which must say it cannot open the port; and
DRVTEST CLOSE against a peer that logs what it gets, which must be every byte written before each close.

usage: check_driver.py --peer PEER.PY --com DRVTEST.COM --zelkdemo ZELKDEMO.COM --work DIR
"""

import argparse
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "dosbox"))
import doscheck  # noqa: E402
from doscheck import PORT  # noqa: E402


# DRVTEST CLOSE's three blocks, each as its closeByte makes them.
CLOSE_BLOCK = bytes((i + (i >> 8)) & 0xFF for i in range(4096))
CLOSE_CASES = ["polled", "transmit ring", "transmit ring and FIFOs"]


def run(options, work, command, ports, hello, mode="echo"):
    """Runs COMMAND with a peer (echoing, or only logging) on each of PORTS; returns its status and its
    output."""
    serial = {name: [sys.executable, options.peer, mode, "--port", PORT, "--log", os.path.join(work, name + ".log")]
              + (["--hello"] if hello else []) for name in ports}
    status = doscheck.run_dosbox(work, command, serial=serial, stdout=os.path.join(work, "out.txt"))
    return status, read(work, "out.txt")


def check_no_uart(work, checks):
    """DRVTEST NOUART and the terminal in one DOSBox run, COM1 left without a UART."""
    lines = ["@echo off", "DRVTEST NOUART >NOUART.TXT"] + doscheck.status_lines("NOUART.ST")
    lines += ["ZELKDEMO COM1 1200 8 N 1 >TERM.TXT"] + doscheck.status_lines("TERM.ST")
    doscheck.write_batch(os.path.join(work, "NOUART.BAT"), lines)
    doscheck.run_dosbox(work, ["CALL", "NOUART.BAT"], serial={"serial1": None}, stdout=os.path.join(work, "out.txt"))
    print(read(work, "NOUART.TXT"), end="")
    status = doscheck.read_status(doscheck.read_file(os.path.join(work, "NOUART.ST")))
    checks.check(status == 0, "DRVTEST NOUART ends with status 0", f"got {status}")
    terminal = read(work, "TERM.TXT")
    status = doscheck.read_status(doscheck.read_file(os.path.join(work, "TERM.ST")))
    checks.check(terminal.endswith("\n Unable to establish port!\n") and status == 1,
                 "the terminal on a port with no UART: \" Unable to establish port!\" and status 1",
                 f"status {status}, printed {terminal!r}")


def check_close(options, work, checks):
    status, output = run(options, work, ["DRVTEST", "CLOSE"], ["serial1"], hello=True, mode="sink")
    print(output, end="")
    checks.check(status == 0, "DRVTEST CLOSE ends with status 0", f"got {status}")
    got = bytes(value for _, direction, value in doscheck.read_byte_log(os.path.join(work, "serial1.log"))
                if direction == "rx")
    for n, case in enumerate(CLOSE_CASES):
        block = got[n * len(CLOSE_BLOCK):(n + 1) * len(CLOSE_BLOCK)]
        wrong = next((i for i, (a, b) in enumerate(zip(block, CLOSE_BLOCK)) if a != b), None)
        checks.check(block == CLOSE_BLOCK, f"write then close, {case}: the peer got every byte in order",
                     f"{len(block)} bytes where {len(CLOSE_BLOCK)} belong, the first wrong at {wrong}")
    checks.check(len(got) == len(CLOSE_CASES) * len(CLOSE_BLOCK), "write then close: nothing more arrived",
                 f"{len(got)} bytes in all")


def read(work, name):
    return doscheck.host_text(doscheck.read_file(os.path.join(work, name)) or b"")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--peer", "--com", "--zelkdemo", "--work"):
        parser.add_argument(name, required=True)
    options = parser.parse_args()
    checks = doscheck.Checks()

    work = options.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copy(options.com, os.path.join(work, "DRVTEST.COM"))
    shutil.copy(os.path.join(HERE, "brktest.bat"), os.path.join(work, "BRKTEST.BAT"))
    shutil.copy(options.zelkdemo, os.path.join(work, "ZELKDEMO.COM"))

    status, output = run(options, work, ["DRVTEST", "CHECKS"], ["serial1"], hello=True)
    print(output, end="")
    checks.check(status == 0, "DRVTEST CHECKS ends with status 0", f"got {status}")

    # The ports need no peer's data: the shutdown is over before it matters whether DOSBox has connected.
    status, _ = run(options, work, ["CALL", "BRKTEST.BAT"], ["serial1", "serial2"], hello=False)
    before, after, shutdown = read(work, "BEFORE.TXT"), read(work, "AFTER.TXT"), read(work, "SHUTDOWN.TXT")
    print("before the break shutdown:\n" + before + "after it:\n" + after, end="")
    checks.check(status == 0 and not shutdown.strip(), "the break shutdown ends with status 0",
                 repr(shutdown.strip()))
    checks.check(bool(before.strip()) and before == after, "the machine state after the break shutdown is as before")
    hook = read(work, "HOOK.TXT")
    checks.check(hook == "break handler\n" + before,
                 "the break handler runs once the ports are closed, with the machine as before", repr(hook))

    check_no_uart(work, checks)
    check_close(options, work, checks)
    return checks.status()


if __name__ == "__main__":
    sys.exit(main())
