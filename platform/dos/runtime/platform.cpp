// The platform operations too long to be inline: far storage from DOS, the millisecond wait, the clock,
// program exit.
#include <platform.h>
#include <stdlib.h>

#include "tick_clock.h"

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
TickClock programClock;
}

uint32_t milliseconds() { return programClock.read(); }

void exitProgram(uint8_t status) { exit(status); }

}  // namespace platform
