#!/usr/bin/env python3
"""The DOSBox smoke test of ZELKFOS: one batch file installs it on COM1 and COM2 (each wired to an echoing
peer), finds it as a FOSSIL client does and makes a few calls (FOSPROBE FOSSIL), refuses a second
install, shows it (/S), removes it (/U), refuses a second removal and a bad command line; the machine
state FOSPROBE prints (vectors, both interrupt masks, the UARTs) must be the same before and after.

usage: check_zelkfos.py --peer PEER_PY --com ZELKFOS.COM --probe FOSPROBE.COM --work DIR
"""

import argparse
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "dosbox"))
import doscheck  # noqa: E402
from doscheck import PORT, host_text  # noqa: E402

# (step, command, its output file, the status expected)
STEPS = [
    ("install", "ZELKFOS /P:1 /P:2", "INSTALL.TXT", 0),
    ("probe", "FOSPROBE FOSSIL", "FOSSIL.TXT", 0),
    ("second install", "ZELKFOS /P:1", "SECOND.TXT", 2),
    ("show", "ZELKFOS /S", "SHOW.TXT", 0),
    ("remove", "ZELKFOS /U", "REMOVE.TXT", 0),
    ("second removal", "ZELKFOS /U", "REMOVE2.TXT", 4),
    ("bad command line", "ZELKFOS /P:9", "BAD.TXT", 1),
]

PROBE = """signature 1954 highest 1B
init 1954 051B
rate 0008
send 0001
peek 005A
receive 005A
status 6008
info 19 bytes, revision 5, ident ZELKFOS, rings 4096 2048
block 14 out, 14 back: block of bytes
tick chain 0000 0000, called on ticks, then no more
key FFFF
cursor 050B
"""


def main():
    parser = argparse.ArgumentParser()
    for option in ("--peer", "--com", "--probe", "--work"):
        parser.add_argument(option, required=True)
    options = parser.parse_args()
    shutil.rmtree(options.work, ignore_errors=True)
    mount = os.path.join(options.work, "c")
    os.makedirs(mount)
    shutil.copy(options.com, os.path.join(mount, "ZELKFOS.COM"))
    shutil.copy(options.probe, os.path.join(mount, "FOSPROBE.COM"))
    lines = ["@echo off", "FOSPROBE >BEFORE.TXT"]
    for index, (_, command, output, _) in enumerate(STEPS):
        lines.append(f"{command} >{output}")
        lines += doscheck.status_lines(f"S{index}.TXT")
        if index == 3:
            lines.append("FOSPROBE >DURING.TXT")
    lines.append("FOSPROBE >AFTER.TXT")
    doscheck.write_batch(os.path.join(mount, "SMOKE.BAT"), lines)
    peers = {f"serial{n}": [sys.executable, options.peer, "echo", "--port", PORT, "--log",
                            os.path.join(options.work, f"peer{n}.log")] for n in (1, 2)}
    status = doscheck.run_dosbox(mount, ["CALL", "SMOKE.BAT"], serial=peers, timeout=120,
                                 keep=os.path.join(options.work, "dosbox"))

    checks = doscheck.Checks()
    checks.check(status == 0, "the batch file ran", f"runner status {status}")

    def text(name):
        return host_text(doscheck.read_file(os.path.join(mount, name)) or b"")

    for index, (step, _, output, expected) in enumerate(STEPS):
        got = doscheck.read_status(doscheck.read_file(os.path.join(mount, f"S{index}.TXT")))
        checks.check(got == expected, f"{step}: status {expected}", f"status {got}; output:\n{text(output)}")
    installed = text("INSTALL.TXT")
    size = re.search(r"installed: (\d+) bytes resident", installed)
    checks.check(size is not None, "install reports the resident size", installed)
    if size:
        print(f"resident size: {size.group(1)} bytes (code and data, rings apart)")
    checks.check("COM1 (port 0) at 3F8h IRQ 4" in installed and "COM2 (port 1) at 2F8h IRQ 3" in installed,
                 "install names both ports", installed)
    checks.check(text("FOSSIL.TXT") == PROBE, "a client finds the driver and its calls answer",
                 f"FOSPROBE FOSSIL printed:\n{text('FOSSIL.TXT')}")
    checks.check("already installed" in text("SECOND.TXT"), "the second install names the first",
                 text("SECOND.TXT"))
    show = text("SHOW.TXT")
    checks.check("COM1 at 3F8h IRQ 4, 16550A: 9600 8N1" in show and "COM2 at 2F8h IRQ 3" in show,
                 "/S shows both ports", show)
    checks.check("overruns 0" in show, "/S shows the error counts", show)
    before, during, after = text("BEFORE.TXT"), text("DURING.TXT"), text("AFTER.TXT")
    checks.check(before != "" and before != during, "the driver had hooked its vectors",
                 f"before:\n{before}during:\n{during}")
    checks.check(before == after, "the machine is as before after /U, its memory given back",
                 f"before:\n{before}after:\n{after}")
    # Resident, the driver takes its resident part and the rings (two of 4096 and two of 2048 bytes) out of the
    # largest free block, and leaves no hole: the rings come from the top of memory.
    free = [re.search(r"largest free block (\d+)", t) for t in (before, during)]
    if size and all(free):
        taken = (int(free[0].group(1)) - int(free[1].group(1))) * 16
        expected = int(size.group(1)) + 0x100 + 2 * (4096 + 2048)
        checks.check(taken <= expected + 256, "the install leaves no hole in memory",
                     f"{taken} bytes taken from the largest free block, not about {expected}")
    return checks.status()


if __name__ == "__main__":
    sys.exit(main())
