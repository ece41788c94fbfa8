#!/usr/bin/env python3
"""Runs SMOKE.COM in DOSBox and checks it: its transcript byte for byte (CR LF line ends included), its
exit status, what the echoing peer on COM1 received, and the 2000 ms wait against the host's clock.

usage: check_smoke.py --runner DOSBOX_RUN --peer PEER_PY --com SMOKE.COM --work DIR
"""

import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys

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
ok UART interrupt taken during the wait
ok COM1 vector and mask restored
0 failed
"""

WAIT_MS = (2000.0, 2040.0)


class Failure(Exception):
    pass


def dos_text(text):
    return text.replace("\n", "\r\n").encode()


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
    command = [sys.executable, options.runner, "--mount", mount, "--stdin", stdin_path, "--stdout", stdout_path,
               "--timeout", "60", "--keep", os.path.join(folder, "dosbox")]
    if serial:
        command += ["--serial1", "auto", "--peer", f"{sys.executable} {options.peer} --port {{serial1}} --log {peer_log}"]
    command += ["--", "SMOKE.COM"] + arguments
    status = subprocess.run(command).returncode
    output = open(stdout_path, "rb").read() if os.path.exists(stdout_path) else b""
    return status, output, peer_log


def expect_output(name, output, expected):
    if output == expected:
        return
    diff = difflib.unified_diff(expected.decode(errors="replace").splitlines(True),
                                output.decode(errors="replace").splitlines(True), "expected", "SMOKE.COM")
    # repr shows a missing CR.
    detail = "".join(repr(line.rstrip("\n"))[1:-1] + "\n" for line in diff)
    raise Failure(f"{name}: the transcript differs:\n{detail}")


def check_peer(peer_log):
    received = []
    with open(peer_log) as f:
        for line in f:
            ms, byte = line.split()
            received.append((float(ms), int(byte)))
    text = bytes(b for _, b in received)
    # A is repeated until DOSBox has connected to the peer and the echo comes back.
    if not re.fullmatch(b"A+BTU", text):
        raise Failure(f"the peer received {text!r}, not A (once or more), B, T, U")
    waited = received[-1][0] - received[-2][0]
    print(f"2000 ms wait took {waited:.1f} ms on the host's clock")
    if not WAIT_MS[0] <= waited <= WAIT_MS[1]:
        raise Failure(f"the 2000 ms wait took {waited:.1f} ms, outside {WAIT_MS[0]:g} to {WAIT_MS[1]:g}")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--runner", "--peer", "--com", "--work"):
        parser.add_argument(option, required=True)
    options = parser.parse_args()
    try:
        # Every check, with COM1 wired to the peer.
        status, output, peer_log = run_smoke(options, "full", [], INPUT, serial=True)
        expect_output("full run", output, dos_text(FORMATTED + "args: 1\n" + INPUT_TRANSCRIPT + CHECKS))
        if status != 0:
            raise Failure(f"full run: exit status {status}, not 0")
        check_peer(peer_log)

        # Arguments, Ctrl-Z at the end of input, and a status above 127 through exitProgram.
        status, output, _ = run_smoke(options, "status", ["status", "200"], INPUT_WITH_END_OF_TEXT, serial=False)
        expect_output("status run", output,
                      dos_text(FORMATTED + "args: 3 [status] [200]\n" + INPUT_WITH_END_OF_TEXT_TRANSCRIPT))
        if status != 200:
            raise Failure(f"status run: exit status {status}, not 200")
    except Failure as failure:
        print(f"FAIL {failure}", file=sys.stderr)
        return 1
    print("DOS smoke test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
