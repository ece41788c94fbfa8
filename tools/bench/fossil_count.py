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

The deepest use of each stack is read after the calls (each stack is zeros in the file, and what was
pushed stays): a call's, the tick's, and a port's interrupt stack on each path of the service that may go
deepest (port_stack_paths), each on ZELKFOS's install for it, with more UARTs in the machine where the
path needs them (two ports on one IRQ line). A stack that any of its paths leaves less than STACK_MARGIN
bytes of fails the count, as does a port's service that touches another port's stack. The ports' stacks
are slots of one region at the end of the resident part (portStackSlots), the k-th port served the k-th
slot, and the install keeps only the slots of the ports it serves: on each install the memory kept must be
the part before the region and one slot a port, and the service must run on its port's slot.

irq_counts (bench.py's) counts isr_count.py's received byte on IRQ 4 and on IRQ 10 on ZELKFOS.COM, which
takes its IRQ from its command line and so links the second interrupt controller's part.
"""

import os
import re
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


def deepest_at(machine, address, size):
    """The deepest the stack of `size` bytes at `address` has been used, in bytes: it is zeros in the file,
    and what was pushed stays."""
    data = bytes(machine.uc.mem_read(address, size))
    return size - next((i for i, b in enumerate(data) if b), size)


def deepest_use(machine, name, size):
    """The same for the stack at the symbol `name`."""
    return deepest_at(machine, machine.symbol(name), size)


COM2_BASE = 0x2F8
IRQ3_VECTOR = 0x0B
FLOW_BOTH_WAYS = 0x0F0B        # 0Fh: obey XOFF/XON, send XOFF/XON, RTS/CTS
FLOW_RTS_CTS = 0x0F02
STACK_MARGIN = 256             # for what nests on a stack unmeasured (port_stacks.h, int14_dos.cpp)


class PortStacks:
    """The ports' interrupt stacks of a machine's program: `count` slots of `size` bytes from the symbol
    portStackSlots, the one of the first port served first. Each is zeros in the file, and what a service
    pushed stays. The slots past those of the ports served are not kept, and nothing may touch them."""

    def __init__(self, machine, sizes, count=4):
        self.machine, self.size = machine, sizes["portStackSlots"] // count
        self.base = machine.symbol("portStackSlots")

    def check_kept(self, served, label):
        """The memory the install kept: the part before the slots, and the slots of the `served` ports."""
        kept = self.machine.residentParagraphs * 16
        fixed = self.base - self.machine.linear(PROGRAM_SEGMENT, 0)
        if kept != fixed + served * self.size:
            raise CountError(f"{label}: {kept - 0x100} bytes kept resident, not the {fixed - 0x100} before the "
                             f"ports' stacks and {served} slots of {self.size}")

    def clear(self, index):
        self.machine.uc.mem_write(self.base + index * self.size, bytes(self.size))

    def deepest(self, index):
        return deepest_at(self.machine, self.base + index * self.size, self.size)


def served(machine, vector, label):
    """One interrupt through `vector`, checked as it ends: one end of interrupt, with interrupts disabled
    and no UART asserting (a service out of passes or rounds takes the UARTs' lines low across it)."""
    machine.endsOfInterrupt.clear()
    machine.deliver(vector)
    eoi = machine.endsOfInterrupt
    if len(eoi) != 1 or eoi[0] != (False, False):
        raise CountError(f"{label}: ends of interrupt {eoi}, not one with interrupts disabled and no UART "
                         "asserting")
    eoi.clear()


def flow_run(machine, vector, uart, dx, label):
    """Flow control both ways and the ^C/^K check on (every byte through flow control's store), the peer's
    XOFF and XON, the ring filled past its high mark (XOFF sent, RTS dropped) by bursts of 16 (with the
    FIFOs at 8: received data twice) after a burst of 4 (a character timeout), drained again (XON sent
    when the XOFF has gone), bytes sent."""
    machine.int14(FLOW_BOTH_WAYS, dx=dx)
    machine.int14(0x1001, dx=dx)

    def burst(values):
        uart.rx.extend(values)
        served(machine, vector, label)
    burst([0x13, 0x41, 0x03, 0x11])
    for i in range(240):
        burst([0x20 + (i + j) % 64 for j in range(16)])
    check_sender_stopped(uart, label)
    machine.int14(0x0A00, dx=dx)
    for _ in range(2):
        uart.transmitterDone()
        burst([])
    if uart.sent[-1:] != [0x11] or not uart.mcr & 0x02:
        raise CountError(f"{label}: the ring drained, yet no XON went out or RTS stayed low")
    for _ in range(40):
        machine.int14(0x0B5A, dx=dx)
    for _ in range(4):
        uart.transmitterDone()
        burst([])
    machine.int14(0x1000, dx=dx)
    machine.int14(0x0F00, dx=dx)


def timeout_run(machine, vector, uart, dx, label, noise=0):
    """Character timeouts alone (3 bytes each, fewer than the trigger level) with flow control both ways,
    the ring filled past its high mark by them (XOFF sent and RTS dropped from the timeout's path); with
    `noise`, every byte comes with those line errors, which the reads of LSR after each byte and before
    the XOFF then count."""
    machine.int14(FLOW_BOTH_WAYS, dx=dx)
    uart.noise = noise
    for i in range(1600):
        uart.rx.extend([0x20 + (i + j) % 64 for j in range(3)])
        served(machine, vector, label)
    uart.noise = 0
    check_sender_stopped(uart, label)
    machine.int14(0x0A00, dx=dx)
    machine.int14(0x0F00, dx=dx)


def check_sender_stopped(uart, label):
    if uart.sent[-1:] != [0x13] or uart.mcr & 0x02:
        raise CountError(f"{label}: the ring went past its high mark, yet no XOFF went out or RTS stayed up")


def clear_to_send_run(machine, vector, uart, dx, label):
    """RTS/CTS: CTS drops (sending held), bytes queued, the transmitter's interrupt finds sending held,
    CTS rises (followClearToSend lets it go, resumeSending turns the interrupt on) and the bytes go."""
    machine.int14(FLOW_RTS_CTS, dx=dx)
    uart.setModemLines(0xA0)
    served(machine, vector, label)
    for _ in range(20):
        machine.int14(0x0B5A, dx=dx)
    uart.transmitterDone()
    served(machine, vector, label)
    if uart.sent or uart.ier & 0x02:
        raise CountError(f"{label}: bytes went out, or the transmitter's interrupt stayed on, with CTS low")
    uart.setModemLines(0xB0)
    served(machine, vector, label)
    for _ in range(3):
        uart.transmitterDone()
        served(machine, vector, label)
    if len(uart.sent) != 20:
        raise CountError(f"{label}: {len(uart.sent)} bytes went out once CTS rose, not the 20 held")
    machine.int14(0x0F00, dx=dx)


def line_error_run(machine, vector, uart, dx, label):
    """Line status interrupts: overrun, parity and framing errors with a byte waiting, then a break."""
    for errors, byte in ((0x0E, 0x41), (0x18, 0x00)):
        uart.lineErrors = errors
        uart.rx.append(byte)
        served(machine, vector, label)
        if uart.lineErrors or uart.rx:
            raise CountError(f"{label}: the service left the line status or the byte unread")
    machine.int14(0x0A00, dx=dx)


def endless_run(machine, vector, uarts, dx_list, label):
    """Lines that never stop, flow control both ways: the passes (or, on a shared line, the rounds) run
    out and the entry ends the interrupt with each UART's line taken low across it."""
    for dx in dx_list:
        machine.int14(FLOW_BOTH_WAYS, dx=dx)
    for uart in uarts:
        uart.refill = 0x41
        uart.rx.extend([0x41] * 16)
    served(machine, vector, label)
    for uart, dx in zip(uarts, dx_list):
        if uart.ier != 0x0D and uart.ier != 0x0F:
            raise CountError(f"{label}: the UART's interrupts were not enabled again after the end of interrupt")
        uart.refill = None
        uart.rx.clear()
        machine.int14(0x0A00, dx=dx)
        machine.int14(0x0F00, dx=dx)


def transmit_fill_run(machine, vector, uart, dx, label):
    """The transmitter filled 16 bytes at a time with the FIFOs on, until the ring runs dry."""
    for _ in range(100):
        machine.int14(0x0B5A, dx=dx)
    bursts = []
    for _ in range(10):
        before = len(uart.sent)
        uart.transmitterDone()
        served(machine, vector, label)
        bursts.append(len(uart.sent) - before)
    if max(bursts) != isr_count.FIFO_BYTES or len(uart.sent) != 100:
        raise CountError(f"{label}: bytes sent an interrupt {bursts}, not 16 at a time until the 100 had gone")


def port_stack_paths(com, symbols, sizes):
    """Each path of the ports' interrupt service that may go deepest, on its own machine with ZELKFOS's
    install for it, the port's stack cleared before the path and its deepest use read after; every other
    port's stack must stay untouched (each entry runs on its own port's stack). Returns the rows and the
    size of a port's stack."""
    rows = []

    def path(label, tail, extra, index, run):
        machine = ResidentMachine(com, symbols, tail)
        for base in extra:
            machine.addUart(base)
        machine.runForeground("the program went resident")
        stacks = PortStacks(machine, sizes)
        # The install serves the ports in their order, whatever the order of the /P options.
        served = sorted({int(n) for n in re.findall(r"/P:(\d)", tail)})
        stacks.check_kept(len(served), label)
        slot = served.index(index + 1)
        for i in range(4):
            stacks.clear(i)
        run(machine)
        touched = [i for i in range(4) if i != slot and stacks.deepest(i)]
        if touched or not stacks.deepest(slot):
            raise CountError(f"{label}: COM{index + 1}'s service did not run on slot {slot} of the ports' stacks "
                             f"alone (slots used: {[i for i in range(4) if stacks.deepest(i)]})")
        rows.append({"path": label, "port": index + 1, "bytes": stacks.deepest(slot)})
        return stacks.size

    com2 = (COM2_BASE,)
    first = isr_count.IRQ4_VECTOR
    size = path("COM1 on IRQ 4: flow control both ways, received data and character timeouts, XOFF and XON "
                "both ways, the transmitter", "/P:1", (), 0,
                lambda m: flow_run(m, first, m.uart, 0, "COM1 flow control"))
    path("COM1: character timeouts alone (FIFOs at 8), flow control both ways, the ring past its high mark",
         "/P:1", (), 0, lambda m: timeout_run(m, first, m.uart, 0, "COM1 character timeouts"))
    path("COM1: character timeouts on a line where every byte comes with a framing error", "/P:1", (), 0,
         lambda m: timeout_run(m, first, m.uart, 0, "COM1 noisy character timeouts", noise=0x08))
    path("COM1: RTS/CTS, CTS dropping and rising (followClearToSend, resumeSending), the bytes held sent",
         "/P:1", (), 0, lambda m: clear_to_send_run(m, first, m.uart, 0, "COM1 CTS"))
    path("COM1: line status, overrun, parity and framing errors, then a break", "/P:1", (), 0,
         lambda m: line_error_run(m, first, m.uart, 0, "COM1 line status"))
    path("COM1: a line that never stops, the passes run out (endInterruptStillPending)", "/P:1", (), 0,
         lambda m: endless_run(m, first, [m.uart], [0], "COM1 out of passes"))
    path("COM1: the transmitter filled 16 bytes an interrupt (FIFOs on)", "/P:1", (), 0,
         lambda m: transmit_fill_run(m, first, m.uart, 0, "COM1 transmitter"))
    path("COM1 without FIFOs (/F:0): flow control both ways", "/P:1 /F:0", (), 0,
         lambda m: flow_run(m, first, m.uart, 0, "COM1 flow control, FIFOs off"))
    second = isr_count.IRQ10_VECTOR
    path("COM1 on IRQ 10 (second controller): flow control both ways as above", "/P:1,3F8,10", (), 0,
         lambda m: flow_run(m, second, m.uart, 0, "COM1 on IRQ 10"))
    path("COM1 on IRQ 10: the passes run out", "/P:1,3F8,10", (), 0,
         lambda m: endless_run(m, second, [m.uart], [0], "COM1 on IRQ 10 out of passes"))
    shared = "/P:1 /P:2,2F8,4"
    path("COM1 and COM2 sharing IRQ 4 (the line's entry on COM1's stack): COM2's flow control both ways",
         shared, com2, 0, lambda m: flow_run(m, first, m.uarts[COM2_BASE], 1, "shared line flow control"))
    path("the shared line: COM2's character timeouts alone, flow control both ways", shared, com2, 0,
         lambda m: timeout_run(m, first, m.uarts[COM2_BASE], 1, "shared line character timeouts"))
    path("the shared line: COM2's character timeouts, every byte with a framing error", shared, com2, 0,
         lambda m: timeout_run(m, first, m.uarts[COM2_BASE], 1, "shared line noisy timeouts", noise=0x08))
    path("the shared line: COM2's CTS dropping and rising", shared, com2, 0,
         lambda m: clear_to_send_run(m, first, m.uarts[COM2_BASE], 1, "shared line CTS"))
    path("the shared line: COM2's line status errors", shared, com2, 0,
         lambda m: line_error_run(m, first, m.uarts[COM2_BASE], 1, "shared line line status"))
    path("the shared line: both lines never stop, the rounds run out (endLineInterruptStillPending)", shared,
         com2, 0, lambda m: endless_run(m, first, [m.uart, m.uarts[COM2_BASE]], [0, 1], "shared line out of rounds"))
    for index, tail, base, vector in ((1, "/P:2,2F8,3", COM2_BASE, IRQ3_VECTOR), (2, "/P:3,3E8,5", 0x3E8, 0x0D),
                                      (3, "/P:4,2E8,11", 0x2E8, 0x73)):
        path(f"COM{index + 1} alone ({tail}): flow control both ways", tail, (base,), index,
             lambda m, base=base, vector=vector, index=index:
             flow_run(m, vector, m.uarts[base], index, f"COM{index + 1} flow control"))
    return rows, size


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
    sizes = symbol_sizes(elf_path, ("portStackSlots", "tickStack", "int14Stacks"))
    stackSize = sizes["int14Stacks"] // 2
    paths, portStackSize = port_stack_paths(com, symbols, sizes)
    worst = max(paths, key=lambda row: row["bytes"])
    callBytes, tickBytes = stack_use(machine, stackSize), tick_stack_use(machine, sizes["tickStack"])
    for what, used, size, fix in (
            (f"a port's interrupt stack ({worst['path']})", worst["bytes"], portStackSize,
             "raise the deepest use stated in serial/include/port_stacks.h"),
            ("an INT 14h call's stack", callBytes, stackSize, "raise ZELKFOS_CALL_STACK_BYTES"),
            ("the tick's stack", tickBytes, sizes["tickStack"], "raise ZELKFOS_TICK_STACK_BYTES")):
        if used > size - STACK_MARGIN:
            raise CountError(f"{what}: {used} of {size} bytes used, more than {size - STACK_MARGIN} (the stack "
                             f"less the {STACK_MARGIN} bytes for what nests on it unmeasured): {fix}")
    return {"com": com_path, "comBytes": len(com), "residentBytes": resident, "installText": text, "rows": rows,
            "checks": checks, "stackBytes": callBytes, "stackSize": stackSize,
            "portStackPaths": paths, "serviceStackBytes": worst["bytes"], "serviceStackSize": portStackSize,
            "tickStackBytes": tickBytes, "tickStackSize": sizes["tickStack"]}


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
              f"of a port's interrupt stack by its service: {result['serviceStackBytes']} of "
              f"{result['serviceStackSize']}; of the timer tick's: {result['tickStackBytes']} of "
              f"{result['tickStackSize']} (foreign handlers that run on them, such as the BIOS's, not counted; "
              f"each may use at most the stack less {STACK_MARGIN} bytes, kept for them). A port's interrupt "
              "stack on each path, each on ZELKFOS's install for it:", "",
              "| path | stack | bytes |", "|---|---|---|"]
    lines += [f"| {row['path']} | COM{row['port']}'s | {row['bytes']} |" for row in result["portStackPaths"]]
    lines += ["", "Counter checks: " + "; ".join(f"{name}: expected {expected}, counted {counted}"
                                                 for name, expected, counted in result["checks"])]
    return "\n".join(lines) + "\n"


def main(argv):
    return isr_count.command(argv, "fossil_count", __doc__, measure, markdown)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
