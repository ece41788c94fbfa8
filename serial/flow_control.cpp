// Flow control, both ways: RTS/CTS and XON/XOFF. A program links this only when it can ask for it: by
// naming flowControl, or through the constructor that takes PortSettings. The driver reaches it through
// the block's flowOps, which the open sets only when the port has flow control.
#include <break_watcher.h>

#include "port_control_block.h"
#include "port_features.h"
#include "uart_8250.h"

uint16_t flowControl = FlowControl::none;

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

namespace {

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

// A received byte into the ring. With flow control on, XON and XOFF from the peer steer sending and are
// not data, and the ring passing its high mark stops the peer.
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
    if (!storeReceived(b, byte))
        return;
    uint16_t next = b.rxWrite;
    uint16_t fill = static_cast<uint16_t>(next >= b.rxRead ? next - b.rxRead : next + b.rxSize - b.rxRead);
    if (fill >= b.rxHighMark && !b.rxThrottled)
        stopSender(b);
}

// The ring drained to its low mark: let the sender go again.
void releaseSender(PortControlBlock& b)
{
    platform::disableInterrupts();
    uint16_t read = b.rxRead, write = b.rxWrite;
    uint16_t fill = static_cast<uint16_t>(write >= read ? write - read : write + b.rxSize - read);
    if (b.rxThrottled && fill <= b.rxLowMark) {
        b.rxThrottled = 0;
        if (b.flow & FlowControl::rtsCts)
            uartWrite(b.mcr, static_cast<uint8_t>(uartRead(b.mcr) | ModemControl::rts));
        if (b.flow & FlowControl::xonXoff)
            sendControl(b, xonByte);
    }
    platform::enableInterrupts();
}
// The polled send with flow control: a held send waits (a counted break is acted on meanwhile), an XON or
// XOFF the service could not send goes ahead of the data, and with XON/XOFF, where the service writes THR
// too, the test and the write are one step with it.
void transmitWithFlowControl(PortControlBlock& b, char c)
{
    bool shared = (b.flow & FlowControl::xonXoff) != 0;
    for (;;) {
        if (shared)
            platform::disableInterrupts();
        uint8_t status = static_cast<uint8_t>(uartRead(b.lsr));
        if (status & LineStatus::errors)
            keepLineErrors(b, status);
        if (status & LineStatus::holdingEmpty) {
            if (b.pendingControl != 0) {
                uartWrite(b.thr, b.pendingControl);
                b.pendingControl = 0;
            } else if (b.txHeld == 0 || b.txBuffer != 0) {
                // (In interrupt-driven sending this is the byte that starts the ring, which putChar
                // does only when sending is not held.)
                break;
            }
        }
        if (shared)
            platform::enableInterrupts();
        if (b.txHeld != 0 && b.txBuffer == 0 && breakCounted(b))
            breakShutdown();
    }
    uartWrite(b.thr, static_cast<uint8_t>(c));
    if (shared)
        platform::enableInterrupts();
    if (b.txBuffer != 0)
        uartWrite(b.ier, InterruptEnable::all);
}

}  // namespace

const FlowControlFeature flowControlFeature = {storeWithFlowControl, releaseSender, transmitWithFlowControl};

void SerialPort::setFlowControl(uint16_t bits)
{
    checkBreak();
    PortControlBlock* b = openBlock();
    if (b == nullptr)
        return;
    uint8_t flow = static_cast<uint8_t>(bits & (FlowControl::rtsCts | FlowControl::xonXoff));
    platform::disableInterrupts();
    // A sender held back under the old setting is let go first, by that setting's own means.
    if (b->rxThrottled) {
        if (b->flow & FlowControl::rtsCts)
            uartWrite(b->mcr, static_cast<uint8_t>(uartRead(b->mcr) | ModemControl::rts));
        if (b->flow & FlowControl::xonXoff)
            sendControl(*b, xonByte);
    }
    b->flow = flow;
    b->flowOps = flow != 0 ? &flowControlFeature : nullptr;
    b->fastCondition = flow == 0 ? InterruptIdent::receivedData : 0xFF;
    b->rxThrottled = 0;
    uint8_t held = static_cast<uint8_t>(b->txHeld & TransmitHold::heldByProgram);
    if ((flow & FlowControl::rtsCts) && (uartRead(b->msr) & ModemStatus::cts) == 0)
        held = static_cast<uint8_t>(held | TransmitHold::clearToSendLow);
    b->txHeld = held;
    resumeSending(*b);
    platform::enableInterrupts();
}
