#!/usr/bin/env python3
"""Runs the resident driver ZELKFOS.COM in DOSBox through the project's own FOSSIL client, in one run of
DOSBox with fossil_peer.py on COM1 (nullmodem transparent:0, so that RTS, DTR and break reach the peer and
it drives CTS): SNAPSHOT.COM, FOSCLI NONE (no driver yet: the detection must find none), the install at
115200 with the FIFOs (receive trigger 14), ZELKFOS /S, FOSCLI's checks, ZELKFOS /U, SNAPSHOT.COM again. Passes
when the install, ZELKFOS /S and the removal end with 0, every check of the client and of the peer passed, and the
machine after the removal is the machine before the install.

usage: check_fossil.py --runner DOSBOX-RUN --client FOSCLI.COM --snapshot SNAPSHOT.COM --driver ZELKFOS.COM
                       --work DIR
"""

import argparse
import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "dosbox"))
import doscheck  # noqa: E402
from doscheck import PORT  # noqa: E402

PEER = os.path.join(HERE, "fossil_peer.py")
INSTALL = ["ZELKFOS", "/P:1", "/L:115200", "/F:14"]
# DOSBox's start, two 64 KiB phases each way of about 6 s each and a dozen shorter ones: about 40 s on an
# idle machine; the rest is room for a loaded one.
RUN_SECONDS = 240
PEER_SECONDS = RUN_SECONDS - 10
# The peer's verdicts, one per phase or part of one: all of them must be there and ok.
PEER_VERDICTS = ["A", "B sent", "B received", "C sent", "C received", "T held", "T released", "U held",
                 "U released", "X", "Y", "P", "O", "D", "K"]
STEPS = [
    ("before", ["SNAPSHOT"]),
    ("none", ["FOSCLI", "NONE"]),
    ("install", INSTALL),
    ("status", ["ZELKFOS", "/S"]),
    ("client", ["FOSCLI"]),
    ("remove", ["ZELKFOS", "/U"]),
    ("after", ["SNAPSHOT"]),
]


def read(path):
    return doscheck.host_text(doscheck.read_file(path) or b"")


def main():
    parser = argparse.ArgumentParser()
    for name in ("--runner", "--client", "--snapshot", "--driver", "--work"):
        parser.add_argument(name, required=True)
    options = parser.parse_args()
    work = options.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for source, name in ((options.client, "FOSCLI.COM"), (options.snapshot, "SNAPSHOT.COM"),
                         (options.driver, "ZELKFOS.COM")):
        shutil.copy(source, os.path.join(work, name))
    lines = ["@echo off"]
    for step, command in STEPS:
        lines.append(f"{' '.join(command)} >{step.upper()}.TXT")
        lines += doscheck.status_lines(f"{step.upper()}.ST")
    doscheck.write_batch(os.path.join(work, "FOSSIL.BAT"), lines)

    log = os.path.join(work, "peer.log")
    peer = [sys.executable, PEER, "--port", PORT, "--log", log, "--limit", PEER_SECONDS]
    doscheck.run_dosbox(work, ["CALL", "FOSSIL.BAT"], serial={"serial1": peer}, stdout=os.path.join(work, "out.txt"),
                        timeout=RUN_SECONDS, transparent="0")

    checks = doscheck.Checks()
    output = {step: read(os.path.join(work, f"{step.upper()}.TXT")) for step, _ in STEPS}
    status = {step: doscheck.read_status(doscheck.read_file(os.path.join(work, f"{step.upper()}.ST")))
              for step, _ in STEPS}
    for step in ("install", "status", "client", "remove"):
        print(f"--- {' '.join(dict(STEPS)[step])} (status {status[step]}):\n{output[step]}", end="")
    events = read(log)
    print(f"--- the peer:\n{events}", end="")

    checks.check(status["none"] == 0 and output["none"] == "no driver\n",
                 "before the install the client finds no driver", f"status {status['none']}: {output['none']!r}")
    checks.check(status["install"] == 0, f"{' '.join(INSTALL)} ends with 0", f"status {status['install']}")
    checks.check(status["status"] == 0, "ZELKFOS /S ends with 0", f"status {status['status']}")
    client_failures = re.findall(r"^FAIL .*$", output["client"], re.MULTILINE)
    client_passes = re.findall(r"^ok .*$", output["client"], re.MULTILINE)
    checks.check(status["client"] == 0 and not client_failures and client_passes,
                 "every check of the client passed", f"status {status['client']}, {len(client_failures)} failed")
    verdicts = {}
    for result, name in re.findall(r"^(ok|FAIL) ([^:]+):", events, re.MULTILINE):
        verdicts[name] = "FAIL" if verdicts.get(name) == "FAIL" else result
    missing = [name for name in PEER_VERDICTS if name not in verdicts]
    failed = [name for name, result in verdicts.items() if result == "FAIL"]
    checks.check(not missing and not failed, "every phase passed on the peer's side",
                 f"failed: {', '.join(failed) or 'none'}; never reached: {', '.join(missing) or 'none'}")
    checks.check(re.search(r"^end: ", events, re.MULTILINE) is not None, "the client reached its last phase")
    checks.check(status["remove"] == 0, "ZELKFOS /U ends with 0", f"status {status['remove']}")
    before, after = output["before"], output["after"]
    differences = [f"{a.strip()} (before: {b.strip()})" for a, b in zip(after.splitlines(), before.splitlines())
                   if a != b]
    checks.check(bool(before.strip()) and before == after, "the machine after ZELKFOS /U is the machine before",
                 "; ".join(differences) or "the snapshots differ in length")
    return checks.status()


if __name__ == "__main__":
    sys.exit(main())
