#!/usr/bin/python3
"""Counts the x86 instructions one INT 14h call of the shipped ZELKFOS.COM executes, from the handler's
first instruction to its IRET: 0Bh (send without wait) on an idle and on a busy transmit ring, 0Ch (peek)
with nothing and with a byte waiting, and beside them 07h (timer information, which touches no port) as
the baseline of the entry and the dispatch alone. The counter is checked first on isr_count.py's routine
counted by hand and on the program's Ctrl-Break hook, and the entry on calls that come while others are
under way (nested_checks).

usage: fossil_count.py --com ZELKFOS.COM --elf zelkfos.elf [--markdown FILE] [--json FILE]

The program runs in the CPU emulator of isr_count.py (its 16550A on COM1, 8259, DOS memory and vectors)
from its start-up code with the command line "/P:1" until it goes resident (INT 21h AH=31h). Its INT 14h
vector must then hold a handler with the FOSSIL signature (1954h at offset 6, then the highest function),
and the resident size the install printed is reported. Each call is made as a program makes it: FLAGS,
CS and IP pushed on the caller's stack (a stack of its own, not the driver's segment), the interrupt flag
cleared, CS:IP from the vector; a repeated string instruction counts once. A call that raises a software
interrupt (DOS's INT 21h among them) fails the count: the resident part calls no DOS. Every call is made 16 times;
the table gives the median and the spread.
"""

import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isr_count  # noqa: E402
from isr_count import CountError, Machine, PROGRAM_SEGMENT, SENTINEL, INTERRUPT_FLAG, TRAP_FLAG  # noqa: E402
from unicorn import UcError  # noqa: E402
from unicorn.x86_const import (UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CX, UC_X86_REG_DX,  # noqa: E402
                               UC_X86_REG_SS, UC_X86_REG_SP, UC_X86_REG_CS, UC_X86_REG_IP, UC_X86_REG_EFLAGS,
                               UC_X86_REG_DS, UC_X86_REG_ES)

CALLER_SEGMENT = 0x0070     # the calling program's stack, below the driver
SAMPLES = 16


class ResidentMachine(Machine):
    """isr_count's machine with ZELKFOS's command line and DOS's terminate-and-stay-resident call."""

    def __init__(self, com, symbols):
        super().__init__(com, symbols, {}, [])
        tail = b" /P:1"
        psp = self.linear(PROGRAM_SEGMENT, 0)
        self.uc.mem_write(psp + 0x80, bytes([len(tail)]) + tail + b"\r")
        self.residentParagraphs = None

    def onInterrupt(self, uc, number, data):
        if self.counting:
            raise CountError(f"an INT 14h call raised INT {number:02X}h: the resident part calls no DOS")
        ah = self.uc.reg_read(UC_X86_REG_AX) >> 8 if number == 0x21 else None
        if ah == 0x31:
            self.residentParagraphs = self.uc.reg_read(UC_X86_REG_DX)
            self.stop("the program went resident")
            return
        if ah == 0x58:
            # The allocation strategy, which the rings are taken under: memory here is given out upwards
            # whatever it is. Asked for, it is first fit (0).
            if self.uc.reg_read(UC_X86_REG_AX) & 0xFF == 0:
                self.uc.reg_write(UC_X86_REG_AX, 0)
            self.uc.reg_write(UC_X86_REG_EFLAGS, self.uc.reg_read(UC_X86_REG_EFLAGS) & ~isr_count.CARRY_FLAG)
            return
        super().onInterrupt(uc, number, data)

    def int14(self, ax, dx=0, bx=0, cx=0):
        """One INT 14h call from a caller on its own stack; returns (AX after, instructions counted)."""
        flags = self.uc.reg_read(UC_X86_REG_EFLAGS) | INTERRUPT_FLAG
        sp = 0x0400
        for value in (flags & 0xFFFF, 0, SENTINEL):
            sp -= 2
            self.uc.mem_write(self.linear(CALLER_SEGMENT, sp), value.to_bytes(2, "little"))
        for register, value in ((UC_X86_REG_AX, ax), (UC_X86_REG_BX, bx), (UC_X86_REG_CX, cx),
                                (UC_X86_REG_DX, dx), (UC_X86_REG_SS, CALLER_SEGMENT), (UC_X86_REG_SP, sp),
                                (UC_X86_REG_DS, CALLER_SEGMENT), (UC_X86_REG_ES, CALLER_SEGMENT)):
            self.uc.reg_write(register, value)
        self.uc.reg_write(UC_X86_REG_EFLAGS, flags & ~(INTERRUPT_FLAG | TRAP_FLAG))
        segment, offset = self.vector(0x14)
        self.uc.reg_write(UC_X86_REG_CS, segment)
        self.uc.reg_write(UC_X86_REG_IP, offset)
        self.count, self.lastAddress, self.counting = 0, None, True
        try:
            self.uc.emu_start(self.linear(segment, offset), SENTINEL)
        except UcError as error:
            raise CountError(f"INT 14h AX={ax:04X}h faulted: {error}") from error
        finally:
            self.counting = False
        landed = self.linear(self.uc.reg_read(UC_X86_REG_CS), self.uc.reg_read(UC_X86_REG_IP))
        if landed != SENTINEL or self.uc.reg_read(UC_X86_REG_SP) != 0x0400:
            raise CountError(f"INT 14h AX={ax:04X}h did not return to its caller with the caller's stack")
        return self.uc.reg_read(UC_X86_REG_AX), self.count


def samples(machine, label, ax, expect, prepare=None):
    counts = []
    for _ in range(SAMPLES):
        if prepare:
            prepare()
        got, count = machine.int14(ax)
        if got != expect:
            raise CountError(f"{label}: AX={got:04X}h, not {expect:04X}h")
        counts.append(count)
    return {"case": label, "median": statistics.median(counts), "spread": [min(counts), max(counts)]}


def nested_checks(machine, symbols):
    """A call that comes while others are under way, as the entry sees it (its count of calls under way
    set by hand): one level down it runs on the second frame and stack and leaves the rings alone (0Bh
    answers 0, 03h answers); two levels down the entry answers FFFFh at once. The count is as it was after."""
    depth = machine.symbol("int14Depth")
    for level, ax, expect in ((1, 0x0B5A, 0x0000), (1, 0x0700, 0x121C), (2, 0x0300, 0xFFFF)):
        machine.uc.mem_write(depth, bytes([level]))
        got, _ = machine.int14(ax)
        after = machine.uc.mem_read(depth, 1)[0]
        if got != expect or after != level:
            raise CountError(f"a call {level} deep, AX={ax:04X}h: answered {got:04X}h (not {expect:04X}h), "
                             f"calls under way {after} after it (not {level})")
    machine.uc.mem_write(depth, b"\x00")


STACK_BYTES = 768  # each call level's stack (int14_dos.cpp)


def stack_use(machine):
    """The deepest the first level's stack has been used, in bytes, after the calls above and one of each
    of the other port functions that do not wait (the BIOS's keyboard and video are a bare IRET here, so
    their own use is not in it): the stack is zeros in the file, and what a call wrote stays."""
    for ax in (0x0300, 0x00E3, 0x1B00, 0x0F02, 0x1900, 0x1800, 0x0A00, 0x0900, 0x1001, 0x1000, 0x0F00):
        machine.int14(ax, cx=16)
    data = bytes(machine.uc.mem_read(machine.symbol("int14Stacks"), STACK_BYTES))
    return STACK_BYTES - next((i for i, b in enumerate(data) if b), STACK_BYTES)


def measure(com_path, elf_path):
    with open(com_path, "rb") as f:
        com = f.read()
    symbols = isr_count.read_symbols(elf_path, ("startProgram", "int14Entry", "com1Interrupt"))
    machine = ResidentMachine(com, symbols)
    machine.runForeground("the program went resident")
    segment, offset = machine.vector(0x14)
    handler = machine.linear(segment, offset)
    signature = machine.word(handler + 6)
    highest = machine.uc.mem_read(handler + 8, 1)[0]
    if (segment, offset) != (PROGRAM_SEGMENT, symbols["int14Entry"]) or signature != 0x1954 or highest != 0x1B:
        raise CountError(f"INT 14h does not hold the driver with its signature: {segment:04X}:{offset:04X}, "
                         f"word {signature:04X}h, highest {highest:02X}h")
    resident = machine.residentParagraphs * 16 - 0x100
    text = machine.output.decode(errors="replace")

    # The counter, checked on the routine counted by hand and on the binary's Ctrl-Break hook (INC, a far
    # JMP to the previous handler, which is a bare IRET here).
    machine.uc.mem_write(isr_count.HAND_ROUTINE, isr_count.HAND_CODE)
    machine.setVector(isr_count.HAND_VECTOR, 0, isr_count.HAND_ROUTINE)
    hand = machine.deliver(isr_count.HAND_VECTOR)
    if machine.vector(0x1B) != (PROGRAM_SEGMENT, symbols["breakEntry"]):
        raise CountError("the program did not hook INT 1Bh")
    breaks = machine.deliver(0x1B)
    checks = [("hand-counted routine", isr_count.HAND_COUNT, hand), ("the Ctrl-Break hook (INC, JMP, IRET)", 3, breaks)]
    if hand != isr_count.HAND_COUNT or breaks != 3:
        raise CountError("the counter is wrong: " + "; ".join(f"{n}: {e} expected, {c} counted" for n, e, c in checks))

    got, _ = machine.int14(0x0400)
    if got != 0x1954:
        raise CountError(f"04h answered AX={got:04X}h")
    nested_checks(machine, symbols)
    rows = [samples(machine, "07h timer information (entry and dispatch alone)", 0x0700, 0x121C)]
    rows.append(samples(machine, "0Ch peek, nothing waiting", 0x0C00, 0xFFFF))

    def one_byte():
        machine.uart.rx.append(0x41)
        machine.deliver(isr_count.IRQ4_VECTOR)
        machine.endsOfInterrupt.clear()
    one_byte()
    rows.append(samples(machine, "0Ch peek, a byte waiting", 0x0C00, 0x0041))

    def idle():
        # The transmitter has sent everything: its interrupt empties the ring and turns itself off.
        while True:
            machine.uart.transmitterDone()
            machine.deliver(isr_count.IRQ4_VECTOR)
            machine.endsOfInterrupt.clear()
            if not machine.uart.ier & 0x02:
                return
    rows.append(samples(machine, "0Bh send, transmit ring idle", 0x0B5A, 0x0001, prepare=idle))
    idle()
    machine.int14(0x0B5A)
    rows.append(samples(machine, "0Bh send, transmit ring busy", 0x0B5A, 0x0001))
    return {"com": com_path, "comBytes": len(com), "residentBytes": resident, "installText": text, "rows": rows,
            "checks": checks, "stackBytes": stack_use(machine)}


def markdown(result):
    lines = [f"Instructions per INT 14h call, handler entry to IRET, counted on `{result['com']}` "
             f"({result['comBytes']} bytes; {result['residentBytes']} bytes kept resident, rings apart)", "",
             "| call | instructions (median) | min..max |", "|---|---|---|"]
    for row in result["rows"]:
        lines.append(f"| {row['case']} | {row['median']:g} | {row['spread'][0]}..{row['spread'][1]} |")
    lines += ["", f"The deepest use of an INT 14h call's stack: {result['stackBytes']} of {STACK_BYTES} bytes."]
    lines += ["", "Counter checks: " + "; ".join(f"{name}: expected {expected}, counted {counted}"
                                                 for name, expected, counted in result["checks"])]
    return "\n".join(lines) + "\n"


def main(argv):
    return isr_count.command(argv, "fossil_count", __doc__, measure, markdown)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
