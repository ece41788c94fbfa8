// The transfer link over a SerialPort.
#include "link.h"

#include <string.h>

#include "trace.h"

namespace transfer {

Outcome outcomeOf(Read read)
{
    switch (read) {
    case Read::cancelled: return failed(Failure::cancelledByPeer);
    case Read::cancelledHere: return failed(Failure::cancelledHere);
    case Read::timeout: return failed(Failure::timeout);
    default: return failed(Failure::tooManyErrors);
    }
}

Link::Link(SerialPort& port, BreakWatcher* watcher)
    : port(port), watcher(watcher), cancelled(false), noise(0), trace_(nullptr), inNext(0), inEnd(0)
{
}

bool Link::cancelRequested()
{
    if (!cancelled && watcher != nullptr && watcher->broken() && watcher->testAndClear())
        cancelled = true;
    return cancelled;
}

int16_t Link::refill(uint16_t timeoutMs)
{
    if (cancelRequested())
        return cancelledHere;
    inNext = inEnd = 0;
    uint16_t waiting = port.rxWaiting();
    if (waiting != 0) {
        inEnd = port.read(reinterpret_cast<char*>(in), waiting < sizeof in ? waiting : sizeof in, 0);
        if (inEnd != 0)
            return in[inNext++];
    }
    char c;
    // In slices, so that a break typed during a long wait is seen here and not by the driver.
    for (;;) {
        uint16_t slice = timeoutMs > 50 ? 50 : timeoutMs;
        if (port.getChar(c, slice))
            return static_cast<uint8_t>(c);
        if (timeoutMs <= slice)
            return timedOut;
        timeoutMs = static_cast<uint16_t>(timeoutMs - slice);
        if (cancelRequested())
            return cancelledHere;
    }
}

uint16_t Link::get(uint8_t* data, uint16_t length, uint16_t timeoutMs)
{
    uint16_t count = 0;
    while (count < length) {
        uint16_t run = static_cast<uint16_t>(inEnd - inNext);
        if (run == 0) {
            int16_t c = refill(timeoutMs);
            if (c < 0)
                break;
            data[count++] = static_cast<uint8_t>(c);
            continue;
        }
        if (run > length - count)
            run = static_cast<uint16_t>(length - count);
        memcpy(data + count, in + inNext, run);
        inNext = static_cast<uint16_t>(inNext + run);
        count = static_cast<uint16_t>(count + run);
    }
    return count;
}

void Link::unget(uint8_t byte)
{
    if (inNext != 0) {
        in[--inNext] = byte;
        return;
    }
    // Nothing taken from the buffer to make room: what it holds goes back to the port first.
    while (inEnd != 0)
        port.ungetChar(static_cast<char>(in[--inEnd]));
    port.ungetChar(static_cast<char>(byte));
}

void Link::put(uint8_t byte)
{
    if (!cancelRequested())
        port.putChar(static_cast<char>(byte));
}

void Link::put(const uint8_t* data, uint16_t length)
{
    if (cancelRequested())
        return;
    // In pieces: the ring sees a piece only once it is copied whole, and a transmitter that has sent
    // what it had meanwhile stands idle. 64 bytes are copied well within the 5.6 ms they take to send
    // at 115200 baud, even on a slow PC.
    const uint16_t piece = 64;
    for (; length > piece; data += piece, length = static_cast<uint16_t>(length - piece))
        port.write(reinterpret_cast<const char*>(data), piece);
    port.write(reinterpret_cast<const char*>(data), length);
}

void Link::putText(const char* text)
{
    while (*text != '\0')
        put(static_cast<uint8_t>(*text++));
}

void Link::purge(uint16_t quietMs)
{
    for (uint16_t i = 0; i < 2000 && get(quietMs) >= 0; ++i)
        countNoise();
}

void Link::drain()
{
    // 300 baud, 11 bits a character: 37 ms each; a ring of 16 KiB at that rate is ten minutes, so the bound
    // is set by the rate in force instead.
    uint32_t characterMs = static_cast<uint32_t>(port.divisor()) * 11 * 1000 / 115200 + 1;
    for (uint32_t left = characterMs * 20000; left > 0;) {
        uint16_t slice = left > 60000ul ? 60000 : static_cast<uint16_t>(left);
        if (port.flush(slice))
            return;
        left -= slice;
    }
}

void Link::sendCancel()
{
    if (trace_ != nullptr)
        trace_->frame(true, "CAN x8");
    for (int i = 0; i < 8; ++i)
        port.putChar(static_cast<char>(Ascii::can));
    for (int i = 0; i < 8; ++i)
        port.putChar(static_cast<char>(Ascii::backspace));
    drain();
}

Outcome Link::abort(Failure failure, uint16_t dosError)
{
    if (failure != Failure::cancelledByPeer)
        sendCancel();
    return failed(failure, dosError);
}

}  // namespace transfer
