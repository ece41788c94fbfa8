#!/usr/bin/env python3
"""Runs SMOKE.COM in DOSBox and checks it: its transcript byte for byte (CR LF line ends included), its
exit status and what the echoing peer on COM1 received. The 2000 ms wait is timed by SMOKE.COM itself, in
emulated time, since the host's clock runs ahead of DOSBox's whenever a busy host does not schedule it.

usage: check_smoke.py --peer PEER_PY --com SMOKE.COM --work DIR
"""

import argparse
import difflib
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "dosbox"))
import doscheck  # noqa: E402
from doscheck import PORT, dos_text  # noqa: E402

LONG_LINE = "".join(chr(48 + i % 40) for i in range(70))

# Line input: CR LF and LF line ends, an empty line, a CR that is not a line end, a line longer than the
# program's 32-byte buffer, and a last line with no line end before the end of the file.
INPUT = b"first line\r\nunix line\n\r\nlone\rcr\r\n" + LONG_LINE.encode() + b"\r\nlast without newline"
INPUT_TRANSCRIPT = f"""in: "first line\\n"
in: "unix line\\n"
in: "\\n"
in: "lone\\rcr\\n"
in: "{LONG_LINE[:31]}"
in: "{LONG_LINE[31:62]}"
in: "{LONG_LINE[62:]}\\n"
in: "last without newline"
in: end
ok input stays at its end
"""

# Ctrl-Z ends a DOS text file: nothing after it is input.
INPUT_WITH_END_OF_TEXT = b"tail\x1aignored\r\n"
INPUT_WITH_END_OF_TEXT_TRANSCRIPT = """in: "tail"
in: end
ok input stays at its end
"""

FORMATTED = """[-123] [45] [4000000000] [abcdef] [ABCDEF]
[-2147483648] [4294967295] [12345678] [DEADBEEF] [0]
[   42] [42   ] [00042] [-0042] [7  ] [12345]
[    beef] [0000BEEF] [65535] [00009] [   9] [9   ]
[abc] [   abc] [abc   ] [ab] [x] [  y] [z  ] [%]
[10] [0xff] [+5] [007] [1234] [%?f] [9]
two
lines
snprintf [12345] 7
atol: 42 -17 8 0 0 2147483647 -2147483648 0 12 0 7
"""

CHECKS = """ok heap merges freed blocks into one of 40000 bytes
ok heap gives back every block
ok malloc beyond the heap is null
ok nothrow new beyond the heap is null
ok plain new beyond the heap is null before any constructor runs
ok new and virtual delete of an object
ok no far storage for 0 bytes
ok far storage is two blocks above the program
ok 32 KiB of far storage read back
ok released far storage is given out again
ok vector replaced
ok counting entry counts software interrupts
ok vector restored
ok UART interrupt taken through the entry
ok entry switches to its own stack from a foreign one
ok timer ticks counted during the 2000 ms wait
ok the 2000 ms wait lasts 2000 to 2020 ms of emulated time
ok UART interrupt taken during the wait
ok COM1 vector and mask restored
0 failed
"""

# Lines of SMOKE.COM's that carry measured durations, which differ from run to run.
TIME_LINE = re.compile(rb"time: [^\r]*\r\n")


def run_smoke(options, name, arguments, stdin, serial):
    folder = os.path.join(options.work, name)
    shutil.rmtree(folder, ignore_errors=True)
    mount = os.path.join(folder, "c")
    os.makedirs(mount)
    shutil.copy(options.com, os.path.join(mount, "SMOKE.COM"))
    stdin_path = os.path.join(folder, "stdin.txt")
    stdout_path = os.path.join(folder, "stdout.txt")
    peer_log = os.path.join(folder, "peer.log")
    with open(stdin_path, "wb") as f:
        f.write(stdin)
    peers = {"serial1": [sys.executable, options.peer, "echo", "--port", PORT, "--log", peer_log]} if serial else {}
    status = doscheck.run_dosbox(mount, ["SMOKE.COM"] + arguments, serial=peers, stdin=stdin_path,
                                 stdout=stdout_path, timeout=60, keep=os.path.join(folder, "dosbox"))
    return status, doscheck.read_file(stdout_path) or b"", peer_log


def expect_output(checks, name, output, expected):
    for line in TIME_LINE.findall(output):
        print(line.decode("latin-1").rstrip())
    output = TIME_LINE.sub(b"", output)
    diff = difflib.unified_diff(expected.decode(errors="replace").splitlines(True),
                                output.decode(errors="replace").splitlines(True), "expected", "SMOKE.COM")
    # repr shows a missing CR.
    detail = "".join(repr(line.rstrip("\n"))[1:-1] + "\n" for line in diff)
    checks.check(output == expected, f"{name}: transcript", "it differs:\n" + detail)


def check_peer(checks, peer_log):
    text = bytes(value for _, direction, value in doscheck.read_byte_log(peer_log) if direction == "rx")
    # A is repeated until DOSBox has connected to the peer and the echo comes back.
    checks.check(re.fullmatch(b"A+BTU", text) is not None, "the peer received A (once or more), B, T, U",
                 f"it received {text!r}")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--peer", "--com", "--work"):
        parser.add_argument(option, required=True)
    options = parser.parse_args()
    checks = doscheck.Checks()

    # Every check, with COM1 wired to the peer.
    status, output, peer_log = run_smoke(options, "full", [], INPUT, serial=True)
    expect_output(checks, "full run", output, dos_text(FORMATTED + "args: 1\n" + INPUT_TRANSCRIPT + CHECKS))
    checks.check(status == 0, "full run: exit status 0", f"got {status}")
    check_peer(checks, peer_log)

    # Arguments, Ctrl-Z at the end of input, and a status above 127 through exitProgram.
    status, output, _ = run_smoke(options, "status", ["status", "200"], INPUT_WITH_END_OF_TEXT, serial=False)
    expect_output(checks, "status run", output,
                  dos_text(FORMATTED + "args: 3 [status] [200]\n" + INPUT_WITH_END_OF_TEXT_TRANSCRIPT))
    checks.check(status == 200, "status run: exit status 200", f"got {status}")
    return checks.status()


if __name__ == "__main__":
    sys.exit(main())
