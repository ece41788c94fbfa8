// Bit-level decoding: what a receiver makes of a character framed differently from its own setting.
#include <gtest/gtest.h>

#include "pcmodel/line.h"

namespace pcmodel {
namespace {

TEST(Decode, EqualFormatsGiveTheValueBack)
{
    const LineFormat formats[] = {makeFormat(1200, 8, 'N', 1), makeFormat(9600, 7, 'E', 1),
                                  makeFormat(115200, 5, 'O', 2), makeFormat(2400, 6, 'M', 2),
                                  makeFormat(300, 8, 'S', 1)};
    for (const LineFormat& format : formats)
        for (int value = 0; value < 256; ++value) {
            DecodedCharacter got = decodeCharacter(static_cast<uint8_t>(value), format, format);
            ASSERT_EQ(got.value, value & ((1 << format.dataBits) - 1)) << format.baud << format.parity;
            ASSERT_FALSE(got.framingError);
            ASSERT_FALSE(got.parityError);
        }
}

TEST(Decode, MismatchedSettingsGarbleOrFlag)
{
    struct Case {
        const char* what;
        uint8_t value;
        LineFormat sent, received;
        uint8_t faults;
        uint8_t value_;
        bool framing, parity;
    } cases[] = {
        // 'A' (0x41) at 1200 baud seen by a 2400-baud receiver: each sent bit is two received bits.
        {"sender at half the rate", 0x41, makeFormat(1200, 8, 'N', 1), makeFormat(2400, 8, 'N', 1), 0, 0x06, true,
         false},
        {"even sent, odd expected", 0x41, makeFormat(9600, 8, 'E', 1), makeFormat(9600, 8, 'O', 1), 0, 0x41, false,
         true},
        {"parity bit inverted", 0x41, makeFormat(9600, 8, 'E', 1), makeFormat(9600, 8, 'E', 1),
         CharacterFault::badParity, 0x41, false, true},
        {"stop bit sent as space", 0x41, makeFormat(9600, 8, 'N', 1), makeFormat(9600, 8, 'N', 1),
         CharacterFault::badStop, 0x41, true, false},
        // 7 data bits and no parity: the receiver's eighth data bit is the sender's stop bit.
        {"seven bits into eight", 0x41, makeFormat(9600, 7, 'N', 1), makeFormat(9600, 8, 'N', 1), 0, 0xC1, false,
         false},
    };
    for (const Case& c : cases) {
        DecodedCharacter got = decodeCharacter(c.value, c.sent, c.received, c.faults);
        EXPECT_EQ(got.value, c.value_) << c.what;
        EXPECT_EQ(got.framingError, c.framing) << c.what;
        EXPECT_EQ(got.parityError, c.parity) << c.what;
    }
}

TEST(Format, CharacterTimeCountsEveryBit)
{
    EXPECT_EQ(makeFormat(9600, 8, 'N', 1).characterTime(), 1042u);   // 10 bits
    EXPECT_EQ(makeFormat(1200, 7, 'E', 2).characterTime(), 9167u);   // 11 bits
    LineFormat oneAndAHalf = makeFormat(110, 5, 'N', 2);
    oneAndAHalf.halfStopBit = true;
    EXPECT_EQ(oneAndAHalf.characterTime(), 68182u);                  // 7.5 bits
    EXPECT_THROW(makeFormat(9600, 9, 'N', 1).validate(), std::logic_error);
}

}  // namespace
}  // namespace pcmodel
