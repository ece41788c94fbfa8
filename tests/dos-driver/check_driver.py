#!/usr/bin/env python3
"""Runs the driver's self-test in DOSBox: DRVTEST CHECKS against an echoing peer on COM1, then a break
shutdown with both ports open, checking that the machine state afterwards equals the state before.

usage: check_driver.py --peer PEER.PY --com DRVTEST.COM --work DIR
"""

import argparse
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "dosbox"))
import doscheck  # noqa: E402
from doscheck import PORT  # noqa: E402


def run(options, work, command, ports, hello):
    """Runs COMMAND with an echoing peer on each of PORTS; returns its status and its output."""
    serial = {name: [sys.executable, options.peer, "echo", "--port", PORT, "--log", os.path.join(work, name + ".log")]
              + (["--hello"] if hello else []) for name in ports}
    status = doscheck.run_dosbox(work, command, serial=serial, stdout=os.path.join(work, "out.txt"))
    return status, read(work, "out.txt")


def read(work, name):
    return doscheck.host_text(doscheck.read_file(os.path.join(work, name)) or b"")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--peer", "--com", "--work"):
        parser.add_argument(name, required=True)
    options = parser.parse_args()
    checks = doscheck.Checks()

    work = options.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copy(options.com, os.path.join(work, "DRVTEST.COM"))
    shutil.copy(os.path.join(HERE, "brktest.bat"), os.path.join(work, "BRKTEST.BAT"))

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
    return checks.status()


if __name__ == "__main__":
    sys.exit(main())
