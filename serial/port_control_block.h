// The driver's internals: the four static per-port records shared by the foreground and the interrupt
// service, the constant tables a port's resources come from, the register-access primitives with their
// settling delay, and the open, close and service functions that work on the records.
#ifndef SERIAL_PORT_CONTROL_BLOCK_H
#define SERIAL_PORT_CONTROL_BLOCK_H

#include <platform.h>
#include <stdint.h>

#include <port_stacks.h>
#include <serial_port.h>

#include "pic_8259.h"
#include "uart_8250.h"

class BreakWatcher;
struct PortFeatures;
struct PortControlBlock;
struct RunPathsFeature;
struct SecondControllerFeature;

// Flow control's work where the driver's own paths hand over to it (flow_control.cpp): reached only
// through a port's flowOps, so that a program without flow control does not carry it. Watched bytes
// take the same path: flowOps is set while the port has flow control or watches for bytes.
struct FlowControlFeature {
    // A received byte, interrupts disabled: watched bytes are noted, XON and XOFF steer sending, the
    // high mark stops the peer.
    void (*store)(PortControlBlock& b, uint8_t byte);
    // Lets a throttled sender go again once the ring has drained to its low mark. Foreground.
    void (*releaseSender)(PortControlBlock& b);
    // The polled send (transmitNow) with flow control. Foreground.
    void (*transmit)(PortControlBlock& b, char c);
};

// The arithmetic of the driver's two rings, one ring of `size` places each, on indices already wrapped
// (0 to size - 1): each index is one 16-bit word written whole by one side, so the other may read it at
// any time. The writer stops one place short of the reader, so a ring holds at most size - 1 bytes.
// - Receive ring: the service stores at rxWrite, the foreground takes at rxRead; the bytes waiting are
//   those from rxRead up to rxWrite, and rxRead == rxWrite is empty.
// - Transmit ring: the foreground stores at txIn. While sending (txActive), the byte at txOut is in the
//   transmitter (the last one handed over, by the service or by putChar starting the ring): the bytes
//   still to hand over are those after txOut up to txIn, and txIn == txOut is full. While idle, txOut ==
//   txIn, and the next byte stored there starts the ring.
struct Ring {
    uint16_t size;

    // Written as the interrupt service's bursts want it: the increment, then the wrap as a store of 0.
    uint16_t next(uint16_t index) const
    {
        uint16_t after = static_cast<uint16_t>(index + 1);
        if (after == size)
            after = 0;
        return after;
    }
    uint16_t previous(uint16_t index) const { return static_cast<uint16_t>(index == 0 ? size - 1 : index - 1); }
    // The bytes from `from` up to (not including) `to`.
    uint16_t fill(uint16_t from, uint16_t to) const
    {
        return static_cast<uint16_t>(to >= from ? to - from : to + size - from);
    }
};

// Ownership of the shared fields: "foreground" is the port's operations, "service" the interrupt service.
// The foreground may compare the ring indices without disabling interrupts, as each is one 16-bit word
// written whole by exactly one side, already wrapped.
struct PortControlBlock {
    platform::FarAddress savedVector;   // the IRQ vector as found at open; put back at close
    platform::FarAddress rxBuffer;      // receive ring; 0 while closed
    platform::FarAddress txBuffer;      // transmit ring; 0 unless txInterrupts was set at open
    SerialPort* owner;                  // the object that opened the port; null while closed
    BreakWatcher* watcher;              // created at open, destroyed at close; null when opened resident

    // The UART's base I/O address: each register is at base + its UartRegister offset (uartPort), RBR
    // and THR at the base itself. IIR's address is kept as well: the service reads it on every pass,
    // and the addition would cost each pass an instruction.
    uint16_t base;
    uint16_t iir;

    // The rings' indices, as Ring says.
    volatile uint16_t rxRead;    // written by the foreground: next byte to take
    volatile uint16_t rxWrite;   // written by the service: where the next received byte goes
    Ring rxRing;
    volatile uint16_t txOut;     // written by the service, and by the foreground starting or emptying the
                                 // ring with interrupts off
    volatile uint16_t txIn;      // written by the foreground with interrupts off: where the next byte goes
    Ring txRing;

    uint16_t index;              // 0 for COM1 to 3 for COM4; set by the open
    uint16_t irq;                // 3 to 15; an IRQ 2 asked for is served as IRQ 9
    uint16_t vector;             // 08h to 0Fh on the first controller, 70h to 77h on the second

    volatile int16_t lineEvent;      // set by the service, cleared by the foreground with interrupts off
    volatile int16_t modemEvent;     // likewise
    uint8_t irqMask;                 // mask byte with only this port's IRQ bit clear, on its controller
    volatile uint8_t lastLineStatus; // written by the service with lineEvent
    volatile uint8_t lastModemStatus;
    // The registers the close puts back, in the order the open reads them (openSteps).
    uint8_t savedIer;
    uint8_t savedLcr;
    uint8_t savedMcr;
    uint8_t savedDll;
    uint8_t savedDlm;
    uint8_t savedPicMask;            // the mask register of the IRQ's controller as found at open

    // Received bytes that found the receive ring full and were dropped, the unread ones being kept.
    // Written by the service, and by ungetChar with interrupts off; wraps at 65536.
    volatile uint16_t rxDropped;
    // Nonzero while interrupt-driven sending is under way: set by putChar (interrupts off) when it starts
    // an idle ring, cleared by the service when the ring runs dry. It tells a full transmit ring
    // (txIn == txOut while sending) from an idle one (txIn == txOut, nothing sending).
    volatile uint16_t txActive;

    // FIFOs: fixed at open. Without fifoTrigger, or on a UART without usable FIFOs, one byte each way.
    uint16_t uartType;         // UartType found by the open; UartType::none when fifoTrigger was 0
    uint16_t rxBurst;          // bytes a received-data interrupt guarantees: the trigger level, or 1
    uint16_t txBurst;          // bytes one transmitter-empty interrupt may hand over: 16, or 1
    uint8_t fifosFound;        // the IIR's FIFO bits as the open found them; the close puts them back
    uint8_t fastCondition;     // the IIR condition the service's fast path takes: received data, or
                               // none (0xFF) when flow control needs every byte looked at
    uint8_t ident;             // the IIR condition the service hands to its other branches
    // The service's passes still allowed in this interrupt: here, not in a register, as the receive
    // burst needs every one. Only the port's service uses it (its entry is never re-entered).
    uint16_t passesLeft;
    // Milliseconds the transmit ring may stand still before its interrupt counts as lost: far longer
    // than a character at the port's divisor (about five of eleven bits), plus 20.
    uint16_t txStallMs;

    // Flow control: fixed at open from flowControl.
    uint8_t flow;              // FlowControl bits in force
    const FlowControlFeature* flowOps;  // flow control's code while flow is nonzero, else null
    const RunPathsFeature* runs;        // read's and write's run paths, fixed at open; null: byte by byte
    // The second controller's part while the port's IRQ is one of its lines, else null; fixed at open.
    const SecondControllerFeature* second;
    uint16_t rxHighMark;       // ring fill at which the service throttles the sender
    uint16_t rxLowMark;        // ring fill at which the foreground lets it go again
    // From rxThrottled to watchedSeen the open clears the fields in one go: what an open must not clear
    // stays out of this run.
    volatile uint8_t rxThrottled;    // set by the service; cleared by the foreground, interrupts off
    volatile uint8_t txHeld;         // TransmitHold bits: written by the service (and the open)
    volatile uint8_t txStalled;      // the service turned the transmitter interrupt off while held;
                                     // cleared, interrupts off, by whoever starts it again
    volatile uint8_t pendingControl; // XON or XOFF still to send ahead of the data; 0 when none.
                                     // Written with interrupts off by both sides.

    // The LSR's error bits counted, by countLineErrors: from the service, and from the foreground with
    // interrupts off. Zeroed at open and by resetLineErrors, interrupts off. Every access is in the service
    // or between disabling and enabling interrupts, which no load or store moves across: not volatile, so
    // that a count goes up in one instruction.
    uint16_t overruns;
    uint16_t parityErrors;
    uint16_t framingErrors;
    uint16_t breaks;

    // Nonzero when the open gave the port a transmit ring (its txInterrupts setting); fixed at open.
    uint8_t sendsByInterrupt;
    // Nonzero while the port's UART is served on its line: set by the open just before its entry goes
    // into the vector, cleared by the close just after it masks the line. The entry of a line that
    // several ports share serves every port on it that has this set.
    uint8_t onLine;

    // Watched bytes (SerialPort::watchBytes): while watching, a received byte equal to either of watched
    // is kept out of the ring and noted in watchedSeen. watching and watched are written by the
    // foreground with interrupts off and read by the service; watchedSeen is set by the service and
    // cleared by the foreground with interrupts off. Zeroed at open.
    uint8_t watching;
    uint8_t watched[2];
    volatile uint8_t watchedSeen;

    // The stack the port's interrupt entries switch to, set by the open before its entry goes into the
    // vector, and the interrupted stack while the service runs. Last, so that the earlier fields stay
    // within the short displacements the service addresses them with.
    platform::EntryFrame entryFrame;
};

// The driver's policy on the UART's interrupts (IER): what a port enables while it only receives, and
// while the transmitter-empty interrupt drives sending (or a control byte waits) as well.
namespace EnabledInterrupts {
constexpr uint8_t receiving = InterruptEnable::receivedData | InterruptEnable::lineStatus |
                              InterruptEnable::modemStatus;                  // 0x0D
constexpr uint8_t sending = receiving | InterruptEnable::transmitterEmpty;  // 0x0F
}  // namespace EnabledInterrupts

// Why sending is held (txHeld).
namespace TransmitHold {
constexpr uint8_t clearToSendLow = 0x01;
constexpr uint8_t xoffReceived = 0x02;
constexpr uint8_t heldByProgram = 0x04;  // SerialPort::holdSending
}  // namespace TransmitHold

constexpr uint8_t xonByte = 0x11;
constexpr uint8_t xoffByte = 0x13;

constexpr uint16_t portCount = 4;

extern PortControlBlock com1Block;
extern PortControlBlock com2Block;
extern PortControlBlock com3Block;
extern PortControlBlock com4Block;
// The blocks by port index.
extern PortControlBlock* const portBlocks[portCount];

// The I/O address of the UART register at `offset` (a UartRegister) of the port's UART.
inline uint16_t uartPort(const PortControlBlock& b, uint16_t offset) { return static_cast<uint16_t>(b.base + offset); }
extern const uint8_t irqMasks[8];
extern const uint8_t defaultIrq[portCount];
extern const uint16_t defaultBase[portCount];
// The port's base address when the open is given none: the one the BIOS lists for it at 0040:0000, or
// defaultBase where the BIOS lists none.
uint16_t portBase(uint16_t index);

// Whether a UART answers at the base address (reads only: a floating bus reads 0xFF).
bool uartPresent(uint16_t base);

// Four reads of the interrupt controller's mask register: the delay that lets a slow UART settle after
// an access (the received-data read in the interrupt service uses two). Straight-line reads: the interrupt
// service pays for every instruction around them, and for a call where -Os would make one.
__attribute__((always_inline)) inline void settle()
{
    platform::inByte(Pic::maskPort);
    platform::inByte(Pic::maskPort);
    platform::inByte(Pic::maskPort);
    platform::inByte(Pic::maskPort);
}
__attribute__((always_inline)) inline void settleAfterReceive()
{
    platform::inByte(Pic::maskPort);
    platform::inByte(Pic::maskPort);
}
// The write takes the value first, so that it arrives in AL and the port in DX, where OUT wants them.
void uartOut(uint8_t value, uint16_t port);
inline void uartWrite(uint16_t port, uint8_t value) { uartOut(value, port); }
uint16_t uartRead(uint16_t port);
// The same on the register at `offset` (a UartRegister) of the block's UART.
void writeRegister(const PortControlBlock& b, uint16_t offset, uint8_t value);
uint16_t readRegister(const PortControlBlock& b, uint16_t offset);
// Programs the divisor through the divisor latch, then leaves LCR at `lineControl`. The service must not
// run meanwhile: RBR and IER answer as DLL and DLM.
void writeDivisor(const PortControlBlock& b, uint8_t lineControl, uint16_t divisor);
// How long the transmitter may stay silent with bytes to send before it counts as stalled, for a divisor.
inline uint16_t stallMsFor(uint16_t divisor) { return static_cast<uint16_t>(divisor / 2 + 20); }

// The first object constructed for a port opens it and the opener's destruction closes it; a counted
// break closes every open port and ends the program.
// The open takes its settings and features from openSettings and openFeatures (port_features.h).
void openPort(SerialPort& object, uint16_t bufferSize, int16_t irq, uint16_t baseAddress);
void closePort(PortControlBlock& block);
[[noreturn]] void breakShutdown();
// Polled sending: one byte to the transmitter from the foreground.
void transmitNow(PortControlBlock& block, char c);
// Makes the transmit ring busy with the byte at `at` the first to go; false when flow control holds
// sending, and the byte then waits for the service. Interrupts disabled.
bool startRing(PortControlBlock& block, uint16_t at);

// The interrupt entries of a port alone on its line of the first controller, by port index.
extern "C" void com1Interrupt();
extern "C" void com2Interrupt();
extern "C" void com3Interrupt();
extern "C" void com4Interrupt();
extern const platform::InterruptEntry firstControllerEntries[portCount];
// The same for a port on the second controller: end of interrupt to the second, then the first.
extern "C" void com1SecondInterrupt();
extern "C" void com2SecondInterrupt();
extern "C" void com3SecondInterrupt();
extern "C" void com4SecondInterrupt();
extern const platform::InterruptEntry secondControllerEntries[portCount];
// The mask register of the IRQ's controller.
inline uint16_t maskPortOf(const PortControlBlock& b)
{
    return b.irq >= Pic::firstIrqOfSecond ? Pic::secondMaskPort : Pic::maskPort;
}
// The entry of a line several open ports share, named by the first of them (the lowest port index):
// it serves each port on the line in turn until none has anything pending, then ends the interrupt once.
// COM4, the last, is never the first of two, and has none.
extern "C" void com1LineInterrupt();
extern "C" void com2LineInterrupt();
extern "C" void com3LineInterrupt();
extern const platform::InterruptEntry sharedLineEntries[portCount - 1];
// The top of the private stack of each port's entries, by port index (see entryFrame), which the open
// reads: the program's ZELK_PORT_STACKS or the library's, or a program's own table whose entries it sets
// before it opens each port (ZELKFOS's, which gives the ports it serves the first of its stacks).
extern uint32_t* portEntryStackTops[portCount];
static_assert(PortStacks::ports == portCount, "a stack for every port");

// The service of one port, from a shared line's entry: whether the UART had anything
// pending. Returns with interrupts enabled.
bool serviceInterrupts(PortControlBlock& block);
// Every condition but received data without flow control, on the IIR value that reported it (b.ident):
// kept off the entries' fast path, so that a received byte pays only for what it uses.
void serviceCondition(PortControlBlock& block);

// The end of an interrupt whose service ran out of passes with a condition still pending, the UART's
// interrupt line high: with no new edge the edge-triggered controller would never ask again and the port
// would go deaf. The line is taken low (IER 0) across the end-of-interrupt, to the port's controller and
// the first, and raised again after it, so that the condition asks afresh. Interrupts disabled.
void endInterruptStillPending(PortControlBlock& block);
// The same for a shared line's entry whose rounds ran out: every UART on the line (the first's and those
// after it) taken low across the end-of-interrupt, each raised again after it. Interrupts disabled.
void endLineInterruptStillPending(const PortControlBlock& first);

// A received byte into the ring, or counted as dropped when the ring is full: whether it went in.
// Interrupts disabled.
bool storeReceived(PortControlBlock& block, uint8_t byte);
// Turns the transmitter interrupt back on when sending was held and no longer is. Interrupts disabled.
void resumeSending(PortControlBlock& block);

// The transmitter-empty work, for the service and for a foreground that restarts a stalled transmitter:
// hands the next bytes of the ring (a pending XON or XOFF first) to the UART, or turns the transmitter
// interrupt off when there is nothing to send or sending is held. Interrupts disabled.
void feedTransmitter(PortControlBlock& block);
// Lets the transmit ring drain and the transmitter empty, for no longer than that takes at the port's
// divisor plus a margin. Foreground, interrupts enabled.
void drainTransmitter(PortControlBlock& block);
// Sends XON or XOFF ahead of the data: at once if the holding register is empty, else at the next
// transmitter-empty interrupt. Interrupts disabled.
void sendControl(PortControlBlock& block, uint8_t control);
// Records a line status read outside the line-status interrupt when it carries error bits, which the read
// has cleared: lineStatusEvent reports them. Interrupts disabled.
// Adds a line status's error bits to the port's counts; a break is not also a framing error. Interrupts
// disabled, or in the service.
void countLineErrors(PortControlBlock& block, uint8_t status);
inline void keepLineErrors(PortControlBlock& b, uint8_t status)
{
    if (status & LineStatus::errors) {
        b.lastLineStatus = status;
        b.lineEvent = 1;
        countLineErrors(b, status);
    }
}

// The line status read by the foreground, its error bits kept as keepLineErrors does. Interrupts disabled.
uint8_t lineStatusKept(PortControlBlock& block);

#include <break_watcher.h>

// Whether a break was counted for the open port b: never for a port opened resident, which has no watcher.
inline bool breakCounted(const PortControlBlock& b) { return b.watcher != nullptr && b.watcher->broken(); }

#endif
