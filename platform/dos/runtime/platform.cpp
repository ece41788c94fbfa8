// The platform operations too long to be inline: far storage from DOS, the millisecond wait, program exit.
#include <platform.h>
#include <stdlib.h>

namespace platform {

FarAddress allocateFar(uint16_t bytes)
{
    if (bytes == 0) return 0;
    uint16_t ax = 0x4800;
    uint16_t paragraphs = static_cast<uint16_t>((static_cast<uint32_t>(bytes) + 15) >> 4);
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "+b"(paragraphs), "=@ccc"(failed) : : "memory");
    return failed ? 0 : makeFar(ax, 0);
}

void releaseFar(FarAddress block)
{
    if (block == 0) return;
    uint16_t ax = 0x4900;
    asm volatile("pushw %%es\n\t"
                 "movw %%bx, %%es\n\t"
                 "int $0x21\n\t"
                 "popw %%es"
                 : "+a"(ax)
                 : "b"(farSegment(block))
                 : "cc", "memory");
}

namespace {

const uint16_t pitChannel0 = 0x40;
const uint16_t pitCommand = 0x43;
const uint8_t latchChannel0 = 0x00;  // counter latch command for channel 0
const uint8_t readBackStatus0 = 0xE2; // read-back command: latch channel 0's status (not its count)

uint16_t pitCount()
{
    outByte(pitCommand, latchChannel0);
    uint8_t low = inByte(pitChannel0);
    uint8_t high = inByte(pitChannel0);
    return static_cast<uint16_t>(high << 8 | low);
}

// How far the count falls per input clock: 2 in mode 3 (the square wave the BIOS sets up), 1 in every
// other mode (some BIOSes use mode 2). Read once from the 8254's status byte (bits 3-1: the mode; 7 is 3).
uint32_t countsPerClock()
{
    static uint32_t step;
    if (step == 0) {
        outByte(pitCommand, readBackStatus0);
        uint8_t mode = static_cast<uint8_t>((inByte(pitChannel0) >> 1) & 0x03);
        step = mode == 3 ? 2 : 1;
    }
    return step;
}

}  // namespace

// Counts the PIT's channel 0 input clock (1 193 182 Hz). The BIOS runs channel 0 with the full reload
// of 65536, usually in mode 3: the count falls by 2 per input clock (1 in mode 2) and wraps every
// 27.5 ms, so polling far more often than that sees every step, and the wrap falls out of 16-bit
// subtraction. A wrap missed inside a long
// interrupt only lengthens the wait. INT 15h function 86h is no substitute: it returns early when called
// back to back.
//
// The count alone is exact in emulated time, but DOSBox runs its clock in 1 ms slices that may lead the
// host's wall clock: an exact 2000 ms count measured 1998.4 to 2000.1 ms on the host. The lead does not add
// up from one wait to the next, so the margin is 1/256 of the time asked (2000 ms takes 2007.8 ms of PIT
// time) and nothing below 256 ms: timeouts are counted in 1 ms waits (getChar's 2000 ms is 2000 of them),
// which a fixed margin of 2 ms would make three times as long.
void waitMilliseconds(uint16_t ms)
{
    enableInterrupts();
    if (ms == 0) return;
    uint32_t target = static_cast<uint32_t>(ms) + ms / 256;
    // The input clocks in target, rounded up, plus one for the partial clock at the start.
    uint32_t neededCounts = countsPerClock() * (target * 1193 + (target * 182 + 999) / 1000 + 1);
    uint32_t elapsedCounts = 0;
    uint16_t last = pitCount();
    while (elapsedCounts < neededCounts) {
        uint16_t now = pitCount();
        elapsedCounts += static_cast<uint16_t>(last - now);
        last = now;
    }
}

namespace {

const uint8_t readBackCountAndStatus0 = 0xC2; // read-back command: latch channel 0's status and count
const uint8_t outputHigh = 0x80;              // status bit 7: the channel's OUT pin
const FarAddress biosTickCount = 0x0040006C;  // 32-bit count of channel 0's periods (IRQ 0), 0040:006C

uint32_t ticks()
{
    disableInterrupts();
    uint32_t count = static_cast<uint32_t>(farRead(biosTickCount, 0)) | static_cast<uint32_t>(farRead(biosTickCount, 1)) << 8 |
                     static_cast<uint32_t>(farRead(biosTickCount, 2)) << 16 |
                     static_cast<uint32_t>(farRead(biosTickCount, 3)) << 24;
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

uint32_t lastMilliseconds;
uint32_t correction;
// The last look: the BIOS count and the clocks into its period, and whether the PIT had begun a new
// period that the count did not show yet.
uint32_t lastTick;
uint32_t lastClocks;
bool tickLate;

}  // namespace

// A period is 65536 input clocks, 54.9254 ms: 54 + 925/1000 ms a tick is 11 ppm slow, less than a PC's
// crystal is off, and keeps every product in 32 bits through the day's 1 573 040 ticks. The tick count
// and the PIT are read until the tick count stands still around the PIT's. An IRQ 0 held off by code
// running with interrupts disabled (or raised late, as DOSBox does) leaves the tick count one short after
// the PIT has begun a new period: seen from one look to the next, that tick is counted here. The BIOS sets
// the count back to 0 at midnight: the clock then holds at its last value, or, set back by more than a
// second, carries on from there.
uint32_t milliseconds()
{
    uint32_t tick, clocks;
    do {
        tick = ticks();
        clocks = clocksIntoTick();
    } while (tick != ticks());
    // The PIT began a new period (its clocks went back) while the BIOS count stood still: IRQ 0 is late
    // (DOSBox raises it some time after the count wraps, later on a loaded host). Count that tick until
    // the BIOS does.
    if (tick != lastTick)
        tickLate = false;
    else if (clocks + 32768 < lastClocks)  // back by more than half a period: a wrap, not a misread
        tickLate = true;
    lastTick = tick;
    lastClocks = clocks;
    if (tickLate)
        ++tick;
    uint32_t now = tick * 54 + tick * 925 / 1000 + clocks * 1000 / 1193182 + correction;
    if (now < lastMilliseconds) {
        if (lastMilliseconds - now > 1000)
            correction += lastMilliseconds - now;
        return lastMilliseconds;
    }
    lastMilliseconds = now;
    return now;
}

void exitProgram(uint8_t status) { exit(status); }

}  // namespace platform
