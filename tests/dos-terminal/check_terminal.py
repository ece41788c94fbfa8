#!/usr/bin/env python3
"""Runs ZELKDEMO.COM and MODEMQRY.COM in DOSBox against the bundled modem (zelk-modem) on COM1 and checks
their transcripts byte for byte (as DOS writes them, CR LF line ends), their exit statuses, the bytes the
modem received (from its log), the machine state before and after (DRVTEST STATE) and, in the session, the
quiet period that ends each answer, in DOSBox's emulated time.

  session  a rejected command line, a scripted session, a session whose input ends without "$$$", and
           the example program, in one DOSBox run
  breaks   Ctrl-Break (raised by DTSHIM's timer hook) and Ctrl-C (typed through DTSHIM into the console),
           in one DOSBox run
  hostile  numbers too large for a long on the command line, a NUL in a console line and a full line
           ending in CR LF, in one DOSBox run

The modem is reached through tests/dos/peer.py's relay, which says hello when DOSBox connects (DTSHIM
CONNECT waits for it) and times every byte on the host's clock. In the session DTSHIM STREAM sends a clock
on COM2 to a second peer; its bytes map the relay's times onto emulated time, so that a busy host, whose
clock runs ahead of DOSBox's whenever DOSBox is not scheduled, does not stretch the periods measured (with
four busy processes per core they measured up to 3294 ms on the host's clock, 2038 to 2061 ms in emulated
time; 2049 to 2058 ms without that load).

usage: check_terminal.py session|breaks|hostile --peer PEER.PY --modem ZELK-MODEM
           --zelkdemo ZELKDEMO.COM --modemqry MODEMQRY.COM --drvtest DRVTEST.COM --dtshim DTSHIM.COM
           --work DIR
"""

import argparse
import bisect
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "dosbox"))
import doscheck  # noqa: E402
from doscheck import PORT, dos_text  # noqa: E402

# The terminal's console texts.
BANNER = ("\n ZELKDEMO - Demo program for ZELK.LIB\n A line terminal for a device on COM1 or COM2."
          "\n\n Type $$$ at prompt or press Ctrl-Break to exit.\n")
USAGE = ("\nUsage: [zelkdemo [port [baud [databits [parity [stopbits]]]]]]"
         "\n\n      port = COM1 | COM2\n      baud = 2400 | 1200 | 300\n  databits =    8 |    7\n"
         "    parity = NONE | EVEN | ODD\n  stopbits =    1 |    2"
         "\n\n  Example (defaults):   zelkdemo COM1 1200 8 N 1\n")
PROMPT = "\n  To port>>"

# The modem's answers: the echo of the line, then each result framed in CR LF.
IDENTIFICATION = "ZELK BENCH MODEM ZB-24 V1.0"


def modem_answer(line, *results):
    return line + "\r" + "".join(f"\r\n{result}\r\n" for result in results)


def session_text(*answers):
    """What the terminal prints for a session whose lines got these answers; it ends at a prompt."""
    return BANNER + PROMPT + "".join("\nFrom port<<" + answer + PROMPT for answer in answers)


# A 0x03 in a redirected file is a byte of the line, not a Ctrl-C.
SESSION_LINES = ["AT", "ATI", "ATS0?", "BOGUS", "AT\x03"]
SESSION_ANSWERS = [modem_answer("AT", "OK"), modem_answer("ATI", IDENTIFICATION, "OK"),
                   modem_answer("ATS0?", "000", "OK"), modem_answer("BOGUS"), modem_answer("AT\x03", "ERROR")]
QUIET_MS = (2000.0, 2100.0)

MODEMQRY_TEXT = f"modem: ATI\nmodem: {IDENTIFICATION}\nmodem: OK\n"


class Run:
    """One DOSBox run of a batch file of program runs, each with its own output file and exit status."""

    def __init__(self, options, name):
        self.options = options
        self.work = os.path.join(options.work, name)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        for program in ("zelkdemo", "modemqry", "drvtest", "dtshim"):
            path = getattr(options, program)
            shutil.copy(path, os.path.join(self.work, os.path.basename(path).upper()))
        self.lines = ["@echo off"]
        self.clock = None

    def write(self, name, data):
        with open(os.path.join(self.work, name), "wb") as f:
            f.write(data)

    def read(self, name):
        return doscheck.read_file(os.path.join(self.work, name))

    def command(self, line):
        self.lines.append(line)

    def program(self, line, name):
        """line runs with standard output in NAME.OUT; its exit status goes to NAME.ST."""
        self.lines.append(f"{line} >{name}.OUT")
        self.lines += doscheck.status_lines(f"{name}.ST")

    def status(self, name):
        return doscheck.read_status(self.read(name + ".ST"))

    def start(self, clock=False):
        """Runs the batch file; with clock, DTSHIM STREAM's bytes on COM2 go to a peer of their own."""
        doscheck.write_batch(os.path.join(self.work, "RUN.BAT"), self.lines)
        log = os.path.join(self.work, "relay.log")
        serial = {"serial1": [sys.executable, self.options.peer, "relay", "--port", PORT, "--log", log, "--hello",
                              "--", self.options.modem, "--port", "0", "--log", os.path.join(self.work, "modem.log"),
                              "--accept-timeout", "30"]}
        if clock:
            serial["serial2"] = [sys.executable, self.options.peer, "sink", "--port", PORT,
                                 "--log", os.path.join(self.work, "clock.log")]
        status = doscheck.run_dosbox(self.work, ["CALL", "RUN.BAT"], serial=serial,
                                     stdout=os.path.join(self.work, "shell.txt"))
        self.log = doscheck.read_byte_log(log)
        if clock:
            self.clock = EmulatedClock(doscheck.read_byte_log(os.path.join(self.work, "clock.log")))
        return status

    def received(self):
        """What the modem received, from its own log."""
        return bytes(value for _, direction, value in doscheck.read_byte_log(os.path.join(self.work, "modem.log"))
                     if direction == "rx")


class EmulatedClock:
    """DOSBox's emulated time at a time of the host's clock, from DTSHIM STREAM's bytes as the COM2 peer
    timed them: a byte with bit 7 set starts each timer tick (its low 7 bits are the tick's), the bytes
    between two of them share the tick evenly. A host time maps onto the first byte timed at or after it:
    one DOSBox sends in the same emulated millisecond for an event of its own, one it sends after it picks
    up a byte sent to it."""

    TICK_MS = 65536 / 1193182 * 1000

    def __init__(self, entries):
        self.times, self.emulated = [], []
        marks = [(i, value) for i, (_, _, value) in enumerate(entries) if value & 0x80]
        tick = 0
        for (first, value), (following, next_value) in zip(marks, marks[1:]):
            for i in range(first, following):
                self.times.append(entries[i][0])
                self.emulated.append((tick + (i - first) / (following - first)) * self.TICK_MS)
            tick += (next_value - value) & 0x7F

    def at(self, host_ms):
        """Emulated milliseconds, or None when host_ms is outside the stretch of time the bytes cover."""
        i = bisect.bisect_left(self.times, host_ms)
        return self.emulated[i] if 0 < i < len(self.times) else None


class Checks(doscheck.Checks):
    def transcript(self, run, name, expected_text, description):
        got = run.read(name + ".OUT")
        expected = dos_text(expected_text)
        self.check(got == expected, f"{description}: transcript",
                   f"\n  expected {expected!r}\n  got      {got!r}")

    def exit_status(self, run, name, expected, description):
        status = run.status(name)
        self.check(status == expected, f"{description}: exit status {expected}", f"got {status}")

    def machine_restored(self, run, before, after, description):
        a, b = run.read(before), run.read(after)
        self.check(bool(a and a.strip()) and a == b, f"{description}: machine state as before",
                   f"\n  before {a!r}\n  after  {b!r}")


# DOSBox hands its UART the bytes that reached it together one every 0.9 character times: 7.5 ms at the
# session's 1200 baud, 8N1 (a DOS program timing its own input in DOSBox agreed within 2 ms). The relay's
# bytes come in bursts when a busy host runs it late, so the last byte of an answer can reach the UART some
# way after DOSBox took it from the socket.
UART_SPACING_MS = 0.9 * 10 / 1200 * 1000


def quiet_periods(log, lines, clock):
    """For each line after the first: emulated milliseconds from the UART's receiving the last byte before
    the line's first byte in, to that first byte (None where the clock does not reach). The log's received
    bytes start with the lines, each with its CR."""
    firsts, position = set(), 0
    for line in lines:
        firsts.add(position)
        position += len(line) + 1
    periods, at_uart, received = [], None, 0
    for ms, direction, _ in log:
        if direction == "tx":
            taken = clock.at(ms)
            at_uart = None if taken is None else taken if at_uart is None else max(taken, at_uart + UART_SPACING_MS)
            continue
        if received in firsts and received != 0 and at_uart is not None:
            sent = clock.at(ms)
            periods.append(None if sent is None else sent - at_uart)
        received += 1
    return periods


def check_session(options, checks):
    run = Run(options, "session")
    run.write("SESSION.IN", "".join(line + "\r\n" for line in SESSION_LINES + ["$$$"]).encode("latin-1"))
    run.write("EOF.IN", b"ATZ\r\n")
    run.command("DTSHIM STREAM")
    run.program("DTSHIM CONNECT", "CONNECT")
    run.command("DRVTEST STATE >BEFORE.TXT")
    run.program("ZELKDEMO COM1 600", "REJECT")
    run.program("ZELKDEMO", "NOARGS")
    run.program("ZELKDEMO COM1 1200 8 N 1 <SESSION.IN", "SESSION")
    run.program("ZELKDEMO COM1 <EOF.IN", "EOF")
    run.program("MODEMQRY", "MODEMQRY")
    run.command("DRVTEST STATE >AFTER.TXT")
    status = run.start(clock=True)
    checks.check(status == 0, "the DOSBox run ends with status 0", f"got {status}")
    checks.exit_status(run, "CONNECT", 0, "the relay's hello")

    checks.transcript(run, "REJECT", BANNER + "\n Baud incorrect!\n" + USAGE, "COM1 600")
    checks.exit_status(run, "REJECT", 2, "COM1 600")
    checks.exit_status(run, "NOARGS", 2, "no arguments")
    checks.transcript(run, "SESSION", session_text(*SESSION_ANSWERS), "scripted session")
    checks.exit_status(run, "SESSION", 0, "scripted session")
    checks.transcript(run, "EOF", session_text(modem_answer("ATZ", "OK")), "input ending without $$$")
    checks.exit_status(run, "EOF", 0, "input ending without $$$")
    checks.transcript(run, "MODEMQRY", MODEMQRY_TEXT, "example program")
    checks.exit_status(run, "MODEMQRY", 0, "example program")

    # In order: nothing from the rejected command line, each session line with its CR and no more.
    expected = "".join(line + "\r" for line in SESSION_LINES) + "ATZ\r" + "ATI\r"
    got = run.received()
    checks.check(got == expected.encode("latin-1"), "the modem received each line once, nothing else",
                 f"\n  expected {expected.encode('latin-1')!r}\n  got      {got!r}")

    periods = quiet_periods(run.log, SESSION_LINES, run.clock)
    shown = ["-" if p is None else "%.1f" % p for p in periods]
    checks.check(len(periods) == len(SESSION_LINES) - 1 and
                 all(p is not None and QUIET_MS[0] <= p <= QUIET_MS[1] for p in periods),
                 f"quiet period before each next line within {QUIET_MS[0]:g} to {QUIET_MS[1]:g} ms of emulated time",
                 f"measured {shown}")
    print("quiet periods (emulated ms): " + " ".join(shown))
    checks.machine_restored(run, "BEFORE.TXT", "AFTER.TXT", "after the four runs")


def check_breaks(options, checks):
    run = Run(options, "breaks")
    # The break comes about a second after the program starts: while the answer to AT is collected. It is
    # acted on before a byte of ATI goes out.
    run.write("BREAK.IN", b"AT\r\nATI\r\n$$$\r\n")
    run.program("DTSHIM CONNECT", "CONNECT")
    run.command("DRVTEST STATE >BEFORE.TXT")
    run.command("DTSHIM BREAK 18")
    run.program("ZELKDEMO COM1 <BREAK.IN", "BREAK")
    run.command("DRVTEST STATE >BREAK.TXT")
    # Ctrl-C typed after the first line, before ATI: counted when the console hands it over, acted on by
    # the sending of ATI, so ATI is never sent. Standard input is the console itself.
    run.command("DTSHIM KEYS AT^M^CATI^M")
    run.program("ZELKDEMO COM1 <CON", "CTRLC")
    run.command("DRVTEST STATE >CTRLC.TXT")
    status = run.start()
    checks.check(status == 0, "the DOSBox run ends with status 0", f"got {status}")
    checks.exit_status(run, "CONNECT", 0, "the relay's hello")

    ended_after_at = session_text(modem_answer("AT", "OK"))
    checks.transcript(run, "BREAK", ended_after_at, "Ctrl-Break during an answer")
    checks.exit_status(run, "BREAK", 0, "Ctrl-Break during an answer")
    checks.machine_restored(run, "BEFORE.TXT", "BREAK.TXT", "after Ctrl-Break")
    checks.transcript(run, "CTRLC", ended_after_at, "Ctrl-C at the console")
    checks.exit_status(run, "CTRLC", 0, "Ctrl-C at the console")
    checks.machine_restored(run, "BEFORE.TXT", "CTRLC.TXT", "after Ctrl-C")
    got = run.received()
    checks.check(got == b"AT\rAT\r", "the modem received only the line before each break",
                 f"got {got!r}")


# Numbers that a 32-bit long would wrap round to a setting (2^32 + 1200, -(2^32 - 1200), 2^32 + 8,
# 2^32 + 1): each must be rejected with the message the host gives.
WRAPPING_ARGUMENTS = [("COM1 4294968496", "Baud"), ("COM1 -4294966096", "Baud"), ("1 1200 4294967304", "Data bits"),
                      ("1 1200 8 N 4294967297", "Stop bits")]

# A NUL is a byte of its line, so the LF after it still ends the line and "$$$" still ends the program;
# 253 characters and CR LF are a full line of 254 with no CR of its own.
HOSTILE_LINES = b"AB\0\r\n" + b"X" * 253 + b"\r\n$$$\r\nQQ\r\n"
HOSTILE_SENT = b"AB\0\r" + b"X" * 253 + b"\r"


def check_hostile_input(options, checks):
    run = Run(options, "hostile")
    run.write("HOSTILE.IN", HOSTILE_LINES)
    run.write("DOLLARS.IN", b"$$$\r\n")  # ends at once a run that took a wrapped number
    run.program("DTSHIM CONNECT", "CONNECT")
    for n, (arguments, _) in enumerate(WRAPPING_ARGUMENTS):
        run.program(f"ZELKDEMO {arguments} <DOLLARS.IN", f"WRAP{n}")
    run.program("ZELKDEMO COM1 <HOSTILE.IN", "HOSTILE")
    status = run.start()
    checks.check(status == 0, "the DOSBox run ends with status 0", f"got {status}")
    checks.exit_status(run, "CONNECT", 0, "the relay's hello")

    for n, (arguments, setting) in enumerate(WRAPPING_ARGUMENTS):
        checks.transcript(run, f"WRAP{n}", BANNER + f"\n {setting} incorrect!\n" + USAGE, arguments)
        checks.exit_status(run, f"WRAP{n}", 2, arguments)
    answers = [HOSTILE_SENT[:4].decode("latin-1"), HOSTILE_SENT[4:].decode("latin-1")]
    checks.transcript(run, "HOSTILE", session_text(*answers), "a NUL and a full CR LF line")
    checks.exit_status(run, "HOSTILE", 0, "a NUL and a full CR LF line")
    got = run.received()
    checks.check(got == HOSTILE_SENT, "the modem received the two lines whole, nothing after $$$",
                 f"\n  expected {HOSTILE_SENT!r}\n  got      {got!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("run", choices=["session", "breaks", "hostile"])
    for name in ("--peer", "--modem", "--zelkdemo", "--modemqry", "--drvtest", "--dtshim", "--work"):
        parser.add_argument(name, required=True)
    options = parser.parse_args()
    checks = Checks()
    {"session": check_session, "breaks": check_breaks, "hostile": check_hostile_input}[options.run](options, checks)
    return checks.status()


if __name__ == "__main__":
    sys.exit(main())
