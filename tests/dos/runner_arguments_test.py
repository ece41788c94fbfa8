#!/usr/bin/env python3
"""The DOSBox runner refuses, with its own message and status 125 and before it starts anything, the
arguments DOS cannot carry as given and the option values it cannot use; it lets through the ones it can.
No DOSBox runs: without dosbox on PATH an accepted command line ends at "dosbox is not installed"."""

import os
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "dosbox"))
from doscheck import RUNNER  # noqa: E402

# (options and command, what the message says)
REFUSED = [
    (["--", "X.COM", "ok\nDEL C:\\X.COM"], "a line break would make the rest a command of its own"),
    (["--", "X.COM", "ok\rDEL"], "a line break"),
    (["--", "X.COM", "two words"], "split it into several arguments"),
    (["--", "X.COM", "tab\there"], "split it into several arguments"),
    (["--", "X.COM", ""], "it is empty"),
    (["--", "X.COM", "a|b"], "'|' has a meaning of its own"),
    (["--", "X.COM", "<in"], "'<' has a meaning of its own"),
    (["--", "X.COM", ">out"], "'>' has a meaning of its own"),
    (["--", "X.COM", "%PATH%"], "'%' has a meaning of its own"),
    (["--", "X.COM", "a&b"], "'&' has a meaning of its own"),
    (["--", "X.COM", '"quoted'], "'\"' has a meaning of its own"),
    (["--", "X.COM", "caf\u00e9"], "not a printable ASCII character"),
    (["--", "X.COM", "\x1a"], "not a printable ASCII character"),
    (["--", "X.COM", "A" * 126], "take 127 characters of the command tail; DOS holds 126"),
    (["--", "X&Y.COM"], "'&' has a meaning of its own"),
    (["--timeout", "-5", "--", "X.COM"], "--timeout takes a number of seconds above 0, not -5"),
    (["--timeout", "nan", "--", "X.COM"], "above 0, not nan"),
    (["--timeout", "soon", "--", "X.COM"], "--timeout takes a number of seconds, not 'soon'"),
    (["--serial1", "99999", "--", "X.COM"], "--serial1 takes auto, disabled or a TCP port from 1 to 65535, not '99999'"),
    (["--serial2", "0", "--", "X.COM"], "--serial2 takes auto, disabled or a TCP port"),
    (["--serial1", "Disabled", "--", "X.COM"], "--serial1 takes auto, disabled or a TCP port"),
    (["--serial1", "disabled", "--peer", "peer {serial1}", "--", "X.COM"], "unknown placeholder {serial1}"),
    (["--cycles", "max", "--", "X.COM"], "--cycles takes auto or a number above 0, not 'max'"),
    (["--serial1", "auto", "--peer", "peer {0}", "--", "X.COM"], "unknown placeholder {0} (known: {serial1})"),
    (["--serial1", "auto", "--peer", "peer {serial2}", "--", "X.COM"], "unknown placeholder {serial2}"),
    (["--peer", "peer 'open", "--", "X.COM"], "No closing quotation"),
    (["--peer", " ", "--", "X.COM"], "--peer needs a command"),
    (["--stdin", "no-such-file", "--", "X.COM"], "no such file for standard input"),
    (["--stdout", "no-such-folder/out.txt", "--", "X.COM"], "no folder for the standard output file"),
    (["--", "CALL", "X.BAT", "a,b"], "to a batch file as one parameter: ',' splits it"),
    (["--", "Y", "key=value"], "'=' splits it"),
    (["--", "NOSUCH.COM"], "no program NOSUCH.COM"),
    (["--window", "--", "X.COM"], "--window needs a display"),
    (["--window", "--stdout", "out.txt", "--", "X.COM"], "--stdout goes with the headless form"),
    ([], "no DOS command given"),
]

ACCEPTED = [
    ["--", "X.COM"],
    ["--", "X", "status", "200", "COM1,1200;8=N", "A" * 100],
    ["--", "X.COM", "A" * 125],
    ["--serial1", "auto", "--serial2", "65535", "--timeout", "0.5", "--cycles", "3000",
     "--peer", "peer --port {serial1} --other {serial2} --braces {{}}", "--", "CALL", "X"],
    ["--serial1", "disabled", "--serial2", "auto", "--peer", "peer {serial2}", "--", "X.COM"],
    ["--", "DIR", "/W"],
    ["--", "CALL", "X.BAT", "plain", "words"],
    ["--window", "--serial1", "auto", "--", "X.COM"],
]


def run_runner(work, arguments, display):
    # An empty PATH: no dosbox to find, and a peer that ran would leave its mark through python. A display
    # is named only where a window may be asked for; none is opened.
    environment = {name: value for name, value in os.environ.items() if name not in ("DISPLAY", "WAYLAND_DISPLAY")}
    environment["PATH"] = os.path.join(work, "empty")
    if display:
        environment["DISPLAY"] = ":99"
    return subprocess.run([sys.executable, RUNNER, "--mount", os.path.join(work, "c")] + arguments,
                          cwd=work, env=environment, capture_output=True, text=True)


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "c"))
        os.makedirs(os.path.join(work, "empty"))
        for name in ("X.COM", "X.BAT", "Y.BAT"):
            open(os.path.join(work, "c", name), "wb").close()
        marker = os.path.join(work, "peer-ran")
        marker_peer = ["--peer", shlex.join([sys.executable, "-c", f"open({marker!r}, 'w')"])]

        for arguments, message in REFUSED:
            result = run_runner(work, marker_peer + arguments, display=False)
            last_line = (result.stderr.strip().splitlines() or [""])[-1]
            ok = (result.returncode == 125 and last_line.startswith("dosbox-run: ") and message in last_line
                  and not os.path.exists(marker) and "Traceback" not in result.stderr)
            print(("ok" if ok else "FAIL") + f" refused {arguments!r}" +
                  ("" if ok else f": status {result.returncode}, said {result.stderr.strip()!r}"))
            failures += not ok

        for arguments in ACCEPTED:
            result = run_runner(work, arguments, display=True)
            ok = result.returncode == 125 and "dosbox is not installed" in result.stderr
            print(("ok" if ok else "FAIL") + f" accepted {arguments!r}" +
                  ("" if ok else f": status {result.returncode}, said {result.stderr.strip()!r}"))
            failures += not ok
    print(f"{failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
