// The interrupt service: empties every condition the UART has pending, then the entry sends one
// end-of-interrupt.
#include "port_control_block.h"
#include "uart_registers.h"

namespace {

// Passes of one interrupt. A sound UART has nothing left after a handful (a pass empties a whole FIFO);
// one that never stops asserting would otherwise hold the CPU for ever. Past the bound the entry sends
// its end-of-interrupt with the condition still pending: the port goes deaf instead of the machine.
constexpr uint16_t maxPasses = 32;

void stopSender(PortControlBlock& b)
{
    b.rxThrottled = 1;
    if (b.flow & FlowControl::rtsCts) {
        uint8_t mcr = platform::inByte(b.mcr);
        settle();
        platform::outByte(b.mcr, static_cast<uint8_t>(mcr & ~ModemControl::rts));
        settle();
    }
    if (b.flow & FlowControl::xonXoff)
        sendControl(b, xoffByte);
}

// Sending was held and may go on: the transmitter interrupt, turned off while held, comes at once when it
// is turned on again with the holding register empty.
void resumeSending(PortControlBlock& b)
{
    if (b.txStalled && b.txHeld == 0) {
        b.txStalled = 0;
        platform::outByte(b.ier, InterruptEnable::all);
        settle();
    }
}

// A received byte with flow control on: XON and XOFF from the peer steer sending and are not data; the
// ring passing its high mark stops the peer.
void storeWithFlowControl(PortControlBlock& b, uint8_t byte)
{
    if (b.flow & FlowControl::xonXoff) {
        if (byte == xoffByte) {
            b.txHeld = static_cast<uint8_t>(b.txHeld | TransmitHold::xoffReceived);
            return;
        }
        if (byte == xonByte) {
            b.txHeld = static_cast<uint8_t>(b.txHeld & ~TransmitHold::xoffReceived);
            resumeSending(b);
            return;
        }
    }
    uint16_t write = b.rxWrite;
    uint16_t next = nextIndex(write, b.rxSize);
    if (next == b.rxRead) {
        b.rxDropped = static_cast<uint16_t>(b.rxDropped + 1);
        return;
    }
    platform::farWrite(b.rxBuffer, write, byte);
    b.rxWrite = next;
    uint16_t fill = static_cast<uint16_t>(next >= b.rxRead ? next - b.rxRead : next + b.rxSize - b.rxRead);
    if (fill >= b.rxHighMark && !b.rxThrottled)
        stopSender(b);
}

// Takes `count` bytes from RBR (two settling reads each) into the ring, interrupts disabled: the foreground
// cannot move rxRead meanwhile, so rxWrite is stored once, at the end. Where each byte goes is worked out
// before RBR is read, so that the byte goes from the register straight into the ring and the settling reads
// follow. The ring's storage starts at offset 0 of its segment.
inline void receiveBurst(PortControlBlock& b, uint16_t count)
{
    uint16_t write = b.rxWrite;
    const uint16_t read = b.rxRead;
    const uint16_t port = b.rbr;
    platform::selectFar(b.rxBuffer);
    do {
        uint16_t next = static_cast<uint16_t>(write + 1);
        if (next == b.rxSize)
            next = 0;
        uint8_t byte = platform::inByte(port);
        if (__builtin_expect(next != read, 1)) {
            platform::farWriteSelected(write, byte);
            write = next;
        } else {
            // Full: the byte is read so the condition clears, and dropped so the unread ones survive.
            b.rxDropped = static_cast<uint16_t>(b.rxDropped + 1);
        }
        settleAfterReceive();
    } while (--count != 0);
    b.rxWrite = write;
}

// The same with flow control, byte by byte.
void receiveWithFlowControl(PortControlBlock& b, uint16_t count)
{
    do {
        uint8_t byte = platform::inByte(b.rbr);
        settleAfterReceive();
        storeWithFlowControl(b, byte);
    } while (--count != 0);
}

// Received data, interrupts disabled.
inline void receive(PortControlBlock& b, uint16_t count)
{
    if (b.flow != 0)
        receiveWithFlowControl(b, count);
    else
        receiveBurst(b, count);
}

inline uint8_t readStatus(uint16_t port)
{
    platform::disableInterrupts();
    uint8_t status = platform::inByte(port);
    settle();
    platform::enableInterrupts();
    return status;
}

}  // namespace

void sendControl(PortControlBlock& b, uint8_t control)
{
    uint8_t status = platform::inByte(b.lsr);
    settle();
    keepLineErrors(b, status);
    if (status & LineStatus::holdingEmpty) {
        platform::outByte(b.thr, control);
        settle();
        return;
    }
    // The byte in the holding register goes first; the interrupt after it sends the control byte.
    b.pendingControl = control;
    b.txStalled = 0;
    platform::outByte(b.ier, InterruptEnable::all);
    settle();
}

void feedTransmitter(PortControlBlock& b)
{
    uint16_t room = b.txBurst;
    if (b.pendingControl != 0) {
        platform::outByte(b.thr, b.pendingControl);
        settle();
        b.pendingControl = 0;
        --room;
    }
    uint16_t out = b.txOut;
    for (; room != 0; --room) {
        if (b.txActive == 0)
            break;
        uint16_t next = nextIndex(out, b.txSize);
        if (next == b.txIn) {
            // Everything handed over, and this interrupt says the last of it has gone: the ring is idle,
            // txOut == txIn, where the next byte to start it will be stored.
            if (room == b.txBurst) {
                out = next;
                b.txActive = 0;
            }
            break;
        }
        if (b.txHeld != 0) {
            if (room == b.txBurst)
                b.txStalled = 1;
            break;
        }
        platform::outByte(b.thr, platform::farRead(b.txBuffer, next));
        settle();
        out = next;
    }
    b.txOut = out;
    if (room == b.txBurst) {
        // Nothing handed over: no transmitter-empty interrupt until there is something to send.
        platform::outByte(b.ier, InterruptEnable::receiveSide);
        settle();
    }
}

// Every condition but plain received data, on the IIR value that reported it (b.ident). Kept out of the interrupt
// entries' fast path, so that a received byte pays only for what it uses.
__attribute__((noinline)) void serviceCondition(PortControlBlock& b)
{
    switch (b.ident & InterruptIdent::conditionMask) {
    case InterruptIdent::receivedData:
        platform::disableInterrupts();
        receive(b, b.rxBurst);
        platform::enableInterrupts();
        break;
    case InterruptIdent::characterTimeout: {
        // Fewer than the trigger level: take them while LSR says data is ready.
        platform::disableInterrupts();
        uint8_t status;
        do {
            receive(b, 1);
            status = platform::inByte(b.lsr);
            settle();
            keepLineErrors(b, status);
        } while (status & LineStatus::dataReady);
        platform::enableInterrupts();
        break;
    }
    case InterruptIdent::transmitterEmpty:
        platform::disableInterrupts();
        feedTransmitter(b);
        platform::enableInterrupts();
        break;
    case InterruptIdent::lineStatus: {
        uint8_t status = readStatus(b.lsr);
        b.lineEvent = 1;
        b.lastLineStatus = status;
        break;
    }
    case InterruptIdent::modemStatus: {
        uint8_t status = readStatus(b.msr);
        b.modemEvent = 1;
        b.lastModemStatus = status;
        if (b.flow & FlowControl::rtsCts) {
            platform::disableInterrupts();
            if (status & ModemStatus::cts) {
                b.txHeld = static_cast<uint8_t>(b.txHeld & ~TransmitHold::clearToSendLow);
                resumeSending(b);
            } else {
                b.txHeld = static_cast<uint8_t>(b.txHeld | TransmitHold::clearToSendLow);
            }
            platform::enableInterrupts();
        }
        break;
    }
    default: {
        // A code no 8250-family UART gives: read both status registers, which clear every condition a
        // read can clear, and keep what they say; the pass bound ends a UART that still asserts.
        uint8_t line = readStatus(b.lsr);
        uint8_t modem = readStatus(b.msr);
        b.lineEvent = 1;
        b.lastLineStatus = line;
        b.modemEvent = 1;
        b.lastModemStatus = modem;
        break;
    }
    }
}

// The 8259 is edge-triggered: while any condition stays pending the UART's interrupt line stays high, and
// no new edge (so no new interrupt) can come. Hence the loop runs until IIR shows nothing pending, and the
// end-of-interrupt goes out only after that. Only the condition bits are decoded: with FIFOs on, bits 7-6
// are set as well, and bit 3 marks the character timeout, which is received data. Inlined into each
// port's entry body, where the block's address is a constant. Returns with interrupts disabled.
__attribute__((always_inline)) inline void service(PortControlBlock& b)
{
    uint16_t passes = maxPasses;
    do {
        platform::disableInterrupts();
        uint8_t ident = platform::inByte(b.iir);
        settle();
        if (ident & InterruptIdent::nonePending)
            return;  // interrupts still disabled, for the end-of-interrupt
        if (__builtin_expect((ident & InterruptIdent::conditionMask) == b.fastCondition, 1)) {
            // Received data: at least rxBurst bytes are waiting (the trigger level, or the one byte
            // without FIFOs).
            receiveBurst(b, b.rxBurst);
            platform::enableInterrupts();
        } else {
            b.ident = ident;
            platform::enableInterrupts();
            serviceCondition(b);
        }
    } while (--passes != 0);
    platform::disableInterrupts();
}

void serviceInterrupts(PortControlBlock& b)
{
    service(b);
    platform::enableInterrupts();
}

namespace {
// The entries' bodies: run the service on the port's own block, then, with interrupts disabled, the
// non-specific end-of-interrupt (no settling delay after it). The entry's return from the interrupt
// enables interrupts again; doing it earlier would let the next interrupt onto the entry's stack while
// it is still in use.
__attribute__((always_inline)) inline void serviceAndEndInterrupt(PortControlBlock& block)
{
    service(block);
    platform::outByte(Pic::commandPort, Pic::endOfInterrupt);
}
}  // namespace

extern "C" void com1Service() { serviceAndEndInterrupt(com1Block); }
extern "C" void com2Service() { serviceAndEndInterrupt(com2Block); }

PLATFORM_INTERRUPT_ENTRY(com1Interrupt, com1Service)
PLATFORM_INTERRUPT_ENTRY(com2Interrupt, com2Service)
