#!/usr/bin/env python3
"""Runs PORTSRX.COM in DOSBox with COM1 on IRQ 4, COM3 on IRQ 10 and COM4 on IRQ 11 (the second
interrupt controller), each wired by nullmodem to its own ports_peer.py, all three receiving 64 KiB at
115200 baud at the same time with the FIFOs on. Passes when every byte came in order on every port and
both masks and the IRQ vectors were as before afterwards.

  --layout ARG...  other PORT:IRQ arguments, e.g. "1:4 3:4" for two ports on one IRQ (DOSBox's serialN
                   lines get the same IRQs); prints what happened, for measuring DOSBox

usage: check_ports.py --runner DOSBOX-RUN --com PORTSRX.COM --work DIR [--layout PORT:IRQ ...]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "dosbox"))
import doscheck  # noqa: E402
from doscheck import PORT  # noqa: E402

PEER = os.path.join(HERE, "ports_peer.py")
RUN_SECONDS = 240
DEFAULT_LAYOUT = ["1:4", "3:10", "4:11"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("--runner", "--com", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--layout", nargs="+", default=DEFAULT_LAYOUT)
    options = parser.parse_args()
    shutil.rmtree(options.work, ignore_errors=True)
    os.makedirs(options.work)
    shutil.copy(options.com, options.work)

    serial = {}
    irqs = []
    for item in options.layout:
        port, irq = (int(field) for field in item.split(":"))
        name = f"serial{port}"
        log = os.path.join(options.work, f"com{port}-peer.log")
        serial[name] = [sys.executable, PEER, "--port", PORT, "--log", log, "--index", port - 1,
                        "--limit", RUN_SECONDS - 10]
        irqs += ["--irq", f"{name}={irq}"]
    out = os.path.join(options.work, "out.txt")
    argv = doscheck.runner_argv(options.work, ["PORTSRX"] + options.layout, serial=serial, stdout=out,
                                timeout=RUN_SECONDS, runner=options.runner)
    argv = argv[:argv.index("--")] + irqs + argv[argv.index("--"):]
    status = subprocess.run(argv).returncode
    output = (doscheck.read_file(out) or b"").decode("ascii", "replace")
    print(f"PORTSRX {' '.join(options.layout)}: status {status}")
    print(output, end="")

    checks = doscheck.Checks()
    checks.check(status == 0, "exit status 0", f"status {status}")
    for item in options.layout:
        port = item.split(":")[0]
        line = re.search(rf"^COM{port} received (\d+) wrong (\d+) dropped (\d+) overruns (\d+)", output, re.MULTILINE)
        checks.check(line is not None and line.groups() == ("65536", "0", "0", "0"),
                     f"COM{port} received all 64 KiB in order", line.group(0) if line else "no count")
    checks.check("state as before" in output, "masks and vectors as before")
    return checks.status()


if __name__ == "__main__":
    sys.exit(main())
