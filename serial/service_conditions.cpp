// The interrupt service's conditions other than plain received data: line and modem status, the
// transmitter, and flow control; the character timeout goes to the FIFOs' part (fifo_service.cpp). Built
// for size; the entries' fast path is in interrupt_service.cpp.
#include "pic_8259.h"
#include "port_control_block.h"
#include "port_features.h"
#include "uart_8250.h"

// A change of CTS matters only to flow control, which serves it where the program has linked it; a
// character timeout only to the FIFOs, likewise.
#pragma weak followClearToSend
#pragma weak serviceCharacterTimeout

// Sending was held and may go on: the transmitter interrupt, turned off while held, comes at once when it
// is turned on again with the holding register empty.
void resumeSending(PortControlBlock& b)
{
    if (b.txStalled && b.txHeld == 0) {
        b.txStalled = 0;
        platform::outByte(uartPort(b, UartRegister::interruptEnable), EnabledInterrupts::sending);
        settle();
    }
}

bool storeReceived(PortControlBlock& b, uint8_t byte)
{
    uint16_t write = b.rxWrite;
    uint16_t next = b.rxRing.next(write);
    if (next == b.rxRead) {
        b.rxDropped = static_cast<uint16_t>(b.rxDropped + 1);
        return false;
    }
    platform::selectFar(b.rxBuffer);
    platform::farWriteSelected(write, byte);
    b.rxWrite = next;
    return true;
}

// Received data byte by byte, interrupts disabled: with flow control or watched bytes, and for the bytes below a FIFO's
// trigger level, where speed matters less than size.
void receiveWithFlowControl(PortControlBlock& b, uint16_t count)
{
    do {
        uint8_t byte = platform::inByte(uartPort(b, UartRegister::receiveBuffer));
        settleAfterReceive();
        if (b.flowOps != nullptr)
            b.flowOps->store(b, byte);
        else
            storeReceived(b, byte);
    } while (--count != 0);
}

namespace {

inline uint8_t readStatus(uint16_t port)
{
    platform::disableInterrupts();
    uint8_t status = platform::inByte(port);
    settle();
    platform::enableInterrupts();
    return status;
}

}  // namespace

void countLineErrors(PortControlBlock& b, uint8_t status)
{
    if (status & LineStatus::overrun)
        ++b.overruns;
    if (status & LineStatus::breakInterrupt) {
        // The UART flags the zero byte a break loads as a framing error too.
        ++b.breaks;
        return;
    }
    if (status & LineStatus::parityError)
        ++b.parityErrors;
    if (status & LineStatus::framingError)
        ++b.framingErrors;
}

namespace {

// Hands the bytes from `next` (the one after txOut, which is not txIn) on to THR, up to `room` of them,
// interrupts disabled, and returns the room left: the indices stay in registers and txOut is stored once
// (txIn cannot move while the foreground is held off).
inline uint16_t sendBurst(PortControlBlock& b, uint16_t next, uint16_t room)
{
    const uint16_t in = b.txIn;
    const uint16_t port = uartPort(b, UartRegister::transmitHolding);
    platform::selectFar(b.txBuffer);
    uint16_t out;
    do {
        platform::outByte(port, platform::farReadSelected(next));
        settle();
        out = next;
        next = b.txRing.next(out);
    } while (--room != 0 && next != in);
    b.txOut = out;
    return room;
}

}  // namespace

void feedTransmitter(PortControlBlock& b)
{
    uint16_t room = b.txBurst;
    const uint8_t control = b.pendingControl;
    if (control != 0) {
        platform::outByte(uartPort(b, UartRegister::transmitHolding), control);
        settle();
        b.pendingControl = 0;
        --room;
    }
    if (b.txActive != 0 && room != 0) {
        uint16_t next = b.txRing.next(b.txOut);
        if (next == b.txIn) {
            // Everything handed over, and this interrupt says the last of it has gone: the ring is idle,
            // txOut == txIn, where the next byte to start it will be stored.
            if (room == b.txBurst) {
                b.txOut = next;
                b.txActive = 0;
            }
        } else if (b.txHeld != 0) {
            // Held (nothing changes that while interrupts are off): with nothing handed over the
            // transmitter interrupt goes off below, until resumeSending turns it on again.
            if (room == b.txBurst)
                b.txStalled = 1;
        } else {
            room = sendBurst(b, next, room);
        }
    }
    if (room == b.txBurst) {
        // Nothing handed over: no transmitter-empty interrupt until there is something to send.
        platform::outByte(uartPort(b, UartRegister::interruptEnable), EnabledInterrupts::receiving);
        settle();
    }
}

namespace {
// Puts `enabled` in IER and returns what was there: 0 takes the UART's interrupt line low, and giving back
// what that returned raises it again.
uint8_t exchangeInterruptEnable(const PortControlBlock& b, uint8_t enabled)
{
    const uint16_t enable = uartPort(b, UartRegister::interruptEnable);
    uint8_t was = platform::inByte(enable);
    settle();
    platform::outByte(enable, enabled);
    settle();
    return was;
}

// The non-specific end-of-interrupt of `irq`: to the second controller, then the first.
void endInterrupt(uint8_t irq)
{
    if (irq >= Pic::firstIrqOfSecond)
        platform::outByte(Pic::secondCommandPort, Pic::endOfInterrupt);
    platform::outByte(Pic::commandPort, Pic::endOfInterrupt);
}
}  // namespace

void endInterruptStillPending(PortControlBlock& b)
{
    uint8_t enabled = exchangeInterruptEnable(b, 0);
    endInterrupt(b.irq);
    exchangeInterruptEnable(b, enabled);
}

void endLineInterruptStillPending(const PortControlBlock& first)
{
    // Which UART still asserts is not known without reading IIR, which would clear a transmitter-empty
    // condition: every one on the line goes low, as the line only falls when the last of them does. The
    // same walk over the ports on the line lowers them (each IER exchanged for 0), and after the
    // end-of-interrupt raises them (each given back what it had).
    uint8_t enabled[portCount] = {};
    for (uint16_t raising = 0; raising < 2; ++raising) {
        if (raising)
            endInterrupt(first.irq);
        for (uint16_t index = first.index; index < portCount; ++index) {
            const PortControlBlock& b = *portBlocks[index];
            if (b.onLine && b.irq == first.irq)
                enabled[index] = exchangeInterruptEnable(b, enabled[index]);
        }
    }
}

namespace {
// The line status, the modem status, or a code no 8250-family UART gives: for that one both status
// registers are read, which clear every condition a read can clear, and what they say is kept; the pass
// bound ends a UART that still asserts. Apart from serviceCondition, which then keeps no registers of its
// own on the counted paths it hands on.
__attribute__((noinline)) void serviceStatus(PortControlBlock& b, uint8_t condition)
{
    if (condition != InterruptIdent::modemStatus) {
        uint8_t status = readStatus(uartPort(b, UartRegister::lineStatus));
        b.lineEvent = 1;
        b.lastLineStatus = status;
        countLineErrors(b, status);
        if (condition == InterruptIdent::lineStatus)
            return;
    }
    uint8_t status = readStatus(uartPort(b, UartRegister::modemStatus));
    b.modemEvent = 1;
    b.lastModemStatus = status;
    // RTS/CTS is in force only where the program has flow control.
    if (condition == InterruptIdent::modemStatus && (b.flow & FlowControl::rtsCts) && &followClearToSend != nullptr)
        followClearToSend(b, status);
}
}  // namespace

// Compares in the order of the counted paths (the transmitter-empty interrupt, received data with flow
// control, the character timeout), which a table of jumps would not make shorter.
void serviceCondition(PortControlBlock& b)
{
    const uint8_t condition = b.ident & InterruptIdent::conditionMask;
    if (condition == InterruptIdent::transmitterEmpty) {
        platform::disableInterrupts();
        feedTransmitter(b);
        platform::enableInterrupts();
        return;
    }
    // Without the FIFO code a character timeout comes only from FIFOs another program turned on behind
    // the driver: taken as received data, one byte, whose read ends the timeout; the UART reports the
    // next one four character times later, and bytes from the trigger level up come as received data.
    if (condition == InterruptIdent::receivedData ||
        (condition == InterruptIdent::characterTimeout && &serviceCharacterTimeout == nullptr)) {
        platform::disableInterrupts();
        receiveWithFlowControl(b, b.rxBurst);
        platform::enableInterrupts();
        return;
    }
    if (condition == InterruptIdent::characterTimeout) {
        serviceCharacterTimeout(b);
        return;
    }
    serviceStatus(b, condition);
}
