// The program's millisecond clock (platform::milliseconds) as both targets keep it: the BIOS's count of
// timer periods, refined by the timer's count within the period. On the host both are the PC model's.
#ifndef PLATFORM_TICK_CLOCK_H
#define PLATFORM_TICK_CLOCK_H

#include <stdint.h>

namespace platform {

class TickClock {
public:
    // Milliseconds from an arbitrary start; never backwards (until it wraps at 2^32), midnight carried.
    uint32_t read();

private:
    uint32_t lastMilliseconds = 0;
    uint32_t correction = 0;
    // The last look: the BIOS count and the clocks into its period, and whether the PIT had begun a new
    // period that the count did not show yet.
    uint32_t lastTick = 0;
    uint32_t lastClocks = 0;
    bool tickLate = false;
};

}  // namespace platform

#endif
