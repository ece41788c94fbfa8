// The transfer link over a SerialPort.
#include "link.h"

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
    : port(port), watcher(watcher), cancelled(false), noise(0), trace_(nullptr)
{
}

bool Link::cancelRequested()
{
    if (!cancelled && watcher != nullptr && watcher->broken() && watcher->testAndClear())
        cancelled = true;
    return cancelled;
}

int16_t Link::get(uint16_t timeoutMs)
{
    char c;
    // In slices, so that a break typed during a long wait is seen here and not by the driver.
    for (;;) {
        if (cancelRequested())
            return cancelledHere;
        uint16_t slice = timeoutMs > 50 ? 50 : timeoutMs;
        if (port.getChar(c, slice))
            return static_cast<uint8_t>(c);
        if (timeoutMs <= slice)
            return timedOut;
        timeoutMs = static_cast<uint16_t>(timeoutMs - slice);
    }
}

void Link::unget(uint8_t byte) { port.ungetChar(static_cast<char>(byte)); }

void Link::put(uint8_t byte)
{
    if (!cancelRequested())
        port.putChar(static_cast<char>(byte));
}

void Link::put(const uint8_t* data, uint16_t length)
{
    for (uint16_t i = 0; i < length; ++i)
        put(data[i]);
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
