// The millisecond clock from the BIOS's tick count and the 8254's channel 0 (both targets: real hardware
// on DOS, the PC model's on the host).
#include "tick_clock.h"

#include <platform.h>

namespace platform {

namespace {

const uint16_t pitChannel0 = 0x40;
const uint16_t pitCommand = 0x43;
const uint8_t readBackCountAndStatus0 = 0xC2; // read-back command: latch channel 0's status and count
const uint8_t outputHigh = 0x80;              // status bit 7: the channel's OUT pin
const FarAddress biosTickCount = 0x0040006C;  // 32-bit count of channel 0's periods (IRQ 0), 0040:006C
const uint32_t ticksPerDay = 0x1800B0;        // where the BIOS sets the count back to 0: midnight
const uint32_t ticksPerHour = ticksPerDay / 24;

uint32_t millisecondsOf(uint32_t ticks) { return ticks * 54 + ticks * 925 / 1000; }

uint32_t ticks()
{
    disableInterrupts();
    uint32_t count = farReadDoubleWord(biosTickCount, 0);
    enableInterrupts();
    return count;
}

// Input clocks since the period began (0 to 65535): each period starts with OUT rising, which raises
// IRQ 0. In mode 3 the count runs down from 65536 twice a period, by 2, OUT high in the first half.
uint32_t clocksIntoTick()
{
    outByte(pitCommand, readBackCountAndStatus0);
    uint8_t status = inByte(pitChannel0);
    uint8_t low = inByte(pitChannel0);
    uint8_t high = inByte(pitChannel0);
    uint32_t count = static_cast<uint32_t>(high << 8 | low);
    if (count == 0)
        count = 65536;
    if (((status >> 1) & 0x03) != 3)
        return 65536 - count;
    uint32_t clocks = (65536 - count) / 2;
    return (status & outputHigh) ? clocks : clocks + 32768;
}

}  // namespace

// A period is 65536 input clocks, 54.9254 ms: 54 + 925/1000 ms a tick is 11 ppm slow, less than a PC's
// crystal is off, and keeps every product in 32 bits through the day's 1 573 040 ticks. The tick count
// and the PIT are read until the tick count stands still around the PIT's. An IRQ 0 held off by code
// running with interrupts disabled (or raised late, as DOSBox does) leaves the tick count one short after
// the PIT has begun a new period: seen from one look to the next, that tick is counted here. The BIOS sets
// the count back to 0 at midnight: a count that went back from the day's last hour into the next day's
// first is a midnight, and the day it ended is carried whole. A count set back any other way is the time
// of day set back: the clock then holds at its last value, or, set back by more than a second, carries on
// from there.
uint32_t TickClock::read()
{
    uint32_t tick, clocks;
    do {
        tick = ticks();
        clocks = clocksIntoTick();
    } while (tick != ticks());
    // The PIT began a new period (its clocks went back) while the BIOS count stood still: IRQ 0 is late
    // (DOSBox raises it some time after the count wraps, later on a loaded host). Count that tick until
    // the BIOS does.
    if (tick < lastTick && lastTick >= ticksPerDay - ticksPerHour && tick < ticksPerHour)
        correction += millisecondsOf(ticksPerDay);
    if (tick != lastTick)
        tickLate = false;
    else if (clocks + 32768 < lastClocks)  // back by more than half a period: a wrap, not a misread
        tickLate = true;
    lastTick = tick;
    lastClocks = clocks;
    if (tickLate)
        ++tick;
    uint32_t now = millisecondsOf(tick) + clocks * 1000 / 1193182 + correction;
    if (now < lastMilliseconds) {
        if (lastMilliseconds - now > 1000)
            correction += lastMilliseconds - now;
        return lastMilliseconds;
    }
    lastMilliseconds = now;
    return now;
}

}  // namespace platform
