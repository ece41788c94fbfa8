// The run paths of read and write: the bytes waiting in the receive ring taken at once, runs of bytes
// put into the transmit ring at once, the polled send without a call per byte. A program links this only
// when it can ask for it: by naming blockTransfers, or through the constructor that takes PortSettings.
// Each path does what getChar, putChar and their loops in read and write would do byte by byte; read and
// write take one only on an object whose getChar and putChar are SerialPort's own.
#include <break_watcher.h>

#include "serial_port.h"

#include "port_control_block.h"
#include "port_features.h"

int16_t blockTransfers = 0;

namespace {

#if defined(ZELK_SEALED_PORT)
// The sealed form has no class derived from it: getChar and putChar are SerialPort's own.
constexpr bool ownByteOperations(SerialPort&) { return true; }
#else
// The code of SerialPort's own getChar and putChar, as GCC's bound-member-function extraction gives it:
// noted while an object is being constructed as a SerialPort, which it is whatever it derives into.
typedef int16_t (*GetCharCode)(SerialPort*, char&, uint16_t);
typedef void (*PutCharCode)(SerialPort*, char);
GetCharCode ownGetChar;
PutCharCode ownPutChar;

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
#define BOUND_CODE(Code, object, member) boundCode<Code>(&(object), member)
#else
#define BOUND_CODE(Code, object, member) reinterpret_cast<Code>((object).*(member))
#endif

void noteOwnByteOperations(SerialPort& object)
{
    ownGetChar = BOUND_CODE(GetCharCode, object, &SerialPort::getChar);
    ownPutChar = BOUND_CODE(PutCharCode, object, &SerialPort::putChar);
}

// Whether getChar and putChar are SerialPort's own, not a derived class's: a derived class that
// overrides either still sees every byte pass through it.
__attribute__((noinline)) bool ownByteOperations(SerialPort& object)
{
    return BOUND_CODE(GetCharCode, object, &SerialPort::getChar) == ownGetChar &&
           BOUND_CODE(PutCharCode, object, &SerialPort::putChar) == ownPutChar;
}
#endif

// Takes the bytes that are waiting in the receive ring into out, up to end, as getChar would one by one:
// where the next byte goes.
char* takeWaiting(PortControlBlock& b, char* out, char* end)
{
    uint16_t read = b.rxRead;
    uint16_t write = b.rxWrite;
    platform::selectFar(b.rxBuffer);
    while (out != end && read != write) {
        *out++ = static_cast<char>(platform::farReadSelected(read));
        read = b.rxRing.next(read);
    }
    b.rxRead = read;
    if (b.rxThrottled)
        b.flowOps->releaseSender(b);
    return out;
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
    // The places from txIn up to the byte in the transmitter: none when txIn has come round to it.
    uint16_t room = b.txRing.fill(in, out);
    uint16_t count = length < room ? length : room;
    uint16_t at = in;
    platform::selectFar(b.txBuffer);
    for (uint16_t i = 0; i < count; ++i) {
        platform::farWriteSelected(at, static_cast<uint8_t>(buffer[i]));
        at = b.txRing.next(at);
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

int32_t readRun(SerialPort& object, PortControlBlock& b, char* buffer, uint16_t length, uint16_t timeout)
{
    if (!ownByteOperations(object))
        return -1;
    // What is waiting is taken at once; getChar waits for each byte that is not there yet.
    char* out = buffer;
    char* end = buffer + length;
    for (;;) {
        out = takeWaiting(b, out, end);
        if (out == end || !object.SerialPort::getChar(*out, timeout))
            break;
        ++out;
    }
    return static_cast<uint16_t>(out - buffer);
}

bool writeRun(SerialPort& object, PortControlBlock& b, const char* buffer, uint16_t length)
{
    if (!ownByteOperations(object))
        return false;
    if (b.txBuffer == 0) {
        // Polled: each byte as putChar sends it, the break check before each.
        for (uint16_t i = 0; i < length; ++i) {
            if (breakCounted(b))
                breakShutdown();
            transmitNow(b, buffer[i]);
        }
        return true;
    }
    // Runs of bytes go into the busy ring at once; putChar starts an idle ring and waits on a full one.
    while (length != 0) {
        uint16_t queued = queueBytes(b, buffer, length);
        if (queued == 0) {
            object.SerialPort::putChar(*buffer);
            queued = 1;
        }
        buffer += queued;
        length = static_cast<uint16_t>(length - queued);
    }
    return true;
}

}  // namespace

#if defined(ZELK_SEALED_PORT)
const RunPathsFeature runPathsFeature = {readRun, writeRun};
#else
const RunPathsFeature runPathsFeature = {noteOwnByteOperations, readRun, writeRun};
#endif
