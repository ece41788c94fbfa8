#!/usr/bin/env python3
"""Runs the driver's self-test in DOSBox: DRVTEST CHECKS against an echoing peer on COM1, then a break
shutdown with both ports open, checking that the machine state afterwards equals the state before.

usage: check_driver.py --runner DOSBOX-RUN --peer PEER.PY --com DRVTEST.COM --work DIR
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def run(options, work, command, ports):
    argv = [options.runner, "--mount", work, "--stdout", os.path.join(work, "out.txt"), "--timeout", "120"]
    for name in ports:
        argv += [f"--{name}", "auto", "--peer",
                 f"{sys.executable} {options.peer} --port {{{name}}} --log {os.path.join(work, name + '.log')}"]
    status = subprocess.run(argv + ["--"] + command).returncode
    with open(os.path.join(work, "out.txt"), errors="replace") as f:
        output = f.read().replace("\r\n", "\n")
    return status, output


def read(work, name):
    with open(os.path.join(work, name), errors="replace") as f:
        return f.read().replace("\r\n", "\n")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--runner", "--peer", "--com", "--work"):
        parser.add_argument(name, required=True)
    options = parser.parse_args()
    failed = []

    work = options.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    shutil.copy(options.com, os.path.join(work, "DRVTEST.COM"))
    shutil.copy(os.path.join(HERE, "brktest.bat"), os.path.join(work, "BRKTEST.BAT"))

    status, output = run(options, work, ["DRVTEST", "CHECKS"], ["serial1"])
    print(output, end="")
    if status != 0:
        failed.append(f"DRVTEST CHECKS ended with status {status}")

    status, _ = run(options, work, ["CALL", "BRKTEST.BAT"], ["serial1", "serial2"])
    before, after, shutdown = read(work, "BEFORE.TXT"), read(work, "AFTER.TXT"), read(work, "SHUTDOWN.TXT")
    print("before the break shutdown:\n" + before + "after it:\n" + after, end="")
    if status != 0 or shutdown.strip():
        failed.append(f"the break shutdown did not end with status 0: {shutdown.strip()!r}")
    if not before.strip() or before != after:
        failed.append("the machine state after the break shutdown differs from the state before it")

    for message in failed:
        print("FAIL " + message)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
