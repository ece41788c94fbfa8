// The byte operations: timed input from the receive ring, output polled or through the transmit ring.
// A port sends through its transmit ring exactly when it was opened with txInterrupts set, which is
// when it has one.
#include <break_watcher.h>

#include "serial_port.h"
#include "uart_registers.h"

namespace {
constexpr char carriageReturn = 0x0D;
constexpr char lineFeed = 0x0A;
// How long a transmit ring held by flow control (or by a transmitter that never empties) may stand still
// before the close gives up on it, beyond twice the stall time.
constexpr uint16_t giveUpMs = 1000;

// The transmitter-empty interrupt did not come (lost, masked by another program, OUT2 cleared): once THR
// is empty, do its work from here. Interrupts disabled.
void restartTransmitter(PortControlBlock& b)
{
    uint8_t status = platform::inByte(b.lsr);
    settle();
    keepLineErrors(b, status);
    if ((status & LineStatus::holdingEmpty) == 0)
        return;
    b.txStalled = 0;
    feedTransmitter(b);
    if (b.txActive) {
        platform::outByte(b.ier, InterruptEnable::all);
        settle();
    }
}

// Watching the transmit ring while the foreground waits on it.
struct RingWatch {
    uint16_t last;   // txOut at the last look
    uint16_t quiet;  // milliseconds since it last moved
};

// One millisecond of waiting on the ring, interrupts disabled on entry and on return. A ring that has
// stood still for the stall time, with no flow control holding it, is moved on from here at every step.
// False once it has stood still for so long that nothing will move it.
bool waitOnRing(PortControlBlock& b, RingWatch& watch)
{
    platform::enableInterrupts();
    platform::waitMilliseconds(1);
    platform::disableInterrupts();
    if (b.txOut != watch.last) {
        watch.last = b.txOut;
        watch.quiet = 0;
        return true;
    }
    if (watch.quiet != 0xFFFF)
        ++watch.quiet;
    if (watch.quiet >= b.txStallMs && b.txHeld == 0) {
        restartTransmitter(b);
        watch.last = b.txOut;
    }
    return watch.quiet < 2 * b.txStallMs + giveUpMs;
}

// Interrupts disabled on entry and on return. A counted break is acted on while waiting.
void waitForRoom(PortControlBlock& b)
{
    RingWatch watch = {b.txOut, 0};
    while (b.txActive && b.txIn == b.txOut) {
        if (b.watcher->broken())
            breakShutdown();
        waitOnRing(b, watch);
    }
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
}  // namespace

void drainTransmitter(PortControlBlock& b)
{
    if (b.txBuffer != 0) {
        platform::disableInterrupts();
        RingWatch watch = {b.txOut, 0};
        while (b.txActive && waitOnRing(b, watch)) {
        }
        platform::enableInterrupts();
    }
    // The last byte leaves the shift register, after what a FIFO still holds: a few stall times at most.
    for (uint16_t waited = 0; (uartRead(b.lsr) & LineStatus::transmitterEmpty) == 0 && waited < 4 * b.txStallMs;
         ++waited)
        platform::waitMilliseconds(1);
}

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
    // The break check, with the block it finds kept for the rest: this is the path of every byte read.
    PortControlBlock* b = openBlock();
    if (b == nullptr)
        return 0;
    if (b->watcher->broken())
        breakShutdown();
    for (;;) {
        uint16_t read = b->rxRead;
        if (read != b->rxWrite) {
            out = static_cast<char>(platform::farRead(b->rxBuffer, read));
            b->rxRead = nextIndex(read, b->rxSize);
            if (b->rxThrottled)
                releaseSender(*b);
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
    platform::disableInterrupts();
    // A full ring (sending, and txIn has come round to txOut) waits while the interrupt service sends.
    if (b->txActive && b->txIn == b->txOut)
        waitForRoom(*b);
    bool idle = !b->txActive;
    uint16_t at = b->txIn;
    platform::farWrite(b->txBuffer, at, static_cast<uint8_t>(c));
    b->txIn = nextIndex(at, b->txSize);
    if (idle) {
        b->txActive = 1;
        if (b->txHeld != 0) {
            // Flow control holds sending: the byte waits in the ring, as if the one before it had just
            // gone, for the service to send when the hold ends.
            b->txOut = static_cast<uint16_t>(at == 0 ? b->txSize - 1 : at - 1);
            b->txStalled = 1;
            idle = false;
        }
    }
    platform::enableInterrupts();
    // The byte that starts an idle ring goes out at once; the transmitter-empty interrupt that follows
    // moves txOut past it.
    if (idle)
        transmitNow(*b, c);
}

void transmitNow(PortControlBlock& b, char c)
{
    // With XON/XOFF the service may write THR too: the test and the write are then one step with it.
    bool shared = (b.flow & FlowControl::xonXoff) != 0;
    for (;;) {
        if (shared)
            platform::disableInterrupts();
        uint8_t status = static_cast<uint8_t>(uartRead(b.lsr));
        if (status & LineStatus::errors) {
            platform::disableInterrupts();
            keepLineErrors(b, status);
            if (!shared)
                platform::enableInterrupts();
        }
        if (status & LineStatus::holdingEmpty) {
            if (b.pendingControl != 0) {
                // An XON or XOFF the service could not send goes ahead of the data.
                uartWrite(b.thr, b.pendingControl);
                b.pendingControl = 0;
            } else if (b.txHeld == 0 || b.txBuffer != 0) {
                // (In interrupt-driven sending this is the byte that starts the ring: the hold applies
                // to the ring, whose service already waits for it.)
                break;
            }
        }
        if (shared)
            platform::enableInterrupts();
        if (b.txHeld != 0 && b.txBuffer == 0 && b.watcher->broken())
            breakShutdown();
    }
    uartWrite(b.thr, static_cast<uint8_t>(c));
    if (shared)
        platform::enableInterrupts();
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
