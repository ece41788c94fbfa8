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

irq_counts (bench.py's) counts isr_count.py's received byte on IRQ 4 and on IRQ 10 on ZELKFOS.COM, which
takes its IRQ from its command line and so links the second interrupt controller's part.
"""

import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import isr_count  # noqa: E402
from isr_count import CountError, Machine, PROGRAM_SEGMENT, SENTINEL, INTERRUPT_FLAG, TRAP_FLAG  # noqa: E402
from unicorn import UcError  # noqa: E402
from unicorn.x86_const import (UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CX, UC_X86_REG_DX,  # noqa: E402
                               UC_X86_REG_SS, UC_X86_REG_SP, UC_X86_REG_CS, UC_X86_REG_IP, UC_X86_REG_EFLAGS,
                               UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_DI)

CALLER_SEGMENT = 0x0070     # the calling program's stack, below the driver
SAMPLES = 16


class ResidentMachine(Machine):
    """isr_count's machine with ZELKFOS's command line and DOS's terminate-and-stay-resident call."""

    def __init__(self, com, symbols, tail="/P:1"):
        super().__init__(com, symbols, {}, [])
        tail = b" " + tail.encode()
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

    def int14(self, ax, dx=0, bx=0, cx=0, di=0):
        """One INT 14h call from a caller on its own stack; returns (AX after, instructions counted)."""
        flags = self.uc.reg_read(UC_X86_REG_EFLAGS) | INTERRUPT_FLAG
        sp = 0x0400
        for value in (flags & 0xFFFF, 0, SENTINEL):
            sp -= 2
            self.uc.mem_write(self.linear(CALLER_SEGMENT, sp), value.to_bytes(2, "little"))
        for register, value in ((UC_X86_REG_AX, ax), (UC_X86_REG_BX, bx), (UC_X86_REG_CX, cx),
                                (UC_X86_REG_DX, dx), (UC_X86_REG_DI, di), (UC_X86_REG_SS, CALLER_SEGMENT), (UC_X86_REG_SP, sp),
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


CALLER_BUFFER = 0x0100     # ES:DI of the calls that read or write a buffer, in the caller's segment
TICK_ROUTINE = 0x0200      # a routine of the tick chain there: RETF


def stack_use(machine, size):
    """The deepest the first level's stack has been used, in bytes, after the calls above and one of each
    of the other functions that do not wait or reboot, on the paths that go deepest: 00h, 01h, 02h with a
    byte waiting, 04h to 06h, the BIOS's keyboard (0Dh, 0Eh) and video (11h to 13h, 15h) calls, 14h, 16h,
    18h to 1Bh and ZELKFOS's D0h (the BIOS's keyboard and video are a bare IRET here, so their own
    use is not in it): the stack is zeros in the file, and what a call wrote stays."""
    machine.uart.rx.append(0x41)
    machine.deliver(isr_count.IRQ4_VECTOR)
    machine.endsOfInterrupt.clear()
    machine.int14(0x0200)
    for ax in (0x0300, 0x00E3, 0x0141, 0x1B00, 0x0F02, 0x1900, 0x1800, 0x0A00, 0x0900, 0x1001, 0x1000, 0x0F00,
               0x0400, 0x0500, 0x0601, 0x0D00, 0x0E00, 0x1100, 0x1200, 0x1341, 0x1541, 0x1A01, 0x1A00, 0x1600,
               0xD000, 0x0700):
        machine.int14(ax, cx=16, di=CALLER_BUFFER)
    return deepest_use(machine, "int14Stacks", size)


def tick_stack_use(machine, size):
    """The deepest use of the timer tick's stack on its longest path: a keyboard break handed to an active
    port's Ctrl-C flag, the carrier watchdog on (carrier is present here) and a routine of the tick chain
    (a bare RETF) called."""
    machine.uc.mem_write(machine.linear(CALLER_SEGMENT, TICK_ROUTINE), b"\xCB")
    machine.int14(0x0400, bx=0x4F50, cx=CALLER_BUFFER)
    machine.int14(0x1401)
    machine.int14(0x1601, dx=TICK_ROUTINE)
    machine.uc.mem_write(machine.symbol("resident") + 34, b"\x01\x00")
    machine.deliver(0x1C)
    if machine.uc.mem_read(machine.linear(CALLER_SEGMENT, CALLER_BUFFER), 1)[0] != 1:
        raise CountError("the tick did not set the port's Ctrl-C flag for a keyboard break")
    machine.int14(0x1600, dx=TICK_ROUTINE)
    machine.int14(0x1400)
    machine.int14(0x0500)
    return deepest_use(machine, "tickStack", size)


def symbol_sizes(elf, names):
    """The sizes of the named data symbols, from nm -S."""
    text = subprocess.run(["nm", "-S", elf], check=True, capture_output=True, text=True).stdout
    sizes = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[3] in names:
            sizes[fields[3]] = int(fields[1], 16)
    missing = [name for name in names if name not in sizes]
    if missing:
        raise CountError(f"{elf} has no symbol {', '.join(missing)}")
    return sizes


def deepest_use(machine, name, size):
    """The deepest a stack has been used, in bytes: it is zeros in the file, and what was pushed stays."""
    data = bytes(machine.uc.mem_read(machine.symbol(name), size))
    return size - next((i for i, b in enumerate(data) if b), size)


def service_stack_use(machine, size):
    """The deepest use of COM1's interrupt stack by its service on the paths that go deepest: flow control
    both ways and the ^C/^K check on (every byte through flow control's store), the peer's XOFF and XON,
    the ring filled past its high mark (XOFF sent, RTS dropped), drained again (XON), bytes sent."""
    machine.int14(0x0F0B)
    machine.int14(0x1001)
    def burst(values):
        machine.uart.rx.extend(values)
        machine.deliver(isr_count.IRQ4_VECTOR)
        machine.endsOfInterrupt.clear()
    burst([0x13, 0x41, 0x03, 0x11])
    for i in range(240):
        burst([0x20 + (i + j) % 64 for j in range(16)])
    machine.int14(0x0A00)
    machine.int14(0x0B5A)
    for _ in range(4):
        machine.uart.transmitterDone()
        burst([])
    machine.int14(0x1000)
    machine.int14(0x0F00)
    return deepest_use(machine, "_ZL9com1Stack", size)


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
    checks = isr_count.hand_checks(machine, "breakEntry", 3, "INC, JMP, IRET")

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
    sizes = symbol_sizes(elf_path, ("_ZL9com1Stack", "tickStack", "int14Stacks"))
    stackSize = sizes["int14Stacks"] // 2
    return {"com": com_path, "comBytes": len(com), "residentBytes": resident, "installText": text, "rows": rows,
            "checks": checks, "stackBytes": stack_use(machine, stackSize), "stackSize": stackSize,
            "serviceStackBytes": service_stack_use(machine, sizes["_ZL9com1Stack"]), "serviceStackSize": sizes["_ZL9com1Stack"],
            "tickStackBytes": tick_stack_use(machine, sizes["tickStack"]), "tickStackSize": sizes["tickStack"]}


def inserted(base, longer):
    """The instructions `longer` executed beyond `base`, where the two ran the same instructions but for one
    run that only `longer` has; None where they differ more. Two instructions are the same when their
    bytes are, or when they have the same length and first two bytes (prefix and opcode, or opcode and
    operand form) and differ only in an address: each entry keeps the interrupted stack in words of its
    own, and the two bodies lie apart, so their calls and jumps do too. An IN or OUT is the same only
    with the same bytes."""
    def same(a, b):
        if len(a) != len(b) or a[0] != b[0]:
            return False
        return a == b or (a[0] not in PORT_IO and (a[1:2] == b[1:2] or a[0] in SHORT_JUMPS))
    if len(longer) < len(base):
        return None
    suffix = 0
    while suffix < len(base) and same(base[-1 - suffix], longer[-1 - suffix]):
        suffix += 1
    prefix = 0
    while prefix < len(base) - suffix and same(base[prefix], longer[prefix]):
        prefix += 1
    return longer[prefix:len(longer) - suffix] if prefix + suffix == len(base) else None


SECOND_EOI = b"\xE6\xA0"   # OUT A0h, AL
PORT_IO = {0xE4, 0xE5, 0xE6, 0xE7, 0xEC, 0xED, 0xEE, 0xEF}
SHORT_JUMPS = {0xEB, 0xE0, 0xE1, 0xE2, 0xE3, *range(0x70, 0x80)}   # opcode and an 8-bit displacement


def irq_counts(com_path, elf_path, samples=16):
    """The received byte with the FIFOs off (/F:0) on IRQ 4 and on IRQ 10, each ZELKFOS's own install of
    COM1 there (/P:1 and /P:1,3F8,10: the entry on the IRQ's vector, the line unmasked, on the second
    controller the cascade too), 16 bytes each. The service on IRQ 10 must run the instructions of the one
    on IRQ 4 and, besides them, only the end of interrupt to the second controller (OUT A0h, AL) before
    the one to the first."""
    with open(com_path, "rb") as f:
        com = f.read()
    symbols = isr_count.read_symbols(elf_path, ("startProgram", "com1Interrupt", "com1SecondInterrupt",
                                                "breakEntry"))
    isr_count.check_match(com, symbols)
    runs = {}
    for irq, tail, entry, ports in ((4, "/P:1 /F:0", "com1Interrupt", (0x20,)),
                                    (10, "/P:1,3F8,10 /F:0", "com1SecondInterrupt",
                                     (isr_count.SECOND_PIC_COMMAND, 0x20))):
        machine = ResidentMachine(com, symbols, tail)
        machine.runForeground("the program went resident")
        if machine.uart.fifoEnabled:
            raise CountError(f"ZELKFOS {tail}: the FIFOs are on")
        vector = isr_count.check_open(machine, irq, entry)
        checks = isr_count.hand_checks(machine, "breakEntry", 3, "INC, JMP, IRET")
        counts = isr_count.receive_bursts(machine, vector, f"received byte on IRQ {irq}", samples, 1, ports)
        runs[irq] = (counts, machine.trace, checks)
    extra = inserted(runs[4][1], runs[10][1])
    if extra != [SECOND_EOI]:
        shown = "more than one run of instructions" if extra is None else " ".join(i.hex() for i in extra)
        raise CountError(f"the service on IRQ 10 differs from the one on IRQ 4 by {shown}, not by OUT A0h, AL "
                         "alone")
    if runs[10][0] != [count + len(extra) for count in runs[4][0]]:
        raise CountError(f"received byte: {runs[10][0]} instructions on IRQ 10 against {runs[4][0]} on IRQ 4")
    rows = [isr_count.burst_row(f"received byte on IRQ {irq}{' (second controller)' if irq > 7 else ''}, "
                                "FIFOs off", runs[irq][0], 1) for irq in (4, 10)]
    return {"com": com_path, "comBytes": len(com), "checks": runs[4][2], "rows": rows,
            "irq10Extra": [i.hex() for i in extra]}


def markdown(result):
    lines = [f"Instructions per INT 14h call, handler entry to IRET, counted on `{result['com']}` "
             f"({result['comBytes']} bytes; {result['residentBytes']} bytes kept resident, rings apart)", "",
             "| call | instructions (median) | min..max |", "|---|---|---|"]
    for row in result["rows"]:
        lines.append(f"| {row['case']} | {row['median']:g} | {row['spread'][0]}..{row['spread'][1]} |")
    lines += ["", f"The deepest use of an INT 14h call's stack: {result['stackBytes']} of {result['stackSize']} bytes; "
              f"of COM1's interrupt stack by its service: {result['serviceStackBytes']} of "
              f"{result['serviceStackSize']}; of the timer tick's: {result['tickStackBytes']} of "
              f"{result['tickStackSize']} (foreign handlers that run on them, such as the BIOS's, not counted)."]
    lines += ["", "Counter checks: " + "; ".join(f"{name}: expected {expected}, counted {counted}"
                                                 for name, expected, counted in result["checks"])]
    return "\n".join(lines) + "\n"


def main(argv):
    return isr_count.command(argv, "fossil_count", __doc__, measure, markdown)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
