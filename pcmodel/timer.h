// The modelled 8254 timer's channel 0 as the BIOS sets it up (mode 3, the full reload of 65536, counting
// 1 193 182 input clocks a second), and the BIOS's count of its periods since midnight in the BIOS data
// area, which is what a program reads to tell the time.
#ifndef PCMODEL_TIMER_H
#define PCMODEL_TIMER_H

#include <stdint.h>

#include "line.h"

namespace pcmodel {

// The BIOS's handler of IRQ 0 is modelled by its effect alone: the count at 0040:006C is the number of
// whole periods since midnight, as if every IRQ 0 were taken the moment the period began, and it goes back
// to 0 when it reaches a day's ticks, setting the midnight flag at 0040:0070. The model raises no IRQ 0.
class Timer {
public:
    static const uint16_t channel0Port = 0x40;  // read: the latched status, then the count's low and high bytes
    static const uint16_t commandPort = 0x43;   // write: a counter latch or read-back command
    static const uint8_t latchChannel0 = 0x00;  // counter latch command for channel 0
    // A read-back command (bits 7-6 set) for channel 0 (bit 1): bit 5 clear latches the count, bit 4 clear
    // the status.
    static const uint8_t readBack = 0xC0;
    static const uint8_t readBackKeepCount = 0x20;
    static const uint8_t readBackKeepStatus = 0x10;
    static const uint8_t readBackChannel0 = 0x02;
    // The status of channel 0: bit 7 the OUT pin; bits 5-4 low then high byte; bits 3-1 mode 3.
    static const uint8_t statusOutHigh = 0x80;
    static const uint8_t statusMode3 = 0x36;

    static const uint32_t inputHz = 1193182;
    static const uint32_t ticksPerDay = 0x1800B0;  // the BIOS's count at midnight: 24 h of 65536 clocks
    static const uint16_t biosDataSegment = 0x0040;
    static const uint16_t tickCountOffset = 0x006C;  // 32 bits, low byte first
    static const uint16_t midnightFlagOffset = 0x0070;

    explicit Timer(const Microseconds& clock) : clock_(clock) {}

    // The count is `ticks` (less than ticksPerDay) at the start of a period, now; the midnight flag clears.
    void setTicksSinceMidnight(uint32_t ticks);

    uint8_t read(uint16_t port);
    void write(uint16_t port, uint8_t value);

    // A byte of the BIOS data area at `offset` of segment 0040h: the tick count or the midnight flag.
    uint8_t biosData(uint16_t offset) const;

private:
    // Input clocks since the machine's start plus the offset that setTicksSinceMidnight chose.
    uint64_t inputClocks() const;
    // The counting element in mode 3: down by 2 from 65536 twice a period, OUT high in the first half.
    uint16_t count(uint64_t clocks) const;

    const Microseconds& clock_;
    int64_t clockOffset_ = 0;
    uint64_t dayAtSet_ = 0;   // days of periods at the last setTicksSinceMidnight
    uint8_t latched_[3] = {}; // what channel 0's port reads next, in order
    unsigned latchedCount_ = 0;
    unsigned latchedRead_ = 0;
};

}  // namespace pcmodel

#endif
