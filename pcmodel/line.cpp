// Character framing and the bit-level decoding of one character by a receiver.
#include "line.h"

#include <vector>

#include "character_time.h"
#include "fault.h"

namespace pcmodel {

uint32_t LineFormat::frameHalfBits() const
{
    uint32_t bits = 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits;
    return 2 * bits - (halfStopBit ? 1 : 0);
}

Microseconds LineFormat::characterTime() const { return characterTimeMicroseconds(frameHalfBits(), 1, baud); }

void LineFormat::validate() const
{
    bool parityKnown = parity == 'N' || parity == 'O' || parity == 'E' || parity == 'M' || parity == 'S';
    if (baud == 0 || baud > 1000000 || dataBits < 5 || dataBits > 8 || !parityKnown || stopBits < 1 ||
        stopBits > 2 || (halfStopBit && stopBits != 2))
        fail(format("line format %u,%u,%c,%u%s is not a valid frame", baud, dataBits, parity, stopBits,
                    halfStopBit ? " (1.5)" : ""));
}

bool operator==(const LineFormat& a, const LineFormat& b)
{
    return a.baud == b.baud && a.dataBits == b.dataBits && a.parity == b.parity && a.stopBits == b.stopBits &&
           a.halfStopBit == b.halfStopBit;
}

namespace {

// The parity bit a transmitter appends to `data` (already masked to the word length).
bool parityBit(uint8_t data, char parity)
{
    bool odd = __builtin_parity(data) != 0;
    switch (parity) {
    case 'E': return odd;   // makes the count of ones even
    case 'O': return !odd;  // makes it odd
    case 'M': return true;
    default: return false;  // 'S'
    }
}

}  // namespace

DecodedCharacter decodeCharacter(uint8_t value, const LineFormat& sent, const LineFormat& received,
                                 uint8_t faults)
{
    sent.validate();
    received.validate();

    // The sender's waveform, one level per bit time; the line is at mark after it.
    std::vector<bool> wave;
    wave.push_back(false);
    uint8_t data = value & static_cast<uint8_t>((1u << sent.dataBits) - 1);
    for (int bit = 0; bit < sent.dataBits; ++bit)
        wave.push_back(((data >> bit) & 1) != 0);
    if (sent.parity != 'N')
        wave.push_back(parityBit(data, sent.parity) != ((faults & CharacterFault::badParity) != 0));
    for (int bit = 0; bit < sent.stopBits; ++bit)
        wave.push_back((faults & CharacterFault::badStop) == 0);

    double sentBit = 1.0 / sent.baud;
    double receivedBit = 1.0 / received.baud;
    auto sample = [&](int receiverBit) {
        double at = (receiverBit + 0.5) * receivedBit;
        size_t index = static_cast<size_t>(at / sentBit);
        return index < wave.size() ? wave[index] : true;
    };

    DecodedCharacter result = {0, false, false};
    for (int bit = 0; bit < received.dataBits; ++bit)
        if (sample(1 + bit))
            result.value |= static_cast<uint8_t>(1u << bit);
    int next = 1 + received.dataBits;
    if (received.parity != 'N') {
        result.parityError = sample(next) != parityBit(result.value, received.parity);
        ++next;
    }
    result.framingError = !sample(next);
    return result;
}

}  // namespace pcmodel
