// Flow control, both ways: RTS/CTS, and XON/XOFF sent, obeyed or both. A program links this only when it can ask for it: by
// naming flowControl, or through the constructor that takes PortSettings. The driver reaches it through
// the block's flowOps, which the open sets only when the port has flow control.
#include <break_watcher.h>

#include "port_control_block.h"
#include "port_features.h"
#include "uart_8250.h"

uint16_t flowControl = FlowControl::none;

void sendControl(PortControlBlock& b, uint8_t control)
{
    if (lineStatusKept(b) & LineStatus::holdingEmpty) {
        writeRegister(b, UartRegister::transmitHolding, control);
        return;
    }
    // The byte in the holding register goes first; the interrupt after it sends the control byte.
    b.pendingControl = control;
    b.txStalled = 0;
    writeRegister(b, UartRegister::interruptEnable, EnabledInterrupts::sending);
}

namespace {

// XON and XOFF differ in the one bit that is the hold's, and RTS's bit in MCR is the same one: twice a
// stop of 0 or 1.
static_assert((xonByte ^ xoffByte) == TransmitHold::xoffReceived && (xoffByte & TransmitHold::xoffReceived) != 0 &&
                  ModemControl::rts == TransmitHold::xoffReceived && TransmitHold::xoffReceived == 2,
              "XON and XOFF tell the hold, and RTS, by one bit");

// Stops the sender (stop 1) as the ring passes its high mark, or lets one held back that way go again
// (stop 0), by the means that hold it: RTS, and XOFF or XON. Interrupts disabled.
void steerSender(PortControlBlock& b, uint8_t stop)
{
    b.rxThrottled = stop;
    const uint8_t bit = static_cast<uint8_t>(stop << 1);
    if (b.flow & FlowControl::rtsCts)
        writeRegister(b, UartRegister::modemControl,
                      static_cast<uint8_t>((readRegister(b, UartRegister::modemControl) | ModemControl::rts) ^ bit));
    if (b.flow & FlowControl::sendsXonXoff)
        sendControl(b, static_cast<uint8_t>(xonByte | bit));
}

// A received byte into the ring. A watched byte is noted instead; XON and XOFF from the peer steer
// sending and are not data while they are obeyed, and the ring passing its high mark stops the peer.
void storeWithFlowControl(PortControlBlock& b, uint8_t byte)
{
    if (b.watching && (byte == b.watched[0] || byte == b.watched[1])) {
        b.watchedSeen = 1;
        return;
    }
    // A byte is XON or XOFF when it is XOFF with the hold's bit set, and carries the hold it asks for.
    if ((b.flow & FlowControl::obeysXonXoff) && (byte | TransmitHold::xoffReceived) == xoffByte) {
        b.txHeld = static_cast<uint8_t>((b.txHeld & ~TransmitHold::xoffReceived) | (byte & TransmitHold::xoffReceived));
        // (Nothing while still held, as after an XOFF.)
        resumeSending(b);
        return;
    }
    if (!storeReceived(b, byte))
        return;
    uint16_t next = b.rxWrite;
    uint16_t fill = b.rxRing.fill(b.rxRead, next);
    if (fill >= b.rxHighMark && !b.rxThrottled && (b.flow & (FlowControl::rtsCts | FlowControl::sendsXonXoff)))
        steerSender(b, 1);
}

// The ring drained to its low mark: let the sender go again.
void releaseSender(PortControlBlock& b)
{
    platform::disableInterrupts();
    uint16_t read = b.rxRead, write = b.rxWrite;
    uint16_t fill = b.rxRing.fill(read, write);
    if (b.rxThrottled && fill <= b.rxLowMark)
        steerSender(b, 0);
    platform::enableInterrupts();
}
// The polled send with flow control: a held send waits (a counted break is acted on meanwhile), an XON or
// XOFF the service could not send goes ahead of the data, and the test and the write are one step with
// the service, which writes THR too when XON/XOFF is sent. Interrupts enabled on entry and on return.
void transmitWithFlowControl(PortControlBlock& b, char c)
{
    for (;;) {
        platform::disableInterrupts();
        uint8_t status = lineStatusKept(b);
        if (status & LineStatus::holdingEmpty) {
            const uint8_t control = b.pendingControl;
            if (control != 0) {
                writeRegister(b, UartRegister::transmitHolding, control);
                b.pendingControl = 0;
            } else if (b.txHeld == 0 || b.txBuffer != 0) {
                // (In interrupt-driven sending this is the byte that starts the ring, which putChar
                // does only when sending is not held.)
                break;
            }
        }
        platform::enableInterrupts();
        if (b.txHeld != 0 && b.txBuffer == 0 && breakCounted(b))
            breakShutdown();
    }
    writeRegister(b, UartRegister::transmitHolding, static_cast<uint8_t>(c));
    platform::enableInterrupts();
    if (b.txBuffer != 0)
        writeRegister(b, UartRegister::interruptEnable, EnabledInterrupts::sending);
}

}  // namespace

void followClearToSend(PortControlBlock& b, uint8_t modemStatus)
{
    platform::disableInterrupts();
    if (modemStatus & ModemStatus::cts) {
        b.txHeld = static_cast<uint8_t>(b.txHeld & ~TransmitHold::clearToSendLow);
        resumeSending(b);
    } else {
        b.txHeld = static_cast<uint8_t>(b.txHeld | TransmitHold::clearToSendLow);
    }
    platform::enableInterrupts();
}

const FlowControlFeature flowControlFeature = {storeWithFlowControl, releaseSender, transmitWithFlowControl};

namespace {
// Received bytes take the byte-by-byte path through storeWithFlowControl while the port has flow control
// or watches for bytes, else the service's fast path. Interrupts disabled.
__attribute__((noinline)) void chooseReceivePath(PortControlBlock& b)
{
    b.flowOps = b.flow != 0 || b.watching ? &flowControlFeature : nullptr;
    b.fastCondition = b.flowOps == nullptr ? InterruptIdent::receivedData : 0xFF;
}
}  // namespace

void SerialPort::setFlowControl(uint16_t bits)
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return;
    uint8_t flow = static_cast<uint8_t>(bits & (FlowControl::rtsCts | FlowControl::xonXoff));
    platform::disableInterrupts();
    // A sender held back under the old setting is let go first, by that setting's own means.
    if (b->rxThrottled)
        steerSender(*b, 0);
    b->flow = flow;
    chooseReceivePath(*b);
    uint8_t held = static_cast<uint8_t>(b->txHeld & TransmitHold::heldByProgram);
    if ((flow & FlowControl::rtsCts) && (readRegister(*b, UartRegister::modemStatus) & ModemStatus::cts) == 0)
        held = static_cast<uint8_t>(held | TransmitHold::clearToSendLow);
    b->txHeld = held;
    resumeSending(*b);
    platform::enableInterrupts();
}

void SerialPort::releaseXoffHold()
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return;
    platform::disableInterrupts();
    b->txHeld = static_cast<uint8_t>(b->txHeld & ~TransmitHold::xoffReceived);
    resumeSending(*b);
    platform::enableInterrupts();
}

void SerialPort::watchBytes(uint8_t first, uint8_t second, int16_t on)
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return;
    platform::disableInterrupts();
    b->watched[0] = first;
    b->watched[1] = second;
    b->watching = on != 0;
    chooseReceivePath(*b);
    platform::enableInterrupts();
}

int16_t SerialPort::watchedByteSeen()
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return 0;
    platform::disableInterrupts();
    int16_t seen = b->watchedSeen;
    b->watchedSeen = 0;
    platform::enableInterrupts();
    return seen;
}
