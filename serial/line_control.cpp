// Line and modem status, modem-control outputs, the break signal and the settings accessors.
#include <break_watcher.h>

#include "serial_port.h"

#include "port_control_block.h"
#include "uart_8250.h"

namespace {
// Takes a captured status as one step with the interrupt service, so that no capture lands unseen
// between the test, the copy and the clear.
int16_t takeEvent(volatile int16_t& event, volatile uint8_t& captured, uint8_t& status)
{
    platform::disableInterrupts();
    int16_t taken = event != 0;
    if (taken) {
        status = captured;
        event = 0;
    }
    platform::enableInterrupts();
    return taken;
}
}  // namespace

int16_t SerialPort::lineStatusEvent(uint8_t& status)
{
    PortControlBlock* b = checkBreak();
    return b != nullptr ? takeEvent(b->lineEvent, b->lastLineStatus, status) : 0;
}

int16_t SerialPort::modemStatusEvent(uint8_t& status)
{
    PortControlBlock* b = checkBreak();
    return b != nullptr ? takeEvent(b->modemEvent, b->lastModemStatus, status) : 0;
}

uint16_t SerialPort::lineStatus(uint16_t mask) { return lineStatus() & mask; }

uint16_t SerialPort::lineStatus()
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return 0;
    // The read clears the error bits before a line-status interrupt could report them: kept for
    // lineStatusEvent.
    platform::disableInterrupts();
    uint8_t status = lineStatusKept(*b);
    platform::enableInterrupts();
    return status;
}

uint16_t SerialPort::modemStatus(uint16_t mask) { return modemStatus() & mask; }

uint16_t SerialPort::modemStatus()
{
    PortControlBlock* b = checkBreak();
    return b != nullptr ? readRegister(*b, UartRegister::modemStatus) : 0;
}

int16_t SerialPort::setModemControl(uint16_t bits, int16_t on)
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return on;
    // With RTS/CTS the service writes MCR too: the read-modify-write is then one step with it. (flow is
    // the foreground's, and looked at twice rather than kept.)
    if (b->flow & FlowControl::rtsCts)
        platform::disableInterrupts();
    uint16_t value = readRegister(*b, UartRegister::modemControl);
    value = on ? (value | bits) : (value & ~bits);
    writeRegister(*b, UartRegister::modemControl, static_cast<uint8_t>(value));
    if (b->flow & FlowControl::rtsCts)
        platform::enableInterrupts();
    return on;
}

void SerialPort::sendBreak(uint16_t milliseconds)
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return;
    uint8_t previous = static_cast<uint8_t>(readRegister(*b, UartRegister::lineControl));
    writeRegister(*b, UartRegister::lineControl,
                  (previous & LineControl::withoutDivisorLatch) | LineControl::breakControl);
    platform::waitMilliseconds(milliseconds);
    writeRegister(*b, UartRegister::lineControl, previous);
}

void SerialPort::setBreak(int16_t on)
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return;
    uint8_t control = static_cast<uint8_t>(readRegister(*b, UartRegister::lineControl) &
                                           (LineControl::withoutDivisorLatch & ~LineControl::breakControl));
    if (on)
        control = static_cast<uint8_t>(control | LineControl::breakControl);
    writeRegister(*b, UartRegister::lineControl, control);
}

void SerialPort::setLine(uint16_t divisor, int16_t dataBits, int16_t parity, int16_t stopBits)
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return;
    SerialPort& opener = *b->owner;
    opener.baudDivisor = divisor;
    opener.dataBitsCode = dataBits;
    opener.parityCode = parity;
    opener.stopBitsCode = stopBits;
    uint8_t lineCode = static_cast<uint8_t>(dataBits | parity | stopBits);
    platform::disableInterrupts();
    writeDivisor(*b, static_cast<uint8_t>(lineCode & LineControl::withoutDivisorLatch), divisor);
    b->txStallMs = stallMsFor(divisor);
    platform::enableInterrupts();
}

void SerialPort::holdSending(int16_t on)
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr || b->txBuffer == 0)
        return;
    platform::disableInterrupts();
    if (on) {
        b->txHeld = static_cast<uint8_t>(b->txHeld | TransmitHold::heldByProgram);
    } else {
        b->txHeld = static_cast<uint8_t>(b->txHeld & ~TransmitHold::heldByProgram);
        resumeSending(*b);
    }
    platform::enableInterrupts();
}

uint16_t SerialPort::flowControlInForce() const
{
    PortControlBlock* b = openBlock();
    return b != nullptr ? b->flow : 0;
}

const SerialPort& SerialPort::settingsSource() const
{
    PortControlBlock* b = openBlock();
    return b != nullptr ? *b->owner : *this;
}

uint16_t SerialPort::divisor() const { return settingsSource().baudDivisor; }
int16_t SerialPort::dataBits() const { return settingsSource().dataBitsCode; }
int16_t SerialPort::stopBits() const { return settingsSource().stopBitsCode; }
int16_t SerialPort::parity() const { return settingsSource().parityCode; }
int16_t SerialPort::portIndex() const { return port; }
int16_t SerialPort::ignoresBreak() const { return ignoreBreak; }
int16_t SerialPort::ownsPort() const { return block != nullptr && block->owner == this; }
uint16_t SerialPort::droppedBytes() const { return block != nullptr ? block->rxDropped : 0; }
uint16_t SerialPort::uartType() const
{
    PortControlBlock* b = openBlock();
    return b != nullptr ? b->uartType : UartType::none;
}

void SerialPort::resetDroppedBytes()
{
    checkBreak();
    if (block == nullptr)
        return;
    platform::disableInterrupts();
    block->rxDropped = 0;
    platform::enableInterrupts();
}

// The block's four counts are in LineErrors' order: copied, and cleared, as one block of words.
static_assert(__builtin_offsetof(PortControlBlock, parityErrors) == __builtin_offsetof(PortControlBlock, overruns) + 2 &&
                  __builtin_offsetof(PortControlBlock, framingErrors) == __builtin_offsetof(PortControlBlock, overruns) + 4 &&
                  __builtin_offsetof(PortControlBlock, breaks) == __builtin_offsetof(PortControlBlock, overruns) + 6 &&
                  sizeof(LineErrors) == 8 && __builtin_offsetof(LineErrors, breaks) == 6,
              "the line error counts as LineErrors lays them out");

void SerialPort::copyLineErrors(LineErrors& counts) const
{
    PortControlBlock* b = openBlock();
    if (b == nullptr) {
        counts = LineErrors{0, 0, 0, 0};
        return;
    }
    // With interrupts off the service cannot change them meanwhile.
    platform::disableInterrupts();
    __builtin_memcpy(&counts, &b->overruns, sizeof counts);
    platform::enableInterrupts();
}

void SerialPort::resetLineErrors()
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return;
    platform::disableInterrupts();
    __builtin_memset(&b->overruns, 0, sizeof(LineErrors));
    platform::enableInterrupts();
}
