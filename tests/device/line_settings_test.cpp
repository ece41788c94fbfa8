// Parsing of the bundled modem's line settings and the character time that follows from them.
#include <gtest/gtest.h>

#include <string>

#include "tools/device/line_settings.h"

namespace {

// Runs tables of settings texts through the parsers and checks both the fields and what happens on
// refusal. Good texts must yield each field and the time of one character; bad ones must return
// false, name the offending field, quote the text and leave the target untouched. The last test
// feeds one settings object a series of texts, so each step depends on the state the previous one
// left.
struct GoodCase {
    const char* text;
    uint32_t baud;
    int dataBits;
    char parity;
    int stopBits;
    uint64_t characterTime;
};

// GoogleTest finds this by argument type and prints the settings text for a case instead of the
// raw bytes of the struct.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.text; }

class GoodSettings : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodSettings, AreTakenWithTheirCharacterTime)
{
    const GoodCase& c = GetParam();
    device::LineSettings s;
    std::string error;
    ASSERT_TRUE(device::parseLineSettings(c.text, s, error)) << c.text << ": " << error;
    EXPECT_EQ(s.baud, c.baud);
    EXPECT_EQ(s.dataBits, c.dataBits);
    EXPECT_EQ(s.parity, c.parity);
    EXPECT_EQ(s.stopBits, c.stopBits);
    // The time is the frame length over the baud rate, rounded up to a whole microsecond. For
    // 2400,7,E,2 the frame is 1 start + 7 data + 1 parity + 2 stop = 11 bits, and 11000000 / 2400
    // = 4583.3 gives 4584.
    EXPECT_EQ(s.characterTimeMicros(), c.characterTime);
}

// Parity is accepted in lower case and stored in upper case. Fields left off the end take 8, N and
// 1, so "300,7" is a nine-bit frame of exactly 30000 microseconds.
INSTANTIATE_TEST_SUITE_P(Table, GoodSettings,
                         ::testing::Values(GoodCase{"1200,8,N,1", 1200, 8, 'N', 1, 8334},
                                           GoodCase{"2400,7,e,2", 2400, 7, 'E', 2, 4584},
                                           GoodCase{"300,5,O,1", 300, 5, 'O', 1, 26667},
                                           GoodCase{"115200,8,N,2", 115200, 8, 'N', 2, 96},
                                           GoodCase{"2400", 2400, 8, 'N', 1, 4167},
                                           GoodCase{"300,7", 300, 7, 'N', 1, 30000}));

struct BadCase {
    const char* text;
    const char* named;  // the field the message must name
};

// The quotes keep the empty text visible in the output.
void PrintTo(const BadCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class BadSettings : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadSettings, AreRejectedWithAMessageNamingTheField)
{
    const BadCase& c = GetParam();
    device::LineSettings s;
    // No text in the table contains 4800, so a parser that stored the baud rate before finding a
    // later field bad, as in "1200,9,N,1", would be caught below.
    s.baud = 4800;
    std::string error;
    EXPECT_FALSE(device::parseLineSettings(c.text, s, error)) << c.text;
    EXPECT_NE(error.find(c.named), std::string::npos) << c.text << ": " << error;
    EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
    EXPECT_EQ(s.baud, 4800u) << "a rejected text must leave the settings alone";
}

// A number must fill its whole field and fit its range: trailing letters, a sign or a value beyond
// 32 bits are refused, not cut short or wrapped.
INSTANTIATE_TEST_SUITE_P(Table, BadSettings,
                         ::testing::Values(BadCase{"", "baud"}, BadCase{"1201,8,N,1", "baud"},
                                           BadCase{"1200bps", "baud"}, BadCase{"-1200", "baud"},
                                           BadCase{"99999999999999", "baud"}, BadCase{"1200,9,N,1", "word length"},
                                           BadCase{"1200,,N,1", "word length"}, BadCase{"1200,8,X,1", "parity"},
                                           BadCase{"1200,8,NONE,1", "parity"}, BadCase{"1200,8,N,3", "stop bits"},
                                           BadCase{"1200,8,N,1.5", "stop bits"},
                                           BadCase{"1200,8,N,1,", "BAUD[,DATABITS"}));

TEST(DeviceSettings, FollowTheUartOnlyForUartAndOtherwiseReadLineSettings)
{
    device::DeviceSettings s;
    std::string error;
    ASSERT_TRUE(device::parseDeviceSettings("uart", s, error)) << error;
    EXPECT_TRUE(s.followUart);
    EXPECT_EQ(s.toString(), "uart");

    ASSERT_TRUE(device::parseDeviceSettings("2400,7,E,1", s, error)) << error;
    EXPECT_FALSE(s.followUart) << "own settings after following the UART";
    EXPECT_EQ(s.toString(), "2400,7,E,1");

    // The keyword is case-sensitive, unlike the parity letter. "UART" is therefore read as line
    // settings and fails at the baud field, which is why the message names both.
    EXPECT_FALSE(device::parseDeviceSettings("UART", s, error));
    EXPECT_NE(error.find("baud"), std::string::npos) << error;
    EXPECT_NE(error.find("uart"), std::string::npos) << "the message should offer uart: " << error;
    EXPECT_EQ(s.toString(), "2400,7,E,1") << "a rejected text must leave the settings alone";
}

}  // namespace
