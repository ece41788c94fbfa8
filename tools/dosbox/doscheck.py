"""What the DOSBox runner, the DOS checks and their peers share: the batch lines that record an exit
status, DOS text, the runner's command line with its peers, the peers' one connection, the byte logs the
peers write, and the checks' report."""

import os
import shlex
import signal
import socket
import subprocess
import sys

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dosbox-run")

# Stands in a peer's argv for the TCP port the runner reserved for it.
PORT = object()


def status_lines(status_file):
    """Batch lines that leave the exit status of the command before them in STATUS_FILE. "if errorlevel N"
    holds for every N up to the status, so the largest number written is the status; ">>" throughout, since
    ">" would truncate the file even when the condition is false."""
    return [f"if errorlevel {n} echo {n} >>{status_file}" for n in range(256)]


def read_status(data):
    """The exit status that status_lines left in a file's contents (bytes, or None for no file), or None."""
    values = [int(value) for value in data.split()] if data else []
    return max(values) if values else None


def dos_text(text):
    """Text as a DOS program writes it: every "\\n" as CR LF."""
    return text.replace("\n", "\r\n").encode("latin-1")


def host_text(data):
    return data.decode("latin-1").replace("\r\n", "\n")


def write_batch(path, lines):
    with open(path, "wb") as f:
        f.write(("\r\n".join(lines) + "\r\n").encode("latin-1"))


def read_file(path):
    """A file's bytes, or None when it does not exist."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def peer_command(name, argv):
    """A --peer value for the runner: argv with PORT for the port of serial port NAME. Braces elsewhere are
    doubled, since the runner fills the placeholders in as str.format does."""
    words = [f"{{{name}}}" if word is PORT else str(word).replace("{", "{{").replace("}", "}}") for word in argv]
    return shlex.join(words)


def runner_argv(mount, command, serial=None, stdin=None, stdout=None, timeout=120, keep=None, transparent=None,
                cycles=None, runner=RUNNER):
    """The runner's command line for one DOS command. serial maps "serial1" and "serial2" to the argv of
    the peer on that port (see peer_command), or to None for a port with no UART."""
    argv = [sys.executable, runner, "--mount", mount, "--timeout", str(timeout)]
    for name, peer in (serial or {}).items():
        argv += [f"--{name}", "disabled"] if peer is None else [f"--{name}", "auto", "--peer", peer_command(name, peer)]
    for option, value in (("--stdin", stdin), ("--stdout", stdout), ("--keep", keep), ("--transparent", transparent),
                          ("--cycles", cycles)):
        if value is not None:
            argv += [option, value]
    return argv + ["--"] + command


def run_dosbox(mount, command, **options):
    """Runs one DOS command through the runner (options as for runner_argv); returns its exit status."""
    return subprocess.run(runner_argv(mount, command, **options)).returncode


def peer_options(parser, argv=None):
    """A peer's options: --port, the port the runner reserved for it, and --log FILE, with the ones of its
    own already in PARSER. From then on SIGTERM, the runner ending the run, ends the peer."""
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--log", required=True)
    options = parser.parse_args(argv)
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    return options


def accept_connection(port, seconds):
    """The one connection DOSBox's nullmodem makes to a peer on 127.0.0.1:PORT, Nagle's delay off;
    socket.timeout when none comes within SECONDS. The runner holds the port bound until the peer
    listens on it, hence SO_REUSEADDR."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(1)
        listener.settimeout(seconds)
        connection, _ = listener.accept()
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return connection


def read_byte_log(path):
    """A byte log of the peers (and of zelk-modem): one "<milliseconds> <rx|tx> <hex byte>" line per byte,
    rx for a byte from DOSBox. Returns (milliseconds, direction, value) tuples; none for no file."""
    entries = []
    data = read_file(path)
    for line in (data or b"").decode("ascii").splitlines():
        ms, direction, value = line.split()
        entries.append((float(ms), direction, int(value, 16)))
    return entries


class Checks:
    """Prints "ok NAME" or "FAIL NAME: detail" for each check and counts the failures."""

    def __init__(self):
        self.failures = 0

    def check(self, ok, name, detail=""):
        print(("ok " if ok else "FAIL ") + name + ("" if ok or not detail else ": " + detail), flush=True)
        if not ok:
            self.failures += 1
        return ok

    def status(self):
        print(f"{self.failures} failed")
        return 1 if self.failures else 0
