// The byte operations: timed input from the receive ring, output polled or through the transmit ring.
// A port sends through its transmit ring exactly when it was opened with txInterrupts set, which is
// when it has one.
#include <break_watcher.h>

#include "serial_port.h"

#include "port_control_block.h"
#include "port_features.h"
#include "uart_8250.h"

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
    if ((lineStatusKept(b) & LineStatus::holdingEmpty) == 0)
        return;
    b.txStalled = 0;
    feedTransmitter(b);
    if (b.txActive) {
        platform::outByte(uartPort(b, UartRegister::interruptEnable), EnabledInterrupts::sending);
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

// A full ring (sending, and txIn has come round to txOut) waits while the interrupt service sends.
// Interrupts disabled on entry and on return. A counted break is acted on while waiting.
void waitForRoom(PortControlBlock& b)
{
    RingWatch watch = {b.txOut, 0};
    while (b.txActive && b.txIn == b.txOut) {
        if (breakCounted(b))
            breakShutdown();
        waitOnRing(b, watch);
    }
}

}  // namespace

uint8_t lineStatusKept(PortControlBlock& b)
{
    uint8_t status = platform::inByte(uartPort(b, UartRegister::lineStatus));
    settle();
    keepLineErrors(b, status);
    return status;
}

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
    for (uint16_t waited = 0;
         (readRegister(b, UartRegister::lineStatus) & LineStatus::transmitterEmpty) == 0 && waited < 4 * b.txStallMs;
         ++waited)
        platform::waitMilliseconds(1);
}

// Every operation starts here: a counted break closes every port and ends the program. An object whose
// port is not open has no watcher to ask, and nothing of its own to close. The block found is the
// operation's to work on.
PortControlBlock* SerialPort::checkBreak()
{
    PortControlBlock* b = openBlock();
    if (b != nullptr && breakCounted(*b))
        breakShutdown();
    return b;
}

PortControlBlock* SerialPort::openBlock() const
{
    return block != nullptr && block->owner != nullptr ? block : nullptr;
}

int16_t SerialPort::getChar(char& out, uint16_t timeout)
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return 0;
    for (;;) {
        uint16_t read = b->rxRead;
        if (read != b->rxWrite) {
            platform::selectFar(b->rxBuffer);
            out = static_cast<char>(platform::farReadSelected(read));
            b->rxRead = b->rxRing.next(read);
            if (b->rxThrottled)
                b->flowOps->releaseSender(*b);
            return 1;
        }
        if (timeout == 0)
            return 0;
        platform::waitMilliseconds(1);
        if (--timeout == 0)
            return 0;
    }
}

int16_t SerialPort::peekChar(char& out)
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return 0;
    // rxRead is the foreground's own: the service only moves rxWrite, which can only add bytes.
    uint16_t read = b->rxRead;
    if (read == b->rxWrite)
        return 0;
    platform::selectFar(b->rxBuffer);
    out = static_cast<char>(platform::farReadSelected(read));
    return 1;
}

void SerialPort::ungetChar(char c)
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return;
    // With interrupts off, so that a byte received meanwhile cannot fill the place being taken back.
    platform::disableInterrupts();
    uint16_t previous = b->rxRing.previous(b->rxRead);
    if (previous == b->rxWrite) {
        // A full ring: the unread bytes stay, the byte given back is the one dropped.
        b->rxDropped = static_cast<uint16_t>(b->rxDropped + 1);
    } else {
        platform::selectFar(b->rxBuffer);
        platform::farWriteSelected(previous, static_cast<uint8_t>(c));
        b->rxRead = previous;
    }
    platform::enableInterrupts();
}

uint16_t SerialPort::read(char* buffer, uint16_t length, uint16_t timeout)
{
    PortControlBlock* b = checkBreak();
    if (buffer == nullptr || length == 0)
        return 0;
    if (b != nullptr && b->runs != nullptr) {
        int32_t count = b->runs->read(*this, *b, buffer, length, timeout);
        if (count >= 0)
            return static_cast<uint16_t>(count);
    }
    char* out = buffer;
    char* end = buffer + length;
    while (out != end && getChar(*out, timeout))
        ++out;
    return static_cast<uint16_t>(out - buffer);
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

bool startRing(PortControlBlock& b, uint16_t at)
{
    b.txActive = 1;
    if (b.txHeld == 0)
        return true;
    // As if the byte before it had just gone: the service sends it when the hold ends.
    b.txOut = b.txRing.previous(at);
    b.txStalled = 1;
    return false;
}

void SerialPort::putChar(char c)
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return;
    if (b->txBuffer == 0) {
        transmitNow(*b, c);
        return;
    }
    platform::disableInterrupts();
    waitForRoom(*b);
    bool idle = !b->txActive;
    uint16_t at = b->txIn;
    platform::selectFar(b->txBuffer);
    platform::farWriteSelected(at, static_cast<uint8_t>(c));
    b->txIn = b->txRing.next(at);
    if (idle)
        idle = startRing(*b, at);
    platform::enableInterrupts();
    // The byte that starts an idle ring goes out at once; the transmitter-empty interrupt that follows
    // moves txOut past it.
    if (idle)
        transmitNow(*b, c);
}

void transmitNow(PortControlBlock& b, char c)
{
    if (b.flow != 0) {
        b.flowOps->transmit(b, c);
        return;
    }
    for (;;) {
        platform::disableInterrupts();
        uint8_t status = lineStatusKept(b);
        platform::enableInterrupts();
        if (status & LineStatus::holdingEmpty)
            break;
    }
    writeRegister(b, UartRegister::transmitHolding, static_cast<uint8_t>(c));
    if (b.txBuffer != 0)
        writeRegister(b, UartRegister::interruptEnable, EnabledInterrupts::sending);
}

void SerialPort::write(const char* buffer, uint16_t length)
{
    PortControlBlock* b = checkBreak();
    if (buffer == nullptr)
        return;
    if (b != nullptr && b->runs != nullptr && b->runs->write(*this, *b, buffer, length))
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

namespace {
// Nothing left to send: the ring idle and the transmitter, shift register included, empty. Interrupts
// disabled (the LSR read clears error bits, which are kept).
bool allSent(PortControlBlock& b)
{
    return !b.txActive && (lineStatusKept(b) & LineStatus::transmitterEmpty) != 0;
}
}  // namespace

uint16_t SerialPort::rxWaiting()
{
    PortControlBlock* b = checkBreak();
    return b != nullptr ? b->rxRing.fill(b->rxRead, b->rxWrite) : 0;
}

uint16_t SerialPort::txPending()
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr || b->txBuffer == 0)
        return 0;
    platform::disableInterrupts();
    // While sending, the bytes after txOut up to txIn: all but one place when txIn has come round to txOut.
    uint16_t pending = 0;
    if (b->txActive) {
        uint16_t in = b->txIn;
        uint16_t out = b->txOut;
        pending = static_cast<uint16_t>((in > out ? in - out : in + b->txRing.size - out) - 1);
    }
    platform::enableInterrupts();
    return pending;
}

int16_t SerialPort::flush(uint16_t timeoutMs)
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return 1;
    platform::disableInterrupts();
    RingWatch watch = {b->txOut, 0};
    for (uint16_t waited = 0;; ++waited) {
        if (allSent(*b)) {
            platform::enableInterrupts();
            return 1;
        }
        if (waited == timeoutMs || breakCounted(*b))
            break;
        if (b->txBuffer != 0) {
            waitOnRing(*b, watch);
        } else {
            platform::enableInterrupts();
            platform::waitMilliseconds(1);
            platform::disableInterrupts();
        }
    }
    platform::enableInterrupts();
    checkBreak();
    return 0;
}

void SerialPort::discardInput()
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr)
        return;
    // rxRead is the foreground's: bytes the service stores meanwhile land after rxWrite as read here, and
    // are kept.
    b->rxRead = b->rxWrite;
    if (b->rxThrottled)
        b->flowOps->releaseSender(*b);
}

void SerialPort::discardOutput()
{
    PortControlBlock* b = checkBreak();
    if (b == nullptr || b->txBuffer == 0)
        return;
    platform::disableInterrupts();
    if (b->txStalled) {
        // Held with nothing in the transmitter from the ring and its interrupt off: idle at once.
        b->txStalled = 0;
        b->txActive = 0;
        b->txOut = b->txIn;
    } else if (b->txActive) {
        // The byte the UART has is the last: its transmitter-empty interrupt finds the ring dry.
        b->txIn = b->txRing.next(b->txOut);
    }
    platform::enableInterrupts();
}
