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
    uint8_t status = platform::inByte(uartPort(b, UartRegister::lineStatus));
    settle();
    keepLineErrors(b, status);
    if (status & LineStatus::holdingEmpty) {
        platform::outByte(uartPort(b, UartRegister::transmitHolding), control);
        settle();
        return;
    }
    // The byte in the holding register goes first; the interrupt after it sends the control byte.
    b.pendingControl = control;
    b.txStalled = 0;
    platform::outByte(uartPort(b, UartRegister::interruptEnable), EnabledInterrupts::sending);
    settle();
}

namespace {

void stopSender(PortControlBlock& b)
{
    b.rxThrottled = 1;
    if (b.flow & FlowControl::rtsCts) {
        uint8_t mcr = platform::inByte(uartPort(b, UartRegister::modemControl));
        settle();
        platform::outByte(uartPort(b, UartRegister::modemControl), static_cast<uint8_t>(mcr & ~ModemControl::rts));
        settle();
    }
    if (b.flow & FlowControl::sendsXonXoff)
        sendControl(b, xoffByte);
}

// A received byte into the ring. A watched byte is noted instead; XON and XOFF from the peer steer
// sending and are not data while they are obeyed, and the ring passing its high mark stops the peer.
void storeWithFlowControl(PortControlBlock& b, uint8_t byte)
{
    if (b.watching && (byte == b.watched[0] || byte == b.watched[1])) {
        b.watchedSeen = 1;
        return;
    }
    if (b.flow & FlowControl::obeysXonXoff) {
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
    if (!storeReceived(b, byte))
        return;
    uint16_t next = b.rxWrite;
    uint16_t fill = b.rxRing.fill(b.rxRead, next);
    if (fill >= b.rxHighMark && !b.rxThrottled && (b.flow & (FlowControl::rtsCts | FlowControl::sendsXonXoff)))
        stopSender(b);
}

// Lets a sender held back by the ring's high mark go, by the means that held it. Interrupts disabled.
void letSenderGo(PortControlBlock& b)
{
    b.rxThrottled = 0;
    if (b.flow & FlowControl::rtsCts)
        writeRegister(b, UartRegister::modemControl,
                      static_cast<uint8_t>(readRegister(b, UartRegister::modemControl) | ModemControl::rts));
    if (b.flow & FlowControl::sendsXonXoff)
        sendControl(b, xonByte);
}

// The ring drained to its low mark: let the sender go again.
void releaseSender(PortControlBlock& b)
{
    platform::disableInterrupts();
    uint16_t read = b.rxRead, write = b.rxWrite;
    uint16_t fill = b.rxRing.fill(read, write);
    if (b.rxThrottled && fill <= b.rxLowMark)
        letSenderGo(b);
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
            if (b.pendingControl != 0) {
                writeRegister(b, UartRegister::transmitHolding, b.pendingControl);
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
void chooseReceivePath(PortControlBlock& b)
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
        letSenderGo(*b);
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
