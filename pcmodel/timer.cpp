// The 8254's channel 0 and the BIOS's tick count, both computed from the virtual clock when read.
#include "timer.h"

#include "fault.h"

namespace pcmodel {

uint64_t Timer::inputClocks() const
{
    // Microseconds to input clocks in two parts, so that no product overflows in a long run.
    uint64_t seconds = clock_ / 1000000, micros = clock_ % 1000000;
    uint64_t clocks = seconds * inputHz + micros * inputHz / 1000000;
    return static_cast<uint64_t>(static_cast<int64_t>(clocks) + clockOffset_);
}

void Timer::setTicksSinceMidnight(uint32_t ticks)
{
    if (ticks >= ticksPerDay)
        fail(format("%u ticks since midnight is past the day's %u", ticks, ticksPerDay));
    clockOffset_ = 0;
    uint64_t now = inputClocks();
    // A day further on than any day so far, so that the clock never runs backwards in the model itself.
    dayAtSet_ = now / 65536 / ticksPerDay + 1;
    clockOffset_ = static_cast<int64_t>((dayAtSet_ * ticksPerDay + ticks) * 65536) - static_cast<int64_t>(now);
}

uint16_t Timer::count(uint64_t clocks) const
{
    uint32_t into = static_cast<uint32_t>(clocks % 65536);
    return static_cast<uint16_t>(65536 - 2 * (into % 32768));
}

uint8_t Timer::read(uint16_t port)
{
    if (port != channel0Port)
        fail(format("IN from timer port %02X: only channel 0 is modelled", port));
    if (latchedRead_ == latchedCount_)
        fail("IN from the timer's channel 0 with nothing latched: the model reads it only through a latch or "
             "read-back command");
    uint8_t value = latched_[latchedRead_++];
    if (latchedRead_ == latchedCount_)
        latchedRead_ = latchedCount_ = 0;
    return value;
}

void Timer::write(uint16_t port, uint8_t value)
{
    if (port != commandPort)
        fail(format("OUT %02X to timer port %02X: the model's timer runs as the BIOS set it up", value, port));
    bool readBackCommand = (value & readBack) == readBack;
    if (value != latchChannel0 && !(readBackCommand && (value & readBackChannel0) != 0))
        fail(format("timer command %02X: the model takes only channel 0's counter latch and read-back", value));
    uint64_t clocks = inputClocks();
    uint16_t counted = count(clocks);
    bool outHigh = clocks % 65536 < 32768;
    latchedCount_ = latchedRead_ = 0;
    if (readBackCommand && (value & readBackKeepStatus) == 0)
        latched_[latchedCount_++] = static_cast<uint8_t>(statusMode3 | (outHigh ? statusOutHigh : 0));
    if (!readBackCommand || (value & readBackKeepCount) == 0) {
        latched_[latchedCount_++] = static_cast<uint8_t>(counted);
        latched_[latchedCount_++] = static_cast<uint8_t>(counted >> 8);
    }
}

uint8_t Timer::biosData(uint16_t offset) const
{
    uint64_t periods = inputClocks() / 65536;
    if (offset >= tickCountOffset && offset < tickCountOffset + 4) {
        uint32_t ticks = static_cast<uint32_t>(periods % ticksPerDay);
        return static_cast<uint8_t>(ticks >> (8 * (offset - tickCountOffset)));
    }
    if (offset == midnightFlagOffset)
        return periods / ticksPerDay > dayAtSet_ ? 1 : 0;
    fail(format("read of 0040:%04X: the model's BIOS data area holds only the timer's count and midnight flag",
                offset));
}

}  // namespace pcmodel
