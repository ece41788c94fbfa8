// The byte operations: timed input from the receive ring, output polled or through the transmit ring.
// A port sends through its transmit ring exactly when it was opened with txInterrupts set, which is
// when it has one.
#include <break_watcher.h>

#include "serial_port.h"

#include "port_control_block.h"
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
        if (breakCounted(b))
            breakShutdown();
        waitOnRing(b, watch);
    }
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

namespace {

// The code of SerialPort's own getChar and putChar, as GCC's bound-member-function extraction gives it:
// noted while an object is being constructed as a SerialPort, which it is whatever it derives into.
typedef int16_t (*GetCharCode)(SerialPort*, char&, uint16_t);
typedef void (*PutCharCode)(SerialPort*, char);
GetCharCode ownGetChar;
PutCharCode ownPutChar;

// Takes up to `length` bytes that are waiting in the receive ring, as getChar would one by one.
uint16_t takeWaiting(PortControlBlock& b, char* buffer, uint16_t length)
{
    uint16_t read = b.rxRead;
    uint16_t write = b.rxWrite;
    uint16_t count = 0;
    while (count < length && read != write) {
        buffer[count++] = static_cast<char>(platform::farRead(b.rxBuffer, read));
        read = nextIndex(read, b.rxSize);
    }
    b.rxRead = read;
    if (b.rxThrottled)
        b.flowOps->releaseSender(b);
    return count;
}

// Makes the ring busy with the byte at `at` the first to go; false when flow control holds sending, and
// the byte then waits for the service. Interrupts disabled.
__attribute__((noinline)) bool startRing(PortControlBlock& b, uint16_t at)
{
    b.txActive = 1;
    if (b.txHeld == 0)
        return true;
    // As if the byte before it had just gone: the service sends it when the hold ends.
    b.txOut = static_cast<uint16_t>(at == 0 ? b.txSize - 1 : at - 1);
    b.txStalled = 1;
    return false;
}

// Queues as many of the bytes as the busy ring has room for, copied without disabling interrupts (the
// service reads nothing past txIn) and made visible in one step; 0 when the ring is idle or full, which
// putChar handles. Starts the ring again should it have run dry meanwhile.
uint16_t queueBytes(PortControlBlock& b, const char* buffer, uint16_t length)
{
    if (!b.txActive)
        return 0;
    uint16_t in = b.txIn;
    uint16_t out = b.txOut;
    uint16_t room = static_cast<uint16_t>(out > in ? out - in : out + b.txSize - in);
    if (in == out)
        room = 0;
    uint16_t count = length < room ? length : room;
    uint16_t at = in;
    for (uint16_t i = 0; i < count; ++i) {
        platform::farWrite(b.txBuffer, at, static_cast<uint8_t>(buffer[i]));
        at = nextIndex(at, b.txSize);
    }
    if (count == 0)
        return 0;
    platform::disableInterrupts();
    // The ring ran dry while the bytes were copied: txOut stands at the first of them.
    bool start = !b.txActive && startRing(b, in);
    b.txIn = at;
    platform::enableInterrupts();
    if (start)
        transmitNow(b, buffer[0]);
    return count;
}
}  // namespace

#if defined(__clang__)
// clang (the fuzz build) has no bound-member-function extraction. The Itanium C++ ABI that both compilers
// follow gives the same code: a pointer to a virtual member function holds 1 + the function's offset in
// the object's table of virtual operations.
template <typename Code, typename Member>
Code boundCode(const SerialPort* object, Member member)
{
    __PTRDIFF_TYPE__ entry;
    __builtin_memcpy(&entry, &member, sizeof entry);
    const char* table = *reinterpret_cast<const char* const*>(object);
    Code code;
    __builtin_memcpy(&code, table + entry - 1, sizeof code);
    return code;
}
#define BOUND_CODE(Code, member) boundCode<Code>(this, member)
#else
#define BOUND_CODE(Code, member) reinterpret_cast<Code>(this->*(member))
#endif

void SerialPort::noteOwnByteOperations()
{
    ownGetChar = BOUND_CODE(GetCharCode, &SerialPort::getChar);
    ownPutChar = BOUND_CODE(PutCharCode, &SerialPort::putChar);
}

__attribute__((noinline)) bool SerialPort::ownByteOperations()
{
    return BOUND_CODE(GetCharCode, &SerialPort::getChar) == ownGetChar &&
           BOUND_CODE(PutCharCode, &SerialPort::putChar) == ownPutChar;
}

// Every operation starts here: a counted break closes every port and ends the program. An object whose
// port is not open has no watcher to ask, and nothing of its own to close.
void SerialPort::checkBreak()
{
    PortControlBlock* b = openBlock();
    if (b != nullptr && breakCounted(*b))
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
    if (breakCounted(*b))
        breakShutdown();
    for (;;) {
        uint16_t read = b->rxRead;
        if (read != b->rxWrite) {
            out = static_cast<char>(platform::farRead(b->rxBuffer, read));
            b->rxRead = nextIndex(read, b->rxSize);
            if (b->rxThrottled)
                b->flowOps->releaseSender(*b);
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

int16_t SerialPort::peekChar(char& out)
{
    checkBreak();
    PortControlBlock* b = openBlock();
    if (b == nullptr)
        return 0;
    // rxRead is the foreground's own: the service only moves rxWrite, which can only add bytes.
    uint16_t read = b->rxRead;
    if (read == b->rxWrite)
        return 0;
    out = static_cast<char>(platform::farRead(b->rxBuffer, read));
    return 1;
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
    PortControlBlock* b = openBlock();
    if (b != nullptr && ownByteOperations()) {
        // What is waiting is taken at once; getChar waits for each byte that is not there yet.
        for (;;) {
            count = static_cast<uint16_t>(count + takeWaiting(*b, buffer + count, static_cast<uint16_t>(length - count)));
            if (count == length || !getChar(buffer[count], timeout))
                return count;
            ++count;
        }
    }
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
    if (idle)
        idle = startRing(*b, at);
    platform::enableInterrupts();
    // The byte that starts an idle ring goes out at once; the transmitter-empty interrupt that follows
    // moves txOut past it.
    if (idle)
        transmitNow(*b, c);
}

namespace {

// Kept out of the polled send's loop: a status with error bits is rare. Interrupts enabled.
__attribute__((noinline)) void keepErrorsRead(PortControlBlock& b, uint8_t status)
{
    platform::disableInterrupts();
    keepLineErrors(b, status);
    platform::enableInterrupts();
}

}  // namespace

void transmitNow(PortControlBlock& b, char c)
{
    if (b.flow != 0) {
        b.flowOps->transmit(b, c);
        return;
    }
    for (;;) {
        uint8_t status = static_cast<uint8_t>(uartRead(b.lsr));
        // The read has cleared any error bits before a line-status interrupt could report them.
        if (status & LineStatus::errors)
            keepErrorsRead(b, status);
        if (status & LineStatus::holdingEmpty)
            break;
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
    PortControlBlock* b = openBlock();
    if (b != nullptr && ownByteOperations()) {
        if (b->txBuffer == 0) {
            // Polled: each byte as putChar sends it, the break check before each.
            for (uint16_t i = 0; i < length; ++i) {
                if (breakCounted(*b))
                    breakShutdown();
                transmitNow(*b, buffer[i]);
            }
            return;
        }
        // Runs of bytes go into the busy ring at once; putChar starts an idle ring and waits on a full one.
        while (length != 0) {
            uint16_t queued = queueBytes(*b, buffer, length);
            if (queued == 0) {
                putChar(*buffer);
                queued = 1;
            }
            buffer += queued;
            length = static_cast<uint16_t>(length - queued);
        }
        return;
    }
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
uint16_t ringFill(uint16_t from, uint16_t to, uint16_t size)
{
    return static_cast<uint16_t>(to >= from ? to - from : to + size - from);
}

// Nothing left to send: the ring idle and the transmitter, shift register included, empty. Interrupts
// disabled (the LSR read clears error bits, which are kept).
bool allSent(PortControlBlock& b)
{
    if (b.txActive)
        return false;
    uint8_t status = platform::inByte(b.lsr);
    settle();
    keepLineErrors(b, status);
    return (status & LineStatus::transmitterEmpty) != 0;
}
}  // namespace

uint16_t SerialPort::rxWaiting()
{
    checkBreak();
    PortControlBlock* b = openBlock();
    return b != nullptr ? ringFill(b->rxRead, b->rxWrite, b->rxSize) : 0;
}

uint16_t SerialPort::txPending()
{
    checkBreak();
    PortControlBlock* b = openBlock();
    if (b == nullptr || b->txBuffer == 0)
        return 0;
    platform::disableInterrupts();
    // While sending, txOut is the byte the UART has: the ring holds the ones after it, up to txIn (all
    // but one place when txIn has come round to txOut).
    uint16_t pending = 0;
    if (b->txActive) {
        pending = ringFill(nextIndex(b->txOut, b->txSize), b->txIn, b->txSize);
        if (b->txIn == b->txOut)
            pending = static_cast<uint16_t>(b->txSize - 1);
    }
    platform::enableInterrupts();
    return pending;
}

int16_t SerialPort::flush(uint16_t timeoutMs)
{
    checkBreak();
    PortControlBlock* b = openBlock();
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
    checkBreak();
    PortControlBlock* b = openBlock();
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
    checkBreak();
    PortControlBlock* b = openBlock();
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
        b->txIn = nextIndex(b->txOut, b->txSize);
    }
    platform::enableInterrupts();
}
