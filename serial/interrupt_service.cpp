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

// Takes one byte from RBR (two settling reads) into the ring. Interrupts disabled.
inline void receiveByte(PortControlBlock& b)
{
    uint8_t byte = platform::inByte(b.rbr);
    settleAfterReceive();
    if (b.flow != 0) {
        storeWithFlowControl(b, byte);
        return;
    }
    uint16_t write = b.rxWrite;
    uint16_t next = nextIndex(write, b.rxSize);
    if (next == b.rxRead) {
        // Full: the byte is read so the condition clears, and dropped so the unread ones survive.
        b.rxDropped = static_cast<uint16_t>(b.rxDropped + 1);
    } else {
        platform::farWrite(b.rxBuffer, write, byte);
        b.rxWrite = next;
    }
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

// The 8259 is edge-triggered: while any condition stays pending the UART's interrupt line stays high, and
// no new edge (so no new interrupt) can come. Hence the loop runs until IIR shows nothing pending, and the
// end-of-interrupt goes out only after that. Only the condition bits are decoded: with FIFOs on, bits 7-6
// are set as well, and bit 3 marks the character timeout, which is received data.
void serviceInterrupts(PortControlBlock& b)
{
    for (uint16_t pass = 0; pass < maxPasses; ++pass) {
        platform::disableInterrupts();
        uint8_t ident = platform::inByte(b.iir);
        settle();
        platform::enableInterrupts();
        if (ident & InterruptIdent::nonePending)
            return;

        switch (ident & InterruptIdent::conditionMask) {
        case InterruptIdent::receivedData: {
            // At least rxBurst bytes are waiting (the trigger level, or the one byte without FIFOs).
            platform::disableInterrupts();
            uint16_t count = b.rxBurst;
            do
                receiveByte(b);
            while (--count != 0);
            platform::enableInterrupts();
            break;
        }
        case InterruptIdent::characterTimeout: {
            // Fewer than the trigger level: take them while LSR says data is ready.
            platform::disableInterrupts();
            uint8_t status;
            do {
                receiveByte(b);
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
}

namespace {
// The entries' bodies: run the service on the port's own block, then, with interrupts disabled, the
// non-specific end-of-interrupt (no settling delay after it). The entry's return from the interrupt
// enables interrupts again; doing it earlier would let the next interrupt onto the entry's stack while
// it is still in use.
void serviceAndEndInterrupt(PortControlBlock& block)
{
    serviceInterrupts(block);
    platform::disableInterrupts();
    platform::outByte(Pic::commandPort, Pic::endOfInterrupt);
}
}  // namespace

extern "C" void com1Service() { serviceAndEndInterrupt(com1Block); }
extern "C" void com2Service() { serviceAndEndInterrupt(com2Block); }

PLATFORM_INTERRUPT_ENTRY(com1Interrupt, com1Service)
PLATFORM_INTERRUPT_ENTRY(com2Interrupt, com2Service)
