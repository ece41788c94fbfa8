#!/usr/bin/python3
"""Counts the x86 instructions the serial interrupt service of a shipped .COM executes, from its entry to
its IRET, per received byte (FIFOs off, and FIFOs at trigger 8 when the driver has them: 8 bytes at the
trigger level, 3 at a character timeout) and per transmitter-empty interrupt.

usage: isr_count.py --com ZELKDEMO.COM --elf zelkdemo.elf [--markdown FILE] [--json FILE]

The real binary runs in a CPU emulator (unicorn, 16-bit real mode) from its start-up code, with just
enough of DOS (INT 21h), a 16550A on COM1, the 8259 and the timer modelled behind IN and OUT, and the
program's command line "COM1 2400 8 N 1". It opens the port and asks the console for a line; there the
emulation stops and interrupts are delivered by hand, as the CPU would: FLAGS, CS and IP pushed on the
interrupted stack, the interrupt flag cleared, CS:IP taken from the vector the open installed. A
repeated string instruction counts once. Library settings (txInterrupts, fifoTrigger) are set in memory
after the start-up code has cleared .bss, before programMain runs, as a program would set them before
constructing its port. Symbols come from `nm` on the .elf the DOS build keeps beside the .COM.

Two hand-counted routines check the counter first: one written here (19 instructions, 5 of them IN),
and the break counter entry of the binary itself (INC and IRET: 2). Each service is checked on the way:
one end of interrupt, sent with interrupts disabled and nothing pending; every register given back; the
received bytes in the receive ring; the bytes sent the ones queued.

A case the program does not link (the FIFO code, the second interrupt controller's entries) says "not
available". The rest of the machinery (check_open, hand_checks, receive_bursts, receive_fifo_rows,
transmit_rows) serves any program brought to where its port is open and it waits: zxfer_count.py counts
the FIFO cases on ZXFER.COM with it, fossil_count.py IRQ 4 against IRQ 10 on ZELKFOS.COM, and bench.py
puts them in one table beside ZELKDEMO's.
"""

import argparse
import collections
import json
import os
import statistics
import subprocess
import sys

from unicorn import Uc, UcError, UC_ARCH_X86, UC_MODE_16, UC_HOOK_CODE, UC_HOOK_INTR, UC_HOOK_INSN
from unicorn.x86_const import (
    UC_X86_INS_IN, UC_X86_INS_OUT, UC_X86_REG_AX, UC_X86_REG_BX, UC_X86_REG_CX, UC_X86_REG_DX,
    UC_X86_REG_SI, UC_X86_REG_DI, UC_X86_REG_BP, UC_X86_REG_ESP, UC_X86_REG_EAX, UC_X86_REG_EBX,
    UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_IP,
    UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_FS, UC_X86_REG_GS,
    UC_X86_REG_EFLAGS, UC_X86_REG_SP)

PROGRAM_SEGMENT = 0x1000
FIRST_FREE_SEGMENT = 0x2000      # DOS memory blocks come from here up
END_OF_MEMORY_SEGMENT = 0x9FFF
SENTINEL = 0x0600                 # linear; a HLT that the delivered interrupts return to (CS 0)
HAND_ROUTINE = 0x0700             # linear; the hand-counted routine
HAND_VECTOR = 0x60
COM1_BASE = 0x3F8
IRQ4_VECTOR = 0x0C
IRQ10_VECTOR = 0x72
SECOND_PIC_COMMAND = 0xA0
SECOND_PIC_MASK = 0xA1
CTRL_BREAK_VECTOR = 0x1B
INSTRUCTION_LIMIT = 100000

# push ax; push cx; push dx; mov dx,80h; mov cx,5; L: in al,dx; loop L; pop dx; pop cx; pop ax; iret
HAND_CODE = bytes([0x50, 0x51, 0x52, 0xBA, 0x80, 0x00, 0xB9, 0x05, 0x00, 0xEC, 0xE2, 0xFD,
                   0x5A, 0x59, 0x58, 0xCF])
HAND_COUNT = 3 + 2 + 5 * 2 + 3 + 1
HAND_INS = 5

SAVED_REGISTERS = [UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                   UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_DS, UC_X86_REG_ES,
                   UC_X86_REG_FS, UC_X86_REG_GS, UC_X86_REG_SS]
INTERRUPT_FLAG = 0x200
TRAP_FLAG = 0x100
CARRY_FLAG = 0x001

TRIGGER_LEVELS = {0: 1, 1: 4, 2: 8, 3: 14}
FIFO_BYTES = 16


class CountError(Exception):
    pass


class Uart:
    """A 16550A as far as the driver's open, sending and interrupt service touch it. Received bytes wait
    in `rx`; the transmitter finishes a byte only when the counter says so (`transmitterDone`). The line
    status errors waiting to be read (`lineErrors`: overrun, parity, framing, break) and the modem status
    lines (`setModemLines`, with their delta bits) raise their interrupts where IER enables them; with
    `refill` set, every byte read from RBR is followed by that byte again, a line that never stops; with
    `noise` set, every byte read from RBR leaves those error bits in LSR, a line at the wrong speed."""

    def __init__(self):
        self.rx = collections.deque()
        self.refill = None
        self.noise = 0
        self.lineErrors = 0
        self.msr = 0xB0             # CTS, DSR and DCD on, no change
        self.ier = self.lcr = self.mcr = self.dll = self.dlm = self.scratch = 0
        self.fifoEnabled = False
        self.trigger = 1
        self.holdingEmpty = True
        self.txPending = False      # the transmitter-empty condition, as IIR would report it
        self.txRoom = 1             # bytes THR takes before it is full again
        self.sent = []

    def transmitterDone(self):
        self.holdingEmpty = True
        self.txPending = True
        self.txRoom = FIFO_BYTES if self.fifoEnabled else 1

    def setModemLines(self, lines):
        """CTS (10h), DSR (20h), RI (40h) and DCD (80h) as `lines` gives them; a change sets its delta bit
        (for RI, its trailing edge), which the next read of MSR clears."""
        changed = (self.msr ^ lines) & 0xF0
        delta = changed >> 4 & 0x0B | (0x04 if self.msr & ~lines & 0x40 else 0)
        self.msr = lines & 0xF0 | self.msr & 0x0F | delta

    def ident(self):
        upper = 0xC0 if self.fifoEnabled else 0x00
        if self.ier & 0x04 and self.lineErrors:
            return upper | 0x06
        if self.ier & 0x01 and self.rx:
            if not self.fifoEnabled or len(self.rx) >= self.trigger:
                return upper | 0x04
            return upper | 0x0C     # character timeout: fewer than the trigger level, line quiet
        if self.ier & 0x02 and self.txPending:
            return upper | 0x02
        if self.ier & 0x08 and self.msr & 0x0F:
            return upper | 0x00
        return upper | 0x01

    def pending(self):
        return not self.ident() & 0x01

    def read(self, offset):
        dlab = self.lcr & 0x80
        if offset == 0:
            if dlab:
                return self.dll
            if not self.rx:
                return 0
            if self.refill is not None:
                self.rx.append(self.refill)
            self.lineErrors |= self.noise
            return self.rx.popleft()
        if offset == 1:
            return self.dlm if dlab else self.ier
        if offset == 2:
            value = self.ident()
            if value & 0x0F == 0x02:
                self.txPending = False   # reading IIR clears the transmitter-empty condition it reports
            return value
        if offset == 3:
            return self.lcr
        if offset == 4:
            return self.mcr
        if offset == 5:
            errors, self.lineErrors = self.lineErrors, 0    # reading LSR clears its error bits
            return (0x01 if self.rx else 0) | errors | (0x60 if self.holdingEmpty else 0)
        if offset == 6:
            value = self.msr
            self.msr &= 0xF0                                # reading MSR clears its delta bits
            return value
        return self.scratch

    def write(self, offset, value):
        dlab = self.lcr & 0x80
        if offset == 0:
            if dlab:
                self.dll = value
                return
            self.sent.append(value)
            self.txPending = False
            self.txRoom = max(0, self.txRoom - 1)
            self.holdingEmpty = False
        elif offset == 1:
            if dlab:
                self.dlm = value
                return
            # Enabling the transmitter-empty interrupt with THR empty raises it at once.
            if value & 0x02 and not self.ier & 0x02 and self.holdingEmpty:
                self.txPending = True
            self.ier = value & 0x0F
        elif offset == 2:
            self.fifoEnabled = bool(value & 0x01)
            self.trigger = TRIGGER_LEVELS[value >> 6] if self.fifoEnabled else 1
            if value & 0x02:
                self.rx.clear()
        elif offset == 3:
            self.lcr = value
        elif offset == 4:
            self.mcr = value
        elif offset == 7:
            self.scratch = value


class Machine:
    """The emulated PC: memory, the .COM loaded at PROGRAM_SEGMENT:0100, DOS, COM1 (and the UARTs
    addUart puts at other bases), the two 8259s, the timer."""

    def __init__(self, com, symbols, settings, console_lines):
        self.symbols = symbols
        self.uc = Uc(UC_ARCH_X86, UC_MODE_16)
        self.uc.mem_map(0, 0x110000)
        self.uart = Uart()
        self.uarts = {COM1_BASE: self.uart}
        self.imr = 0xFF
        self.imr2 = 0xFF               # the second controller's mask
        self.endsOfInterrupt = []      # (UART condition still pending, interrupts enabled) at each EOI
        self.eoiPorts = []             # the controller ports ends of interrupt went to, in order
        self.nextSegment = FIRST_FREE_SEGMENT
        self.allocations = []
        self.output = bytearray()
        self.console = list(console_lines)
        self.settings = settings
        self.stopReason = None
        self.stopAtTimer = False
        self.pitLow = True
        self.pitCount = 0xFFFF
        self.counting = False
        self.count = 0
        self.lastAddress = None
        self.insCount = collections.Counter()
        self.trace = []                # the bytes of each instruction counted, in order
        self.received = bytearray()    # the bytes handed to the receiver by receive_bursts, in order
        self.ringBytes = None          # the receive ring's size the program asks for

        self.uc.mem_write(self.linear(PROGRAM_SEGMENT, 0x100), com)
        psp = self.linear(PROGRAM_SEGMENT, 0)
        self.uc.mem_write(psp, bytes([0xCD, 0x20]) + END_OF_MEMORY_SEGMENT.to_bytes(2, "little"))
        tail = b" COM1 2400 8 N 1"
        self.uc.mem_write(psp + 0x80, bytes([len(tail)]) + tail + b"\r")
        self.uc.mem_write(SENTINEL, b"\xF4")
        self.uc.mem_write(0x0500, b"\xCF")   # every vector the program did not set: a bare IRET
        for vector in range(256):
            self.setVector(vector, 0, 0x0500)
        for register in (UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS):
            self.uc.reg_write(register, PROGRAM_SEGMENT)
        self.uc.reg_write(UC_X86_REG_SP, 0xFFFE)
        self.uc.reg_write(UC_X86_REG_EFLAGS, 0x0202)

        self.uc.hook_add(UC_HOOK_CODE, self.onInstruction)
        self.uc.hook_add(UC_HOOK_INTR, self.onInterrupt)
        self.uc.hook_add(UC_HOOK_INSN, self.onIn, None, 1, 0, UC_X86_INS_IN)
        self.uc.hook_add(UC_HOOK_INSN, self.onOut, None, 1, 0, UC_X86_INS_OUT)

    @staticmethod
    def linear(segment, offset):
        return (segment << 4) + offset

    def symbol(self, name):
        return self.linear(PROGRAM_SEGMENT, self.symbols[name])

    def word(self, linear):
        return int.from_bytes(self.uc.mem_read(linear, 2), "little")

    def vector(self, number):
        return self.word(number * 4 + 2), self.word(number * 4)

    def addUart(self, base):
        """Another 16550A, at `base`; returns it."""
        self.uarts[base] = Uart()
        return self.uarts[base]

    def uartAt(self, port):
        """The UART whose registers take `port` and the register's offset; (None, None) for none."""
        base = port & ~7
        return (self.uarts[base], port - base) if base in self.uarts else (None, None)

    def setVector(self, number, segment, offset):
        self.uc.mem_write(number * 4, offset.to_bytes(2, "little") + segment.to_bytes(2, "little"))

    # --- hooks ---

    def onInstruction(self, uc, address, size, data):
        if address == self.symbol("startProgram"):
            for name, value in self.settings.items():
                self.uc.mem_write(self.symbol(name), value.to_bytes(2, "little"))
        if self.counting:
            # A repeated string instruction comes back at the same address once per repetition.
            if address != self.lastAddress:
                self.count += 1
                self.trace.append(bytes(self.uc.mem_read(address, size)))
            self.lastAddress = address
            if self.count > INSTRUCTION_LIMIT:
                raise CountError("the interrupt service did not return within "
                                 f"{INSTRUCTION_LIMIT} instructions")

    def onIn(self, uc, port, size, data):
        if self.counting:
            self.insCount[port] += 1
        uart, offset = self.uartAt(port)
        if uart:
            return uart.read(offset)
        if port == 0x21:
            return self.imr
        if port == SECOND_PIC_MASK:
            return self.imr2
        if port == 0x40:
            if self.stopAtTimer and self.uart.sent:
                self.stop("the foreground waits on the timer after sending")
            value = self.pitCount & 0xFF if self.pitLow else self.pitCount >> 8
            self.pitLow = not self.pitLow
            return value
        return 0xFF

    def onOut(self, uc, port, size, value, data):
        uart, offset = self.uartAt(port)
        if uart:
            uart.write(offset, value)
        elif port == 0x21:
            self.imr = value
        elif port == SECOND_PIC_MASK:
            self.imr2 = value
        elif port == 0x20 and value == 0x20:
            interrupts = bool(self.uc.reg_read(UC_X86_REG_EFLAGS) & INTERRUPT_FLAG)
            self.endsOfInterrupt.append((any(uart.pending() for uart in self.uarts.values()), interrupts))
            self.eoiPorts.append(port)
        elif port == SECOND_PIC_COMMAND and value == 0x20:
            self.eoiPorts.append(port)
        elif port == 0x43:
            if value == 0xE2:
                self.pitLow = True      # read-back of the status byte: mode 3 next
                self.pitCount = 0x3636
            else:
                self.pitCount = (self.pitCount - 97) & 0xFFFF
                self.pitLow = True

    def onInterrupt(self, uc, number, data):
        if number != 0x21:
            raise CountError(f"the program raised INT {number:02X}h, which this emulation does not serve")
        ah = self.uc.reg_read(UC_X86_REG_AX) >> 8
        carry = False
        if ah == 0x4A:          # resize the program's block
            pass
        elif ah == 0x48:        # allocate memory
            paragraphs = self.uc.reg_read(UC_X86_REG_BX)
            segment = self.nextSegment
            self.nextSegment += paragraphs
            if self.nextSegment > END_OF_MEMORY_SEGMENT:
                raise CountError("the program asked for more memory than the emulation has")
            self.allocations.append((segment, paragraphs))
            self.uc.reg_write(UC_X86_REG_AX, segment)
        elif ah == 0x49:        # release memory
            pass
        elif ah == 0x35:        # get vector
            segment, offset = self.vector(self.uc.reg_read(UC_X86_REG_AX) & 0xFF)
            self.uc.reg_write(UC_X86_REG_ES, segment)
            self.uc.reg_write(UC_X86_REG_BX, offset)
        elif ah == 0x25:        # set vector
            self.setVector(self.uc.reg_read(UC_X86_REG_AX) & 0xFF, self.uc.reg_read(UC_X86_REG_DS),
                           self.uc.reg_read(UC_X86_REG_DX))
        elif ah == 0x40:        # write to a handle
            count = self.uc.reg_read(UC_X86_REG_CX)
            address = self.linear(self.uc.reg_read(UC_X86_REG_DS), self.uc.reg_read(UC_X86_REG_DX))
            self.output += self.uc.mem_read(address, count)
            self.uc.reg_write(UC_X86_REG_AX, count)
        elif ah == 0x44:        # device information: the console
            self.uc.reg_write(UC_X86_REG_DX, 0x81)
        elif ah == 0x3F:        # read from a handle: the console's next line, or stop here
            if not self.console:
                self.stop("the program waits for console input")
                return
            line = self.console.pop(0).encode() + b"\r\n"
            line = line[:self.uc.reg_read(UC_X86_REG_CX)]
            self.uc.mem_write(self.linear(self.uc.reg_read(UC_X86_REG_DS), self.uc.reg_read(UC_X86_REG_DX)),
                              line)
            self.uc.reg_write(UC_X86_REG_AX, len(line))
        elif ah == 0x4C:
            self.stop(f"the program ended with status {self.uc.reg_read(UC_X86_REG_AX) & 0xFF}")
            return
        else:
            raise CountError(f"the program called INT 21h function {ah:02X}h, which this emulation lacks")
        flags = self.uc.reg_read(UC_X86_REG_EFLAGS)
        self.uc.reg_write(UC_X86_REG_EFLAGS, flags | CARRY_FLAG if carry else flags & ~CARRY_FLAG)

    def stop(self, reason):
        self.stopReason = reason
        self.uc.emu_stop()

    # --- running ---

    def runForeground(self, expected):
        try:
            self.uc.emu_start(self.linear(PROGRAM_SEGMENT, 0x100), 0xFFFFFFFF)
        except UcError as error:
            raise CountError(f"the program faulted before {expected}: {error}") from error
        if self.stopReason != expected:
            raise CountError(f"expected the program to stop because {expected}, but it stopped because "
                             f"{self.stopReason}; its output: {self.output.decode(errors='replace')!r}")

    def deliver(self, vector):
        """Delivers one interrupt through `vector` and runs it to its IRET; returns the instructions
        counted. Fails when the service does not give back every register and the stack."""
        before = {register: self.uc.reg_read(register) for register in SAVED_REGISTERS}
        flags = self.uc.reg_read(UC_X86_REG_EFLAGS)
        ss, sp = before[UC_X86_REG_SS], before[UC_X86_REG_ESP] & 0xFFFF
        frame = flags & 0xFFFF, 0, SENTINEL
        for value in frame:
            sp = (sp - 2) & 0xFFFF
            self.uc.mem_write(self.linear(ss, sp), value.to_bytes(2, "little"))
        self.uc.reg_write(UC_X86_REG_SP, sp)
        self.uc.reg_write(UC_X86_REG_EFLAGS, flags & ~(INTERRUPT_FLAG | TRAP_FLAG))
        segment, offset = self.vector(vector)
        self.uc.reg_write(UC_X86_REG_CS, segment)
        self.uc.reg_write(UC_X86_REG_IP, offset)
        self.count, self.lastAddress, self.counting = 0, None, True
        self.insCount.clear()
        self.trace = []
        try:
            self.uc.emu_start(self.linear(segment, offset), SENTINEL)
        except UcError as error:
            raise CountError(f"the interrupt service through vector {vector:02X}h faulted: {error}") from error
        finally:
            self.counting = False
        landed = self.linear(self.uc.reg_read(UC_X86_REG_CS), self.uc.reg_read(UC_X86_REG_IP))
        if landed != SENTINEL:
            raise CountError(f"the service through vector {vector:02X}h stopped at {landed:05X}h, not at its IRET's "
                             f"return address")
        changed = [name for name, register in zip(
            ("EAX", "EBX", "ECX", "EDX", "ESI", "EDI", "EBP", "ESP", "DS", "ES", "FS", "GS", "SS"), SAVED_REGISTERS)
            if self.uc.reg_read(register) != before[register]]
        if changed:
            raise CountError(f"the service through vector {vector:02X}h changed {', '.join(changed)}")
        self.uc.reg_write(UC_X86_REG_EFLAGS, flags)
        return self.count


def read_symbols(elf, required=("startProgram", "com1Interrupt", "breakCounter", "txInterrupts")):
    try:
        text = subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        raise CountError(f"cannot read the symbols of {elf}: {error}") from error
    symbols = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) == 3:
            symbols[fields[2]] = int(fields[0], 16)
    for name in required:
        if name not in symbols:
            raise CountError(f"{elf} has no symbol {name}: not a program built with the library")
    return symbols


def check_match(com, symbols):
    # The entry starts with PUSHAD (66 60): a .COM from another build would not have it there.
    offset = symbols["com1Interrupt"] - 0x100
    if com[offset:offset + 2] != b"\x66\x60":
        raise CountError("the .COM does not match the .elf (no interrupt entry at com1Interrupt)")


def irq_vector(irq):
    return 0x08 + irq if irq < 8 else 0x70 + irq - 8


def check_open(machine, irq=4, entry="com1Interrupt"):
    """Fails unless the program's open put `entry` on the IRQ's vector and unmasked it (on the second
    controller, the cascade too), turned OUT2 on and enabled the receive interrupt; returns the vector."""
    vector = irq_vector(irq)
    if entry not in machine.symbols or machine.vector(vector) != (PROGRAM_SEGMENT, machine.symbols[entry]):
        raise CountError(f"the program did not install its entry {entry} on IRQ {irq}'s vector")
    if irq < 8:
        masked = machine.imr & 1 << irq
    else:
        masked = machine.imr2 & 1 << (irq - 8) or machine.imr & 1 << 2
    if masked or not machine.uart.mcr & 0x08 or not machine.uart.ier & 0x01:
        raise CountError(f"the program's open left IRQ {irq} masked, OUT2 off or the receive interrupt disabled")
    return vector


def opened(com, symbols, settings, console_lines=(), expect="the program waits for console input"):
    machine = Machine(com, symbols, settings, console_lines)
    machine.runForeground(expect)
    check_open(machine)
    return machine


def check_service(machine, label, rbr_reads=None):
    eoi = machine.endsOfInterrupt
    if len(eoi) != 1:
        raise CountError(f"{label}: {len(eoi)} ends of interrupt, not 1")
    pending, interrupts = eoi[0]
    if pending:
        raise CountError(f"{label}: end of interrupt sent with a UART condition still pending")
    if interrupts:
        raise CountError(f"{label}: end of interrupt sent with interrupts enabled")
    if rbr_reads is not None and machine.insCount[COM1_BASE] != rbr_reads:
        raise CountError(f"{label}: {machine.insCount[COM1_BASE]} reads of RBR, not {rbr_reads}")
    machine.endsOfInterrupt.clear()


def hand_checks(machine, break_entry="breakCounter", break_count=2, break_label="INC, IRET"):
    """The counter, checked on the routine counted by hand and on the binary's own Ctrl-Break entry."""
    machine.uc.mem_write(HAND_ROUTINE, HAND_CODE)
    machine.setVector(HAND_VECTOR, 0, HAND_ROUTINE)
    counted = machine.deliver(HAND_VECTOR)
    ins = machine.insCount[0x80]
    if (counted, ins) != (HAND_COUNT, HAND_INS):
        raise CountError(f"the counter is wrong: the hand-counted routine gave {counted} instructions "
                         f"and {ins} INs, not {HAND_COUNT} and {HAND_INS}")
    segment, offset = machine.vector(CTRL_BREAK_VECTOR)
    if (segment, offset) != (PROGRAM_SEGMENT, machine.symbols[break_entry]):
        raise CountError(f"the program did not install its Ctrl-Break entry {break_entry} on INT 1Bh")
    counted_break = machine.deliver(CTRL_BREAK_VECTOR)
    if counted_break != break_count:
        raise CountError(f"the counter is wrong: the Ctrl-Break entry ({break_label}) gave {counted_break}")
    return [("hand-counted routine (3 PUSH, 2 MOV, 5 x IN and LOOP, 3 POP, IRET)", HAND_COUNT, counted),
            (f"the binary's Ctrl-Break entry ({break_label})", break_count, counted_break)]


def receive_bursts(machine, vector, label, interrupts, per_interrupt, eoi_ports=(0x20,)):
    """Delivers `interrupts` interrupts through `vector`, each with `per_interrupt` bytes waiting in the
    UART; checks each service (one end of interrupt, to `eoi_ports` in that order; RBR read once a byte)
    and then that every byte handed over so far is in the receive ring, in order, from its start (the
    ring is the first block the program took from DOS). Returns the counts."""
    counts = []
    for _ in range(interrupts):
        data = bytes((0x40 + len(machine.received) + i) & 0xFF for i in range(per_interrupt))
        machine.uart.rx.extend(data)
        machine.received += data
        machine.eoiPorts.clear()
        counts.append(machine.deliver(vector))
        check_service(machine, label, rbr_reads=per_interrupt)
        if machine.eoiPorts != list(eoi_ports):
            raise CountError(f"{label}: ends of interrupt to ports {machine.eoiPorts}, not {list(eoi_ports)}")
    ring_segment = machine.allocations[0][0]
    stored = bytes(machine.uc.mem_read(machine.linear(ring_segment, 0), len(machine.received)))
    if stored != machine.received:
        raise CountError(f"{label}: the received bytes did not land in the receive ring: {stored.hex()}")
    return counts


def receive_without_fifo(com, symbols, samples=16):
    machine = opened(com, symbols, {"txInterrupts": 0})
    return machine, receive_bursts(machine, IRQ4_VECTOR, "received byte", samples, 1)


def receive_on_second_controller(com, symbols, samples=16):
    """COM1's entry for a port on the second controller, put on IRQ 10's vector by hand: the same service,
    then the end of interrupt to the second controller before the one to the first."""
    if "com1SecondInterrupt" not in symbols:
        return None, "not available: the program does not link the second interrupt controller's entries"
    machine = opened(com, symbols, {"txInterrupts": 0})
    machine.setVector(IRQ10_VECTOR, PROGRAM_SEGMENT, symbols["com1SecondInterrupt"])
    return receive_bursts(machine, IRQ10_VECTOR, "received byte on IRQ 10", samples, 1,
                          (SECOND_PIC_COMMAND, 0x20)), None


def receive_fifo_rows(machine, vector, trigger=8, interrupts=4, timeout_bytes=3):
    """Interrupts at the trigger level, then character timeouts with fewer bytes than it, on a machine
    whose program opened the port with the FIFOs at `trigger`; the two rows."""
    if not machine.uart.fifoEnabled or machine.uart.trigger != trigger:
        raise CountError(f"the program's open did not enable the FIFOs at trigger {trigger}")
    at_trigger = receive_bursts(machine, vector, f"{trigger} received bytes", interrupts, trigger)
    timeouts = receive_bursts(machine, vector, f"character timeout with {timeout_bytes} bytes", interrupts,
                              timeout_bytes)
    return [burst_row(f"received bytes, FIFOs at trigger {trigger} ({trigger} bytes per interrupt)", at_trigger,
                      trigger),
            burst_row(f"received bytes, FIFOs at trigger {trigger}, character timeout ({timeout_bytes} bytes per "
                      "interrupt)", timeouts, timeout_bytes)]


def burst_row(case, counts, per_interrupt):
    return {"case": case, "perInterrupt": statistics.median(counts),
            "perByte": statistics.median(counts) / per_interrupt, "samples": len(counts),
            "spread": [min(counts), max(counts)]}


def transmit_rows(machine, vector, expected, label):
    """Transmitter-empty interrupts through `vector` until the transmit ring runs dry, on a machine whose
    program has queued `expected` (what already went to THR included) and waits: the bytes sent must be
    those, and the service must turn its interrupt off once the ring is empty. The two rows."""
    sends, dry = [], None
    for _ in range(len(expected) + 2):
        before = len(machine.uart.sent)
        machine.uart.transmitterDone()
        counted = machine.deliver(vector)
        check_service(machine, "transmitter empty")
        written = len(machine.uart.sent) - before
        if written:
            sends.append((counted, written))
        else:
            dry = counted
            break
    if bytes(machine.uart.sent) != expected:
        raise CountError(f"the transmitter sent {bytes(machine.uart.sent)!r}, not {expected!r}")
    if dry is None or machine.uart.ier & 0x02:
        raise CountError("the service did not turn the transmitter-empty interrupt off when the ring ran dry")
    per_interrupt = [c for c, _ in sends]
    bytes_sent = sum(w for _, w in sends)
    return [{"case": f"transmitter empty, next bytes sent, {label} ({bytes_sent} bytes in {len(sends)} interrupts)",
             "perInterrupt": statistics.median(per_interrupt), "perByte": sum(per_interrupt) / bytes_sent,
             "samples": len(sends), "spread": [min(per_interrupt), max(per_interrupt)],
             "bytesPerInterrupt": bytes_sent / len(sends)},
            {"case": f"transmitter empty, ring ran dry, {label}", "perInterrupt": dry, "samples": 1,
             "spread": [dry, dry]}]


def transmit(com, symbols, fifo):
    settings = {"txInterrupts": 1}
    label = "FIFOs on" if fifo else "FIFOs off"
    if fifo:
        if "fifoTrigger" not in symbols:
            return [{"case": f"transmitter empty, {label}",
                     "note": "not available: the program does not link the FIFO code (no fifoTrigger)"}]
        settings["fifoTrigger"] = 8
    line = "AT" + "0123456789" * 4
    machine = Machine(com, symbols, settings, [line])
    machine.stopAtTimer = True
    machine.runForeground("the foreground waits on the timer after sending")
    if fifo and not machine.uart.fifoEnabled:
        raise CountError("the program's open did not enable the FIFOs")
    return transmit_rows(machine, IRQ4_VECTOR, (line + "\r").encode(), label)


def measure(com_path, elf_path):
    with open(com_path, "rb") as f:
        com = f.read()
    symbols = read_symbols(elf_path)
    check_match(com, symbols)

    machine, rx_counts = receive_without_fifo(com, symbols)
    checks = hand_checks(machine)
    rows = [burst_row("received byte, FIFOs off (1 byte per interrupt)", rx_counts, 1)]
    second_counts, second_note = receive_on_second_controller(com, symbols)
    label = "received byte on IRQ 10 (second controller), FIFOs off"
    rows.append(burst_row(label, second_counts, 1) if second_counts else {"case": label, "note": second_note})
    if "fifoTrigger" in symbols:
        rows += receive_fifo_rows(opened(com, symbols, {"txInterrupts": 0, "fifoTrigger": 8}), IRQ4_VECTOR)
    else:
        note = "not available: the program does not link the FIFO code (no fifoTrigger)"
        rows += [{"case": "received bytes, FIFOs at trigger 8 (8 bytes per interrupt)", "note": note},
                 {"case": "received bytes, FIFOs at trigger 8, character timeout (3 bytes per interrupt)",
                  "note": note}]
    rows += transmit(com, symbols, fifo=False) + transmit(com, symbols, fifo=True)
    return {"com": com_path, "comBytes": len(com), "checks": checks, "rows": rows}


def markdown(result):
    lines = [f"Instructions from the interrupt entry to its IRET, counted on `{result['com']}` "
             f"({result['comBytes']} bytes)", "",
             "| case | per interrupt (median) | min..max | per byte | interrupts |", "|---|---|---|---|---|"]
    for row in result["rows"]:
        lines.append("| " + " | ".join([row["case"]] + row_cells(row)) + " |")
    lines += ["", "Counter checks: " + "; ".join(f"{name}: expected {expected}, counted {counted}"
                                                 for name, expected, counted in result["checks"])]
    return "\n".join(lines) + "\n"


def row_cells(row):
    if "note" in row:
        return [row["note"], "", "", ""]
    per_byte = f"{row['perByte']:.1f}" if "perByte" in row else ""
    return [f"{row['perInterrupt']:g}", f"{row['spread'][0]}..{row['spread'][1]}", per_byte, str(row["samples"])]


def programs_markdown(results):
    """One table of the counts taken on several programs, each row naming its program, then each program's
    counter checks."""
    lines = ["Instructions from the interrupt entry to its IRET, each case counted on a shipped program that "
             "links what it needs", "",
             "| program | case | per interrupt (median) | min..max | per byte | interrupts |",
             "|---|---|---|---|---|---|"]
    for result in results:
        name = os.path.basename(result["com"])
        for row in result["rows"]:
            lines.append("| " + " | ".join([name, row["case"]] + row_cells(row)) + " |")
    lines.append("")
    for result in results:
        lines.append(f"Counter checks on {os.path.basename(result['com'])} ({result['comBytes']} bytes): " +
                     "; ".join(f"{name}: expected {expected}, counted {counted}"
                               for name, expected, counted in result["checks"]))
    return "\n".join(lines) + "\n"


def command(argv, name, doc, measure_com, to_markdown):
    """The command line of a counter: --com and --elf in, the markdown printed, --markdown and --json out."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--com", required=True)
    parser.add_argument("--elf", required=True)
    parser.add_argument("--markdown")
    parser.add_argument("--json")
    options = parser.parse_args(argv)
    try:
        result = measure_com(options.com, options.elf)
    except (CountError, OSError) as error:
        print(f"{name}: {error}", file=sys.stderr)
        return 1
    text = to_markdown(result)
    print(text, end="")
    if options.markdown:
        with open(options.markdown, "w") as f:
            f.write(text)
    if options.json:
        with open(options.json, "w") as f:
            json.dump(result, f, indent=1)
    return 0


def main(argv):
    return command(argv, "isr_count", __doc__, measure, markdown)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
