// The byte operations: timed input from the receive ring, output polled or through the transmit ring.
// A port sends through its transmit ring exactly when it was opened with txInterrupts set, which is
// when it has one.
#include <break_watcher.h>

#include "serial_port.h"
#include "uart_registers.h"

namespace {
constexpr char carriageReturn = 0x0D;
constexpr char lineFeed = 0x0A;
}  // namespace

// Every operation starts here: a counted break closes every port and ends the program. An object whose
// port is not open has no watcher to ask, and nothing of its own to close.
void SerialPort::checkBreak()
{
    PortControlBlock* b = openBlock();
    if (b != nullptr && b->watcher->broken())
        breakShutdown();
}

PortControlBlock* SerialPort::openBlock() const
{
    return block != nullptr && block->owner != nullptr ? block : nullptr;
}

int16_t SerialPort::getChar(char& out, uint16_t timeout)
{
    checkBreak();
    PortControlBlock* b = openBlock();
    if (b == nullptr)
        return 0;
    for (;;) {
        if (b->rxRead != b->rxWrite) {
            out = static_cast<char>(platform::farRead(b->rxBuffer, b->rxRead));
            b->rxRead = nextIndex(b->rxRead, b->rxSize);
            return 1;
        }
        if (timeout != 0) {
            --timeout;
            platform::waitMilliseconds(1);
        }
        if (timeout == 0)
            return 0;
    }
}

void SerialPort::ungetChar(char c)
{
    checkBreak();
    PortControlBlock* b = openBlock();
    if (b == nullptr)
        return;
    // With interrupts off, so that a byte received meanwhile cannot fill the place being taken back.
    platform::disableInterrupts();
    uint16_t previous = static_cast<uint16_t>(b->rxRead == 0 ? b->rxSize - 1 : b->rxRead - 1);
    if (previous == b->rxWrite) {
        // A full ring: the unread bytes stay, the byte given back is the one dropped.
        b->rxDropped = static_cast<uint16_t>(b->rxDropped + 1);
    } else {
        platform::farWrite(b->rxBuffer, previous, static_cast<uint8_t>(c));
        b->rxRead = previous;
    }
    platform::enableInterrupts();
}

uint16_t SerialPort::read(char* buffer, uint16_t length, uint16_t timeout)
{
    checkBreak();
    if (buffer == nullptr || length == 0)
        return 0;
    uint16_t count = 0;
    while (count < length && getChar(buffer[count], timeout))
        ++count;
    return count;
}

char* SerialPort::readLine(char* buffer, uint16_t size, uint16_t timeout)
{
    checkBreak();
    if (buffer == nullptr || size == 0)
        return nullptr;
    uint16_t i = 0;
    char c;
    while (--size != 0 && getChar(c, timeout)) {
        if (c == carriageReturn) {
            char next;
            if (getChar(next, 0) && next != lineFeed)
                ungetChar(next);
            break;
        }
        buffer[i++] = c;
    }
    buffer[i] = 0;
    return buffer;
}

void SerialPort::putChar(char c)
{
    checkBreak();
    PortControlBlock* b = openBlock();
    if (b == nullptr)
        return;
    if (b->txBuffer == 0) {
        transmitNow(*b, c);
        return;
    }
    // A full ring (sending, and txIn has come round to txOut) waits with interrupts enabled while the
    // interrupt service sends; the mask-register reads only pace the loop.
    platform::disableInterrupts();
    while (b->txActive && b->txIn == b->txOut) {
        platform::enableInterrupts();
        settle();
        platform::disableInterrupts();
    }
    bool idle = !b->txActive;
    platform::farWrite(b->txBuffer, b->txIn, static_cast<uint8_t>(c));
    b->txIn = nextIndex(b->txIn, b->txSize);
    if (idle)
        b->txActive = 1;
    platform::enableInterrupts();
    // The byte that starts an idle ring goes out at once; the transmitter-empty interrupt that follows
    // moves txOut past it.
    if (idle)
        transmitNow(*b, c);
}

void transmitNow(PortControlBlock& b, char c)
{
    while ((uartRead(b.lsr) & LineStatus::holdingEmpty) == 0) {
    }
    uartWrite(b.thr, static_cast<uint8_t>(c));
    if (b.txBuffer != 0)
        uartWrite(b.ier, InterruptEnable::all);
}

void SerialPort::write(const char* buffer, uint16_t length)
{
    checkBreak();
    if (buffer == nullptr)
        return;
    for (uint16_t i = 0; i < length; ++i)
        putChar(buffer[i]);
}

void SerialPort::writeString(const char* s)
{
    checkBreak();
    if (s == nullptr)
        return;
    while (*s != 0)
        putChar(*s++);
}
