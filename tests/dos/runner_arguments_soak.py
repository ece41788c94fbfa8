#!/usr/bin/env python3
"""The DOSBox runner's arguments, randomised: command lines built from the runner's options with values
good, bad and strange, and DOS words of any characters. Whatever they are, the runner either refuses them
with its own message (status 125, "dosbox-run: ...") or accepts them, never fails otherwise (no other
exception), and what it accepts it can carry: every DOS word fits the batch file as one argument, the
command tail fits DOS's 126 bytes, ports are auto, disabled or 1 to 65535, the time limit is a finite
number of seconds above 0, and the batch file written for the command has the command as one line.
The runner's checks run in this process (its module loaded from tools/dosbox/dosbox-run); no DOSBox runs
and no process starts.

    runner_arguments_soak.py [--cases N | --seconds S] [--seed SEED]   (default 2000 cases, seed 1)
"""
import argparse
import contextlib
import importlib.machinery
import importlib.util
import io
import math
import os
import random
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "..", "..", "tools", "dosbox", "dosbox-run")


def load_runner():
    sys.path.insert(0, os.path.dirname(RUNNER))
    loader = importlib.machinery.SourceFileLoader("dosbox_run", RUNNER)
    described = importlib.util.spec_from_loader("dosbox_run", loader)
    module = importlib.util.module_from_spec(described)
    loader.exec_module(module)
    return module


ODD = ["", " ", "\t", "\n", "\r", "\x00", "\x1a", "\x7f", "\u00e9", "\u2028", "\ud7ff", '"', "'", "%", "&", "<",
       ">", "|", ",", ";", "=", "{", "}", "{}", "{{", "}}", "{serial1}", "{serial2}", "{0}", "\\", "/", ":", "..",
       "*", "?", "^"]
NUMBERS = ["0", "1", "-1", "65535", "65536", "99999999999999999999", "0x10", "1e3", "1e309", "inf", "-inf", "nan",
           "0.000001", "-0", "+5", " 5", "5 ", "\u0665", "auto", "disabled", "Auto", "DISABLED"]


def word(rng):
    if rng.random() < 0.7:
        return rng.choice(["X.COM", "X", "X.BAT", "Y", "CALL", "DIR", "/W", "COM1", "1200", "NOSUCH.COM"])
    n = rng.choice([0, 1, 2, 5, 20, 60, 130])
    return "".join(rng.choice(ODD) if rng.random() < 0.05 else chr(rng.randint(33, 126)) for _ in range(n))


# Values each option takes, for the lines that are meant to get through.
GOOD = {"--stdin": ["in.txt"], "--stdout": ["out/out.txt", "o.txt"], "--serial1": ["auto", "disabled", "5000"],
        "--serial2": ["auto", "disabled", "65535"], "--transparent": ["0", "1"],
        "--peer": ["peer {serial1}", "peer --x {{y}}", "peer"], "--timeout": ["0.5", "60", "1e3"],
        "--cycles": ["auto", "3000"], "--keep": ["kept"], "--mount": ["c"]}


def value(rng, option):
    if rng.random() < 0.7:
        return rng.choice(GOOD[option])
    r = rng.random()
    if r < 0.4:
        return rng.choice(NUMBERS)
    if r < 0.6:
        return rng.choice(["peer {serial1}", "peer --port {serial1} {serial2}", "peer 'open", " ", "peer {{x}}",
                           "in.txt", "out/out.txt", "missing/out.txt", "c"])
    return word(rng)


OPTIONS = ["--stdin", "--stdout", "--serial1", "--serial2", "--transparent", "--peer", "--timeout", "--cycles",
           "--keep", "--mount"]


def command_line(rng):
    argv = ["--mount", rng.choice(["c"] * 8 + ["missing", "c\"q", "in.txt"])]
    for _ in range(rng.randint(0, 5)):
        r = rng.random()
        if r < 0.05:
            argv.append("--window")
        elif r < 0.08:
            argv.append(rng.choice(["--help", "--bogus", "-x", "--"]))
        else:
            option = rng.choice(OPTIONS)
            argv += [option, value(rng, option)]
    if rng.random() < 0.9:
        argv.append("--")
    argv += [word(rng) for _ in range(rng.randint(0 if rng.random() < 0.05 else 1, 6))]
    return argv


def check(runner, argv, work):
    """(accepted, None) when the runner behaved, else (accepted, what went wrong)."""
    err = io.StringIO()
    try:
        with contextlib.redirect_stderr(err), contextlib.redirect_stdout(io.StringIO()):
            options = runner.parse_arguments(argv)
            runner.check_options(options)
    except SystemExit as e:
        if e.code == 0:
            return False, None  # --help
        if e.code != runner.RUNNER_FAILED or "dosbox-run: " not in err.getvalue():
            return False, f"argparse ended with {e.code!r}: {err.getvalue()!r}"
        return False, None
    except runner.RunnerError as e:
        return False, None if e.status == runner.RUNNER_FAILED and str(e) else f"a refusal without a message: {e!r}"
    except Exception as e:  # noqa: BLE001 - any other failure is the finding
        return False, f"{type(e).__name__}: {e}"
    return True, accepted_problem(runner, options, work)


def accepted_problem(runner, options, work):
    """What the runner accepted, it can carry: None, or what it cannot."""
    for w in options.command:
        if runner.dos_word_problem(w) is not None:
            return f"accepted the DOS word {w!r}"
    tail = len(" " + " ".join(options.command[1:])) if len(options.command) > 1 else 0
    if tail > runner.COMMAND_TAIL_BYTES:
        return f"accepted a command tail of {tail} bytes"
    for port in (options.serial1, options.serial2):
        if not (port is None or port == "auto" or (isinstance(port, int) and 1 <= port <= 65535)):
            return f"accepted the port {port!r}"
    if options.timeout is not None and not (math.isfinite(options.timeout) and options.timeout > 0):
        return f"accepted the time limit {options.timeout!r}"
    batch = os.path.join(work, "RUN.BAT")
    runner.write_batch(batch, options.command, options.window)
    with open(batch, newline="") as f:
        lines = f.read().split("\r\n")
    if lines[2].split(" <D:")[0] != " ".join(options.command):
        return f"the batch file does not carry the command as one line: {lines[2]!r}"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", type=int, default=2000)
    parser.add_argument("--seconds", type=float)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    runner = load_runner()
    rng = random.Random(args.seed)
    failures = 0
    cases = 0
    accepted = 0
    started = time.monotonic()
    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        for folder in ("c", "out"):
            os.makedirs(folder)
        for name in ("c/X.COM", "c/X.BAT", "c/Y.BAT", "in.txt"):
            open(name, "w").close()
        # No display: --window is refused for want of one, never opened.
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            os.environ.pop(name, None)
        while (cases < args.cases) if args.seconds is None else (time.monotonic() - started < args.seconds):
            argv = command_line(rng)
            ok, problem = check(runner, argv, work)
            cases += 1
            accepted += ok
            if problem:
                failures += 1
                print(f"FAIL {argv!r}: {problem}")
    print(f"{cases} command lines from seed {args.seed} ({accepted} accepted): {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
