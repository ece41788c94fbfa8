// How long a character takes on the wire: the one computation the UART model, the line and the
// bundled device's own settings share. Header-only, so the standalone device server needs no model.
#ifndef PCMODEL_CHARACTER_TIME_H
#define PCMODEL_CHARACTER_TIME_H

#include <stdint.h>

namespace pcmodel {

// `frameHalfBits` half bit times (halves, so that 1.5 stop bits are exact) when one bit lasts
// `bitTimeNumerator` / `bitTimeDenominator` seconds (1 / baud, or a UART's divisor / 115200), rounded up
// to whole microseconds: a character is never taken to end before its last stop bit has.
inline uint64_t characterTimeMicroseconds(uint32_t frameHalfBits, uint64_t bitTimeNumerator,
                                          uint64_t bitTimeDenominator)
{
    uint64_t numerator = static_cast<uint64_t>(frameHalfBits) * bitTimeNumerator * 1000000;
    uint64_t denominator = 2 * bitTimeDenominator;
    return (numerator + denominator - 1) / denominator;
}

}  // namespace pcmodel

#endif
