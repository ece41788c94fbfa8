#!/usr/bin/python3
"""Counts the x86 instructions the shipped ZXFER.COM executes per byte of a ZMODEM transfer, each way:
sending (file read, CRC-32, escaping, handing bytes to the transmit ring) and receiving (taking bytes from
the receive ring, unescaping, CRC-32, file write).

usage: zxfer_count.py --com ZXFER.COM --elf zxfer.elf [--markdown FILE] [--json FILE]

The program runs whole in the CPU emulator of isr_count.py (its 16550A on COM1, 8259, DOS memory and
vectors), from its start-up code to its exit, with a DOS file system in memory, the 8254's channel 0
and the BIOS tick count driven by the instructions executed, and a scripted ZMODEM peer at the other end
of the line. The clock runs at about 3 million instructions a second (a 386 in DOSBox at its default
cycles). The transmitter takes 16 bytes an interrupt and shifts them out at 115200 baud by that clock;
the line towards the program is as fast as the program: whenever it waits (platform::waitMilliseconds),
the peer's next bytes are handed over at the FIFO's trigger level, up to 1 KiB at a time. Interrupts are delivered by hand between slices of the foreground, as the CPU would.

Three counts are kept apart: the foreground (the transfer's own work), the interrupt service (from its
entry to its IRET), and the waits (inside waitMilliseconds, not counted). Each direction runs with two
file sizes; the cost per byte is the difference of the counts over the difference of the sizes, so the
session's fixed cost (its start, the file's offer, the end) drops out. In the foreground each repetition
of a repeated string instruction counts (a REP MOVSB of 1 KiB is 1024), as the CPU spends time on each;
the interrupt service's count is isr_count.py's, a repeated string instruction counting once. A run checks that the transfer succeeded (exit status 0) and, receiving,
that the file written is the one sent. With ZXFER_COUNT_DEBUG set, the headers the peer sees are printed.

service_counts (bench.py's) counts isr_count.py's FIFO cases on ZXFER.COM, which links the FIFO code:
ZXFER is stopped where it first waits with its port open, and the interrupts are delivered by hand.
"""

import argparse
import binascii
import json
import os
import random
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isr_count  # noqa: E402
from isr_count import (CountError, Machine, PROGRAM_SEGMENT, IRQ4_VECTOR, INTERRUPT_FLAG, CARRY_FLAG,  # noqa: E402
                       read_symbols, check_match)
from unicorn import UcError  # noqa: E402
from unicorn.x86_const import (UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CX, UC_X86_REG_DX,  # noqa: E402
                               UC_X86_REG_DS, UC_X86_REG_CS, UC_X86_REG_IP, UC_X86_REG_SS, UC_X86_REG_SP,
                               UC_X86_REG_EFLAGS)

SLICE = 400                 # foreground instructions between looks at the line
CLOCKS_PER_INSTRUCTION = 0.4  # the 8254's 1.193 MHz against about 3 million instructions a second
CLOCKS_PER_WAIT_INSTRUCTION = 4.0
CLOCKS_PER_LINE_BYTE = 1193182 / 11520   # 115200 baud, 10 bits a byte
FEED_TRIGGER = 8
FEED_LIMIT = 1024
RUN_LIMIT = 400_000_000     # instructions of every kind: a run that goes past it has hung
SIZES = (4096, 20480)

ZPAD, ZDLE = 0x2A, 0x18
ZRQINIT, ZRINIT, ZFILE, ZFIN, ZRPOS, ZDATA, ZEOF = 0, 1, 4, 8, 9, 10, 11
ZCRCE, ZCRCG, ZCRCW = 0x68, 0x69, 0x6B
ESCAPED = {0x18, 0x10, 0x11, 0x13, 0x98, 0x90, 0x91, 0x93}


# ---- the peer's frames ------------------------------------------------------------------------------------

def hex_header(kind, value):
    data = bytes([kind]) + value.to_bytes(4, "little")
    crc = binascii.crc_hqx(data, 0)
    text = (data + crc.to_bytes(2, "big")).hex().encode()
    tail = b"\r\x8a" + (b"" if kind == ZFIN else b"\x11")
    return b"**\x18B" + text + tail


def escape(data):
    out = bytearray()
    for b in data:
        if b in ESCAPED:
            out += bytes([ZDLE, b ^ 0x40])
        else:
            out.append(b)
    return bytes(out)


def bin32_header(kind, value):
    data = bytes([kind]) + value.to_bytes(4, "little")
    return b"*\x18C" + escape(data + zlib.crc32(data).to_bytes(4, "little"))


def subpacket(data, end):
    return escape(data) + bytes([ZDLE, end]) + escape(zlib.crc32(data + bytes([end])).to_bytes(4, "little"))


class HeaderScanner:
    """Finds the types of the headers in what the program sent, hex and binary alike."""

    def __init__(self):
        self.buffer = bytearray()

    def feed(self, data):
        self.buffer += data
        found = []
        while True:
            hexAt = self.buffer.find(b"*\x18B")
            binAt = min((i for i in (self.buffer.find(b"*\x18A"), self.buffer.find(b"*\x18C")) if i >= 0),
                        default=-1)
            starts = [i for i in (hexAt, binAt) if i >= 0]
            if not starts:
                del self.buffer[:max(0, len(self.buffer) - 3)]
                return found
            at = min(starts)
            if at == hexAt:
                if len(self.buffer) < at + 17:
                    return found
                digits = bytes(self.buffer[at + 3:at + 17])
                try:
                    raw = bytes.fromhex(digits.decode())
                except ValueError:
                    del self.buffer[:at + 3]
                    continue
                found.append((raw[0], int.from_bytes(raw[1:5], "little")))
                del self.buffer[:at + 17]
            else:
                raw, i = bytearray(), at + 3
                while len(raw) < 5 and i < len(self.buffer):
                    if self.buffer[i] == ZDLE:
                        if i + 1 >= len(self.buffer):
                            break
                        raw.append(self.buffer[i + 1] ^ 0x40)
                        i += 2
                    else:
                        raw.append(self.buffer[i])
                        i += 1
                if len(raw) < 5:
                    return found
                found.append((raw[0], int.from_bytes(raw[1:5], "little")))
                del self.buffer[:i]


class ReceivingPeer:
    """The other end of ZXFER's sending: a receiver that takes everything at once."""

    def __init__(self, size):
        self.size = size
        self.eofAt = None

    def answer(self, kind, value):
        if kind == ZRQINIT:
            return hex_header(ZRINIT, 0x23 << 24)        # full duplex, overlapped I/O, CRC-32
        if kind == ZFILE:
            return hex_header(ZRPOS, 0)
        if kind == ZEOF:
            self.eofAt = value
            return hex_header(ZRINIT, 0x23 << 24)
        if kind == ZFIN:
            return hex_header(ZFIN, 0) + b"OO"
        return b""


class SendingPeer:
    """The other end of ZXFER's receiving: a sender of one file, in subpackets of `piece` bytes."""

    def __init__(self, name, data, piece=1024):
        self.name = name
        self.data = data
        self.piece = piece
        self.offered = False
        self.finished = False

    def answer(self, kind, value):
        if kind == ZRINIT and not self.offered:
            self.offered = True
            info = self.name.encode() + b"\0" + f"{len(self.data)} 0 100644 0 1 {len(self.data)}".encode() + b"\0"
            return bin32_header(ZFILE, 1 << 24) + subpacket(info, ZCRCW)
        if kind == ZRINIT and self.offered and not self.finished:
            self.finished = True
            return hex_header(ZFIN, 0)
        if kind == ZRPOS:
            out = bytearray(bin32_header(ZDATA, value))
            for at in range(value, len(self.data), self.piece):
                piece = self.data[at:at + self.piece]
                out += subpacket(piece, ZCRCE if at + self.piece >= len(self.data) else ZCRCG)
            out += bin32_header(ZEOF, len(self.data))
            return bytes(out)
        if kind == ZFIN:
            return b"OO"
        return b""


# ---- the machine --------------------------------------------------------------------------------------

class Program(Machine):
    """ZXFER in the emulator with its files, its clock and its peer."""

    def __init__(self, com, symbols, tail, files, peer):
        super().__init__(com, symbols, {}, [])
        psp = self.linear(PROGRAM_SEGMENT, 0)
        tail = b" " + tail.encode()
        self.uc.mem_write(psp + 0x80, bytes([len(tail)]) + tail + b"\r")
        self.uc.reg_write(UC_X86_REG_IP, 0x100)
        self.files = {name.upper(): bytearray(data) for name, data in files.items()}
        self.handles = {}
        self.nextHandle = 5
        self.peer = peer
        self.scanner = HeaderScanner()
        self.sentSeen = 0
        self.toProgram = bytearray()
        self.clocks = 0.0
        self.txFreeAt = 0.0
        self.pitReads = []
        self.waitEntry = self.symbol(next(n for n in symbols if n.startswith("_ZN8platform16waitMilliseconds")))
        self.waitReturn = None
        self.foreground = 0
        self.serviceCount = 0
        self.waiting = 0
        self.executed = 0
        self.status = None

    # --- time ---

    def pitCountNow(self):
        clocks = int(self.clocks) % 65536
        first = clocks < 32768
        count = (65536 - 2 * (clocks if first else clocks - 32768)) & 0xFFFF
        return count, 0x36 | (0x80 if first else 0)

    def writeTicks(self):
        self.uc.mem_write(0x46C, (int(self.clocks) // 65536).to_bytes(4, "little"))

    def onIn(self, uc, port, size, data):
        if port == 0x40:
            return self.pitReads.pop(0) if self.pitReads else 0
        return super().onIn(uc, port, size, data)

    def onOut(self, uc, port, size, value, data):
        if port == 0x43:
            count, status = self.pitCountNow()
            self.writeTicks()
            if value == 0x00:
                self.pitReads = [count & 0xFF, count >> 8]
            elif value == 0xE2:
                self.pitReads = [status]
            elif value == 0xC2:
                self.pitReads = [status, count & 0xFF, count >> 8]
            return
        super().onOut(uc, port, size, value, data)

    # --- counting ---

    def onInstruction(self, uc, address, size, data):
        self.executed += 1
        if self.counting:
            self.clocks += CLOCKS_PER_INSTRUCTION
            super().onInstruction(uc, address, size, data)
            return
        if self.waitReturn is None and address == self.waitEntry:
            ss, sp = self.uc.reg_read(UC_X86_REG_SS), self.uc.reg_read(UC_X86_REG_SP)
            self.waitReturn = self.linear(self.uc.reg_read(UC_X86_REG_CS), self.word(self.linear(ss, sp)))
        elif self.waitReturn == address:
            self.waitReturn = None
        if self.waitReturn is not None:
            self.waiting += 1
            self.clocks += CLOCKS_PER_WAIT_INSTRUCTION
        else:
            self.clocks += CLOCKS_PER_INSTRUCTION
            self.foreground += 1

    # --- DOS files ---

    def name(self):
        address = self.linear(self.uc.reg_read(UC_X86_REG_DS), self.uc.reg_read(UC_X86_REG_DX))
        raw = bytes(self.uc.mem_read(address, 128))
        return raw[:raw.index(0)].decode().upper()

    def onInterrupt(self, uc, number, data):
        if number == 0x20:
            self.status = self.status if self.status is not None else 0
            self.stop("the program returned to DOS")
            return
        if number != 0x21:
            return super().onInterrupt(uc, number, data)
        ax = self.uc.reg_read(UC_X86_REG_AX)
        ah, al = ax >> 8, ax & 0xFF
        bx = self.uc.reg_read(UC_X86_REG_BX)
        error = None
        if ah in (0x3C, 0x3D):
            name = self.name()
            if ah == 0x3C:
                self.files[name] = bytearray()
            if name not in self.files:
                error = 2
            else:
                self.handles[self.nextHandle] = [name, 0]
                self.uc.reg_write(UC_X86_REG_AX, self.nextHandle)
                self.nextHandle += 1
        elif ah == 0x3E:
            if self.handles.pop(bx, None) is None:
                error = 6
        elif ah == 0x3F and bx in self.handles:
            name, at = self.handles[bx]
            count = self.uc.reg_read(UC_X86_REG_CX)
            piece = bytes(self.files[name][at:at + count])
            self.uc.mem_write(self.linear(self.uc.reg_read(UC_X86_REG_DS), self.uc.reg_read(UC_X86_REG_DX)), piece)
            self.handles[bx][1] = at + len(piece)
            self.uc.reg_write(UC_X86_REG_AX, len(piece))
        elif ah == 0x40 and bx in self.handles:
            name, at = self.handles[bx]
            count = self.uc.reg_read(UC_X86_REG_CX)
            piece = bytes(self.uc.mem_read(self.linear(self.uc.reg_read(UC_X86_REG_DS),
                                                       self.uc.reg_read(UC_X86_REG_DX)), count))
            content = self.files[name]
            content[at:at + count] = piece
            self.handles[bx][1] = at + count
            self.uc.reg_write(UC_X86_REG_AX, count)
        elif ah == 0x42 and bx in self.handles:
            name, at = self.handles[bx]
            offset = self.uc.reg_read(UC_X86_REG_CX) << 16 | self.uc.reg_read(UC_X86_REG_DX)
            base = (0, at, len(self.files[name]))[al]
            at = (base + offset) & 0xFFFFFFFF
            self.handles[bx][1] = at
            self.uc.reg_write(UC_X86_REG_AX, at & 0xFFFF)
            self.uc.reg_write(UC_X86_REG_DX, at >> 16)
        elif ah == 0x44 and al == 0:
            # Device information: every handle here is a file on drive A (bit 7, a device, clear).
            if bx in self.handles:
                self.uc.reg_write(UC_X86_REG_DX, 0)
            else:
                error = 6
        elif ah == 0x57:
            if al == 0:
                self.uc.reg_write(UC_X86_REG_CX, 0)
                self.uc.reg_write(UC_X86_REG_DX, 0x21)
        elif ah == 0x43:
            if self.name() in self.files:
                self.uc.reg_write(UC_X86_REG_CX, 0x20)
            elif self.name() in (".", "") or self.name().endswith("\\"):
                self.uc.reg_write(UC_X86_REG_CX, 0x10)
            else:
                error = 2
        elif ah == 0x41:
            if self.files.pop(self.name(), None) is None:
                error = 2
        elif ah == 0x56:
            old = self.name()
            address = self.linear(self.uc.reg_read(UC_X86_REG_DS), self.uc.reg_read(isr_count.UC_X86_REG_DI))
            raw = bytes(self.uc.mem_read(address, 128))
            new = raw[:raw.index(0)].decode().upper()
            if old not in self.files:
                error = 2
            elif new in self.files:
                error = 5
            else:
                self.files[new] = self.files.pop(old)
        elif ah == 0x4C:
            self.status = al
            return super().onInterrupt(uc, number, data)
        elif ah in (0x3F, 0x40) and bx in (0, 1, 2):
            return super().onInterrupt(uc, number, data)
        else:
            return super().onInterrupt(uc, number, data)
        flags = self.uc.reg_read(UC_X86_REG_EFLAGS)
        if error is not None:
            self.uc.reg_write(UC_X86_REG_AX, error)
            self.uc.reg_write(UC_X86_REG_EFLAGS, flags | CARRY_FLAG)
        else:
            self.uc.reg_write(UC_X86_REG_EFLAGS, flags & ~CARRY_FLAG)

    # --- the line ---

    def service(self):
        sent = self.uart.sent
        if len(sent) > self.sentSeen:
            for kind, value in self.scanner.feed(bytes(sent[self.sentSeen:])):
                if os.environ.get("ZXFER_COUNT_DEBUG"):
                    print(f"{self.clocks / 1193182:8.3f} s: header {kind} {value}", file=sys.stderr)
                self.toProgram += self.peer.answer(kind, value)
            self.sentSeen = len(sent)
        if not self.uc.reg_read(UC_X86_REG_EFLAGS) & INTERRUPT_FLAG or self.imr & 0x10:
            return
        for _ in range(10000):
            if not self.uart.holdingEmpty and self.clocks < self.txFreeAt:
                break       # still shifting out what the last interrupt handed over
            before = len(self.uart.sent)
            self.uart.transmitterDone()
            if not self.uart.pending():
                break
            self.interrupt()
            self.txFreeAt = self.clocks + (len(self.uart.sent) - before) * CLOCKS_PER_LINE_BYTE
        else:
            raise CountError("the transmitter-empty interrupts did not stop")
        if self.waitReturn is not None and self.toProgram:
            fed = 0
            while self.toProgram and fed < FEED_LIMIT:
                piece = self.toProgram[:FEED_TRIGGER]
                del self.toProgram[:FEED_TRIGGER]
                self.uart.rx.extend(piece)
                fed += len(piece)
                self.interrupt()
            self.uart.transmitterDone()

    def interrupt(self):
        cs, ip = self.uc.reg_read(UC_X86_REG_CS), self.uc.reg_read(UC_X86_REG_IP)
        self.serviceCount += self.deliver(IRQ4_VECTOR)
        self.uc.reg_write(UC_X86_REG_CS, cs)
        self.uc.reg_write(UC_X86_REG_IP, ip)
        self.endsOfInterrupt.clear()

    def run(self):
        try:
            while self.stopReason is None:
                if self.executed > RUN_LIMIT:
                    raise CountError(f"the program did not end within {RUN_LIMIT} instructions")
                start = self.linear(self.uc.reg_read(UC_X86_REG_CS), self.uc.reg_read(UC_X86_REG_IP))
                self.uc.emu_start(start, 0xFFFFFFFF, 0, SLICE)
                if self.stopReason is None:
                    self.service()
        except UcError as error:
            raise CountError(f"the program faulted: {error}; its output: {self.output.decode(errors='replace')!r}")
        if self.status != 0:
            raise CountError(f"ZXFER ended with status {self.status}: {self.output.decode(errors='replace')!r}")


class Waiting(Program):
    """ZXFER stopped where it first waits with its port open, for isr_count's counts of the interrupt
    service, the interrupts then delivered by hand."""

    def onInstruction(self, uc, address, size, data):
        if (not self.counting and address == self.waitEntry
                and self.vector(IRQ4_VECTOR) == (PROGRAM_SEGMENT, self.symbols["com1Interrupt"])):
            self.stop("the program waits with its port open")
            return
        super().onInstruction(uc, address, size, data)


RAW_BYTES = bytes(range(0x20, 0x20 + 1 + 8 * 16))   # the first to THR, then eight bursts of 16


def service_counts(com_path, elf_path):
    """isr_count's counts of what ZXFER links and ZELKDEMO does not: receiving ZMODEM ("R Z") it opens
    COM1 with the FIFOs at trigger 8 and waits for the sender; sending raw bytes ("S RAW TEST.BIN") it
    puts the file in the transmit ring, the first byte straight into THR, and waits while the
    transmitter-empty interrupts send the rest, 16 bytes at a time (the FIFOs on)."""
    with open(com_path, "rb") as f:
        com = f.read()
    symbols = read_symbols(elf_path)
    check_match(com, symbols)
    receiving = Waiting(com, symbols, "R Z", {}, None)
    receiving.runForeground("the program waits with its port open")
    vector = isr_count.check_open(receiving)
    checks = isr_count.hand_checks(receiving)
    rows = isr_count.receive_fifo_rows(receiving, vector)
    sending = Waiting(com, symbols, "S RAW TEST.BIN", {"TEST.BIN": RAW_BYTES}, None)
    sending.runForeground("the program waits with its port open")
    vector = isr_count.check_open(sending)
    if not sending.uart.fifoEnabled:
        raise CountError("ZXFER's open did not enable the FIFOs")
    rows += isr_count.transmit_rows(sending, vector, RAW_BYTES, "FIFOs on")
    return {"com": com_path, "comBytes": len(com), "checks": checks, "rows": rows}


def run_once(com, symbols, sending, size):
    data = random.Random(size).randbytes(size)
    if sending:
        peer = ReceivingPeer(size)
        program = Program(com, symbols, "S Z TEST.BIN", {"TEST.BIN": data}, peer)
        program.run()
        if peer.eofAt != size:
            raise CountError(f"ZEOF at {peer.eofAt}, not at the file's size {size}")
    else:
        program = Program(com, symbols, "R Z", {}, SendingPeer("test.bin", data))
        program.run()
        got = program.files.get("TEST.BIN")
        if got != data:
            raise CountError("the file received is not the one sent" if got is not None else
                             f"no file received; files: {sorted(program.files)}")
    return {"bytes": size, "foreground": program.foreground, "service": program.serviceCount,
            "waiting": program.waiting, "lineBytes": len(program.uart.sent)}


def measure(com_path, elf_path):
    with open(com_path, "rb") as f:
        com = f.read()
    symbols = read_symbols(elf_path)
    check_match(com, symbols)
    rows = []
    for sending in (True, False):
        small, large = (run_once(com, symbols, sending, size) for size in SIZES)
        span = large["bytes"] - small["bytes"]
        rows.append({"case": "ZMODEM sending (file read, CRC-32, escaping, the transmit ring)" if sending else
                     "ZMODEM receiving (the receive ring, unescaping, CRC-32, file write)",
                     "foregroundPerByte": (large["foreground"] - small["foreground"]) / span,
                     "servicePerByte": (large["service"] - small["service"]) / span,
                     "runs": [small, large]})
    return {"com": com_path, "comBytes": len(com), "rows": rows}


def markdown(result):
    lines = [f"Instructions per file byte of a ZMODEM transfer (CRC-32, 1 KiB subpackets, 115200 baud, FIFOs at "
             f"trigger 8), counted on `{result['com']}` ({result['comBytes']} bytes): the difference between "
             f"files of {SIZES[0]} and {SIZES[1]} bytes", "",
             "| case | program per byte | interrupt service per byte | together |", "|---|---|---|---|"]
    for row in result["rows"]:
        f, s = row["foregroundPerByte"], row["servicePerByte"]
        lines.append(f"| {row['case']} | {f:.1f} | {s:.1f} | {f + s:.1f} |")
    return "\n".join(lines) + "\n"


def main(argv):
    return isr_count.command(argv, "zxfer_count", __doc__, measure, markdown)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
