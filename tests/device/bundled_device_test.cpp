// The bundled modem as a PC-model peer: with settings of its own it decodes with its own format, so a UART
// set differently garbles the exchange; following the UART it understands any format; either way it
// paces its answers on the line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcmodel/machine.h"
#include "pcmodel/uart_registers.h"
#include "tools/device/bundled_device.h"

namespace {

const pcmodel::LineFormat kModemFormat = pcmodel::makeFormat(1200, 8, 'N', 1);

// The machine's side of the wire, reduced to what the peer uses: time, and what it sends.
class RecordingLine : public pcmodel::Line {
public:
    struct Sent {
        uint8_t value;
        pcmodel::LineFormat format;
        pcmodel::Microseconds at;
    };

    pcmodel::Microseconds now() const override { return now_; }
    pcmodel::LineFormat uartFormat() const override { return uartFormat_; }
    void send(uint8_t value, const pcmodel::LineFormat& format, uint8_t faults) override
    {
        EXPECT_EQ(faults, pcmodel::CharacterFault::none);
        sent.push_back(Sent{value, format, now_});
    }
    pcmodel::Microseconds sendIdleAt() const override { return now_; }
    unsigned receiveRoom() const override { return 1; }
    void setBreak(bool) override {}
    void setClearToSend(bool on) override { cts = on; }
    void setDataSetReady(bool on) override { dsr = on; }
    void setRingIndicator(bool on) override { ri = on; }
    void setCarrierDetect(bool on) override { dcd = on; }

    pcmodel::Microseconds now_ = 0;
    pcmodel::LineFormat uartFormat_ = kModemFormat;
    std::vector<Sent> sent;
    bool cts = false, dsr = false, ri = true, dcd = true;
};

class BundledModemTest : public ::testing::Test {
protected:
    BundledModemTest() : peer_(makeBundledModem("1200,8,N,1")) { peer_->attach(line_); }

    // Gives the peer every wake-up it asks for up to `until`, as the machine does.
    void runUntil(pcmodel::Microseconds until)
    {
        for (int steps = 0; steps < 100000; ++steps) {
            const pcmodel::Microseconds wake = peer_->wakeTime();
            if (wake > until)
                break;
            line_.now_ = wake > line_.now_ ? wake : line_.now_;
            peer_->advance(line_.now_);
        }
        line_.now_ = until > line_.now_ ? until : line_.now_;
    }
    // The UART sends `text` back to back in `format`.
    void uartSends(const std::string& text, const pcmodel::LineFormat& format)
    {
        line_.uartFormat_ = format;
        for (char c : text) {
            runUntil(line_.now_ + format.characterTime());
            peer_->characterSent(static_cast<uint8_t>(c), format, line_.now_);
        }
        runUntil(line_.now_ + 2000000);
    }
    std::string sentText() const
    {
        std::string text;
        for (const RecordingLine::Sent& s : line_.sent)
            text += static_cast<char>(s.value);
        return text;
    }

    RecordingLine line_;
    std::unique_ptr<pcmodel::LinePeer> peer_;
};

TEST_F(BundledModemTest, AnswersAUartWithItsOwnSettingsOneCharacterTimeApart)
{
    EXPECT_TRUE(line_.cts && line_.dsr) << "an idle modem holds CTS and DSR on";
    EXPECT_FALSE(line_.dcd || line_.ri) << "no carrier and no ring in command mode";

    uartSends("AT\r", kModemFormat);
    EXPECT_EQ(sentText(), "AT\r\r\nOK\r\n");
    for (size_t i = 0; i < line_.sent.size(); ++i) {
        EXPECT_EQ(line_.sent[i].format, kModemFormat);
        if (i > 0) {
            EXPECT_EQ(line_.sent[i].at, line_.sent[i - 1].at + kModemFormat.characterTime()) << "byte " << i;
        }
    }
}

class MismatchedUart : public BundledModemTest, public ::testing::WithParamInterface<pcmodel::LineFormat> {};

TEST_P(MismatchedUart, GarblesTheCommandSoTheModemNeverSaysOk)
{
    uartSends("AT\r", GetParam());
    const std::string sent = sentText();
    EXPECT_EQ(sent.find("OK"), std::string::npos) << "the modem understood a UART set differently";
    EXPECT_NE(sent.substr(0, 2), "AT") << "the echo should carry what the modem sampled, not what was sent";
    for (const RecordingLine::Sent& s : line_.sent)
        EXPECT_EQ(s.format, kModemFormat) << "the modem sends in its own format, whatever the UART's";
}

INSTANTIATE_TEST_SUITE_P(Formats, MismatchedUart,
                         ::testing::Values(pcmodel::makeFormat(2400, 8, 'N', 1), pcmodel::makeFormat(300, 8, 'N', 1),
                                           pcmodel::makeFormat(1200, 7, 'O', 1)),
                         [](const ::testing::TestParamInfo<pcmodel::LineFormat>& info) {
                             const pcmodel::LineFormat& f = info.param;
                             return std::to_string(f.baud) + "_" + std::to_string(f.dataBits) + f.parity +
                                    std::to_string(f.stopBits);
                         });

TEST_F(BundledModemTest, FollowingTheUartAnswersInItsFormatOneOfItsCharacterTimesApart)
{
    peer_ = makeBundledModem("uart");
    peer_->attach(line_);
    const pcmodel::LineFormat uart = pcmodel::makeFormat(300, 7, 'E', 2);
    uartSends("AT\r", uart);
    EXPECT_EQ(sentText(), "AT\r\r\nOK\r\n");
    for (size_t i = 0; i < line_.sent.size(); ++i) {
        EXPECT_EQ(line_.sent[i].format, uart) << "byte " << i;
        if (i > 0) {
            EXPECT_EQ(line_.sent[i].at, line_.sent[i - 1].at + uart.characterTime()) << "byte " << i;
        }
    }
}

// COM1 of a modelled PC, programmed through its registers and polled, wired to the modem.
struct PolledCom1 {
    PolledCom1(uint16_t divisor, uint8_t lineControl, const std::string& modemSettings = "1200,8,N,1")
    {
        machine.connect(0, makeBundledModem(modemSettings));
        program(divisor, lineControl);
    }
    void program(uint16_t divisor, uint8_t lineControl)
    {
        using namespace pcmodel::uart;
        machine.out(base + UartRegister::lineControl, LineControl::divisorLatchAccess);
        machine.out(base + UartRegister::divisorLow, static_cast<uint8_t>(divisor));
        machine.out(base + UartRegister::divisorHigh, static_cast<uint8_t>(divisor >> 8));
        machine.out(base + UartRegister::lineControl, lineControl);
    }
    // Sends `text`, then collects what comes back until the line has been quiet for two seconds.
    std::string exchange(const std::string& text)
    {
        using namespace pcmodel::uart;
        for (char c : text) {
            EXPECT_TRUE(machine.runUntil(
                [&] { return (machine.in(base + UartRegister::lineStatus) & LineStatus::holdingEmpty) != 0; }, 100000));
            machine.out(base + UartRegister::transmitHolding, static_cast<uint8_t>(c));
        }
        std::string answer;
        while (machine.runUntil(
                   [&] { return (machine.in(base + UartRegister::lineStatus) & LineStatus::dataReady) != 0; }, 2000000))
            answer += static_cast<char>(machine.in(base + UartRegister::receiveBuffer));
        return answer;
    }

    const uint16_t base = pcmodel::Machine::comBase[0];
    pcmodel::Machine machine;
};

TEST(BundledModemOnThePcModel, AnswersAUartSetLikeItAndGarblesOneSetOtherwise)
{
    const uint8_t eightNoneOne = 0x03;  // word length 5 + 3, no parity, one stop bit
    PolledCom1 matched(96, eightNoneOne);  // 1200 baud
    EXPECT_EQ(matched.exchange("AT\r"), "AT\r\r\nOK\r\n");

    PolledCom1 fast(48, eightNoneOne);  // 2400 baud
    const std::string answer = fast.exchange("AT\r");
    EXPECT_EQ(answer.find("OK"), std::string::npos) << "a modem at half the UART's rate understood it";
    EXPECT_NE(answer, "") << "the modem echoes what it sampled, garbled";
}

TEST(BundledModemOnThePcModel, FollowingTheUartAnswersWhateverFormatTheProgramSetsAndChanges)
{
    struct Setting {
        uint16_t divisor;
        uint8_t lineControl;
        const char* name;
    };
    using namespace pcmodel::uart;
    const uint8_t sevenBits = 2, eightBits = 3;  // word length 5 + value
    const Setting settings[] = {{48, sevenBits | LineControl::parityEnable | LineControl::evenParity, "2400,7,E,1"},
                                {384, eightBits | LineControl::stopBitsTwo, "300,8,N,2"},
                                {96, sevenBits | LineControl::parityEnable, "1200,7,O,1"},
                                {12, eightBits, "9600,8,N,1"}};
    PolledCom1 com1(settings[0].divisor, settings[0].lineControl, "uart");
    for (const Setting& setting : settings) {
        com1.program(setting.divisor, setting.lineControl);
        EXPECT_EQ(com1.exchange("AT\r"), "AT\r\r\nOK\r\n") << setting.name;
    }
}

TEST(MakeBundledModem, RefusesBadSettingsWithAMessage)
{
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(makeBundledModem("1200,8,X,1"), nullptr);
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("parity"), std::string::npos) << message;
}

}  // namespace
