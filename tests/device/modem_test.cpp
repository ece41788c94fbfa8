// The bundled modem's command set, echo, input limits and pacing, driven through its core.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tools/device/modem.h"

namespace {

const std::string kId = device::Modem::kIdentification;

// A modem at 1200,8,N,1 with a sender that types characters back to back at the same rate.
class ModemTest : public ::testing::Test {
protected:
    ModemTest() : modem_(device::LineSettings()) {}

    void type(const std::string& text)
    {
        for (char c : text) {
            now_ += modem_.settings().characterTimeMicros();
            modem_.receive(static_cast<uint8_t>(c), now_);
        }
    }
    // Everything the modem has queued, in order, with the times it was put on the line.
    std::vector<device::OutputByte> drain()
    {
        std::vector<device::OutputByte> out;
        while (std::optional<device::OutputByte> next = modem_.nextOutput()) {
            out.push_back(*next);
            modem_.takeOutput();
        }
        return out;
    }
    std::string answer(const std::string& text)
    {
        type(text);
        std::string bytes;
        for (const device::OutputByte& b : drain())
            bytes += static_cast<char>(b.value);
        return bytes;
    }

    device::Modem modem_;
    uint64_t now_ = 0;
};

struct CommandCase {
    const char* input;
    std::string expected;  // echo and results, in the order they go out
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.input)); }

class ModemCommands : public ModemTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ModemCommands, AnswersTheLineAsAModemInCommandMode)
{
    EXPECT_EQ(answer(GetParam().input), GetParam().expected) << "input: " << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModemCommands,
    ::testing::Values(
        CommandCase{"AT\r", "AT\r\r\nOK\r\n"},
        CommandCase{"at\r", "at\r\r\nOK\r\n"},
        CommandCase{"aT\r", "aT\r\r\nOK\r\n"},
        CommandCase{"ATI\r", "ATI\r\r\n" + kId + "\r\n\r\nOK\r\n"},
        CommandCase{"ati0\r", "ati0\r\r\n" + kId + "\r\n\r\nOK\r\n"},
        CommandCase{"ATI7\r", "ATI7\r\r\nERROR\r\n"},
        CommandCase{"ATX\r", "ATX\r\r\nERROR\r\n"},
        CommandCase{"ATE2\r", "ATE2\r\r\nERROR\r\n"},
        // Echo goes off for the lines after ATE0, not for ATE0 itself; non-commands are not echoed then.
        CommandCase{"ATE0\rAT\rhello\rATE1\rAT\r", "ATE0\r\r\nOK\r\n\r\nOK\r\n\r\nOK\r\nAT\r\r\nOK\r\n"},
        CommandCase{"ATE0I\r", "ATE0I\r\r\n" + kId + "\r\n\r\nOK\r\n"},
        CommandCase{"AT E0 I\r", "AT E0 I\r\r\n" + kId + "\r\n\r\nOK\r\n"},
        CommandCase{"ATS0?\r", "ATS0?\r\r\n000\r\n\r\nOK\r\n"},
        CommandCase{"ATS7?S2?\r", "ATS7?S2?\r\r\n050\r\n\r\n043\r\n\r\nOK\r\n"},
        CommandCase{"ATS0=2\rATS0?\r", "ATS0=2\r\r\nOK\r\nATS0?\r\r\n002\r\n\r\nOK\r\n"},
        CommandCase{"ATS7=255S7?\r", "ATS7=255S7?\r\r\n255\r\n\r\nOK\r\n"},
        CommandCase{"ATS7=256\r", "ATS7=256\r\r\nERROR\r\n"},
        CommandCase{"ATS7=99999999999\r", "ATS7=99999999999\r\r\nERROR\r\n"},
        CommandCase{"ATS13?\r", "ATS13?\r\r\nERROR\r\n"},
        CommandCase{"ATS?\r", "ATS?\r\r\nERROR\r\n"},
        // ATZ restores the power-on state: echo on, registers at their defaults.
        CommandCase{"ATE0S0=5\rATZ\rATS0?\r", "ATE0S0=5\r\r\nOK\r\n\r\nOK\r\nATS0?\r\r\n000\r\n\r\nOK\r\n"},
        CommandCase{"ATZX\r", "ATZX\r\r\nOK\r\n"},
        // Text that is not a command is echoed and otherwise ignored.
        CommandCase{"hello\r", "hello\r"},
        CommandCase{"\r", "\r"},
        CommandCase{"A\r", "A\r"},
        CommandCase{"xAT\r", "xAT\r"},
        // The LF a terminal may send after CR does not start the next line.
        CommandCase{"AT\r\nAT\r\n", "AT\r\r\nOK\r\n\nAT\r\r\nOK\r\n\n"},
        CommandCase{"AT\nI\r", "AT\nI\r\r\nERROR\r\n"},
        CommandCase{"ATX\bI\r", "ATX\bI\r\r\n" + kId + "\r\n\r\nOK\r\n"},
        // The line end and line feed are S3 and S4, in results too, from the result of the change on.
        CommandCase{"ATS4=33\rAT\r", "ATS4=33\r\r!OK\r!AT\r\r!OK\r!"}));

TEST_F(ModemTest, CommandLongerThanTheBufferIsAnsweredErrorAndTheNextLineWorks)
{
    ASSERT_EQ(answer("ATE0\r"), "ATE0\r\r\nOK\r\n");
    const std::string fits = "AT" + std::string(device::Modem::kCommandBufferSize - 2, ' ');
    EXPECT_EQ(answer(fits + "\r"), "\r\nOK\r\n");
    EXPECT_EQ(answer(fits + " \r"), "\r\nERROR\r\n");
    EXPECT_EQ(answer("AT" + std::string(5000, 'I') + "\rAT\r"), "\r\nERROR\r\n\r\nOK\r\n");
    // Long text that is not a command stays ignored, however long.
    EXPECT_EQ(answer(std::string(5000, 'x') + "\rAT\r"), "\r\nOK\r\n");
}

TEST_F(ModemTest, EchoOfASenderThatOutrunsTheLineIsBounded)
{
    for (int i = 0; i < 10000; ++i)
        modem_.receive('x', 0);
    EXPECT_EQ(drain().size(), device::Modem::kOutputQueueLimit);
}

TEST_F(ModemTest, AnswerIsPacedOneCharacterTimeAByteBackToBack)
{
    const uint64_t characterTime = modem_.settings().characterTimeMicros();
    ASSERT_EQ(characterTime, 8334u);  // 10 bits at 1200 baud, rounded up
    type("AT\r");
    const uint64_t lastInput = now_;
    std::vector<device::OutputByte> out = drain();
    ASSERT_EQ(out.size(), 9u);  // "AT\r" echoed, then "\r\nOK\r\n"
    // Each echo starts as its character has arrived; the sender and the modem run at the same rate.
    EXPECT_EQ(out[0].startMicros, characterTime);
    EXPECT_EQ(out[2].startMicros, lastInput);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].doneMicros - out[i].startMicros, characterTime) << "byte " << i;
        if (i > 0) {
            EXPECT_EQ(out[i].startMicros, out[i - 1].doneMicros) << "byte " << i << " does not follow on";
        }
    }

    // After a quiet spell the next answer starts when its input arrives, not when the last one ended.
    now_ += 2000000;
    type("AT\r");
    out = drain();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].startMicros, now_ - 2 * characterTime);
}

TEST_F(ModemTest, PacingFollowsTheModemsOwnFrame)
{
    device::LineSettings slow;
    slow.baud = 300;
    slow.dataBits = 7;
    slow.parity = 'E';
    slow.stopBits = 2;
    device::Modem modem(slow);
    modem.receive('\r', 1000);
    std::optional<device::OutputByte> echo = modem.nextOutput();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->startMicros, 1000u);
    EXPECT_EQ(echo->doneMicros, 1000u + 36667u);  // 11 bits at 300 baud
}

TEST_F(ModemTest, InputTimeGoingBackwardsFailsLoudly)
{
    modem_.receive('A', 500);
    EXPECT_THROW(modem_.receive('T', 499), std::logic_error);
    EXPECT_THROW(modem_.sRegister(13), std::out_of_range);
}

}  // namespace
