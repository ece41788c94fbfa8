#!/usr/bin/env python3
"""One run of DOSBox, its COM1 offered as a pseudo-terminal by tools/dosbox/dosbox-bridge, and four
transfers in a row through it, as a user moves files: sz to ZXFER R Z, ZXFER S Z to rz, sb to ZXFER R Y,
ZXFER S Y to rb. Each file is compared byte for byte; each program's summary and status are checked."""
import argparse
import os
import random
import shutil
import subprocess
import sys
import threading
import time

SIZE = 50000
TOOL_TIMEOUT = 150
LINK_WAIT = 20

# (DOS command, its output file, the Linux command run against it)
STEPS = [
    ("ZXFER R Z C:\\IN", "OUT1.TXT", ["sz", "-b", "linux1.bin"]),
    ("ZXFER S Z DOS1.BIN", "OUT2.TXT", ["rz", "-b"]),
    ("ZXFER R Y C:\\IN", "OUT3.TXT", ["sb", "-k", "linux2.bin"]),
    # rb ends the moment it has acknowledged the end of the batch, and on its way out flushes its terminal,
    # which on a pseudo-terminal can discard that last acknowledgement before the bridge reads it: run through
    # socat, rb's terminal is a socket pair instead and the acknowledgement always arrives.
    ("ZXFER S Y DOS2.BIN", "OUT4.TXT", ["socat", "-", "EXEC:rb"]),
]


def make_file(path, seed):
    rng = random.Random(seed)
    with open(path, "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(SIZE)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", required=True)
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--zxfer", required=True)
    parser.add_argument("--work", required=True)
    options = parser.parse_args()
    missing = [tool for tool in ("dosbox", "sz", "rz", "sb", "rb", "socat") if shutil.which(tool) is None]
    if missing:
        print(f"not installed: {', '.join(missing)} (Debian's dosbox, lrzsz and socat; tools/test installs them)")
        return 1

    work = os.path.abspath(options.work)
    shutil.rmtree(work, ignore_errors=True)
    dos, linux = os.path.join(work, "dos"), os.path.join(work, "linux")
    os.makedirs(os.path.join(dos, "IN"))
    os.makedirs(linux)
    shutil.copy(options.zxfer, os.path.join(dos, "ZXFER.COM"))
    make_file(os.path.join(linux, "linux1.bin"), 1)
    make_file(os.path.join(linux, "linux2.bin"), 2)
    make_file(os.path.join(dos, "DOS1.BIN"), 3)
    make_file(os.path.join(dos, "DOS2.BIN"), 4)
    # The session stops at the first transfer that fails, with that transfer's status.
    lines = ["@echo off"]
    for command, output, _ in STEPS:
        lines += [f"{command} >C:\\{output}", "if errorlevel 1 goto end"]
    lines += [":end"]
    with open(os.path.join(dos, "SESSION.BAT"), "w", newline="\r\n") as f:
        f.write("\n".join(lines) + "\n")

    link = os.path.join(work, "line")
    peer = (f"{sys.executable} {options.bridge} --port {{serial1}} --link {link} "
            f"--log {os.path.join(work, 'bridge.log')}")
    runner = subprocess.Popen([sys.executable, options.runner, "--mount", dos, "--serial1", "auto",
                               "--timeout", str(4 * TOOL_TIMEOUT + 60), "--peer", peer, "--", "CALL", "SESSION"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    runner_output = []
    reader = threading.Thread(target=lambda: runner_output.append(runner.stdout.read()))
    reader.start()

    failures = []
    deadline = time.monotonic() + LINK_WAIT
    while not os.path.exists(link) and runner.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    if not os.path.exists(link):
        failures.append("the bridge made no link to its pseudo-terminal")
    else:
        for command, _, tool in STEPS:
            with open(link, "r+b", buffering=0) as line:
                try:
                    result = subprocess.run(tool, stdin=line, stdout=line, stderr=subprocess.PIPE, cwd=linux,
                                            timeout=TOOL_TIMEOUT)
                except subprocess.TimeoutExpired:
                    failures.append(f"{' '.join(tool)} against {command}: no end after {TOOL_TIMEOUT} s")
                    break
            if result.returncode != 0:
                failures.append(f"{' '.join(tool)} against {command}: status {result.returncode}\n"
                                f"{result.stderr.decode(errors='replace')}")
                break
    try:
        status = runner.wait(timeout=TOOL_TIMEOUT)
    except subprocess.TimeoutExpired:
        runner.terminate()
        status = runner.wait()
    reader.join()
    if status != 0:
        failures.append(f"the DOS session ended with {status}:\n{runner_output[0].decode(errors='replace')}")

    for command, output, _ in STEPS:
        path = os.path.join(dos, output)
        text = open(path, "rb").read().decode("latin-1") if os.path.exists(path) else "(no output)"
        print(f"{command}: {text.replace(chr(13) + chr(10), chr(10)).split(chr(13))[-1].strip()}")
    for sent, received in [(os.path.join(linux, "linux1.bin"), os.path.join(dos, "IN", "LINUX1.BIN")),
                           (os.path.join(dos, "DOS1.BIN"), os.path.join(linux, "DOS1.BIN")),
                           (os.path.join(linux, "linux2.bin"), os.path.join(dos, "IN", "LINUX2.BIN")),
                           (os.path.join(dos, "DOS2.BIN"), os.path.join(linux, "DOS2.BIN"))]:
        received = next((os.path.join(os.path.dirname(received), name) for name in os.listdir(os.path.dirname(received))
                         if name.upper() == os.path.basename(received)), received)
        if not os.path.exists(received):
            failures.append(f"{os.path.basename(sent)} did not arrive")
        elif open(received, "rb").read() != open(sent, "rb").read():
            failures.append(f"{os.path.basename(sent)} arrived different")
    for failure in failures:
        print("FAILED:", failure)
    if not failures:
        print("four transfers in a row through one pseudo-terminal, in one run of DOSBox")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
