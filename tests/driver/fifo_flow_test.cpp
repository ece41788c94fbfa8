// The 16550A's FIFOs and flow control, both settings of the program read at open: the UART identified and
// put back as found, a trigger level of bytes per interrupt each way, and a slow reader that loses nothing
// with a sender that honours RTS or XOFF.
#include <algorithm>
#include <string>

#include <uart_8250.h>

#include "driver_fixture.h"

using namespace testing_support;

namespace {

class Fifos : public DriverTest {};

std::string pattern(size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; ++i)
        text += static_cast<char>(i * 7 % 256);  // a lost or repeated byte shows
    return text;
}

struct VariantCase {
    const char* name;
    pcmodel::UartVariant variant;
    uint16_t expected;
    uint8_t foundFcr;  // FIFO control written before the open (0: left off)
};

void PrintTo(const VariantCase& c, std::ostream* out) { *out << c.name; }

class Identification : public Fifos, public ::testing::WithParamInterface<VariantCase> {};

// The open identifies the UART, turns FIFOs on only on a 16550A, and the close puts back everything it
// changed (scratch register, FIFOs on or off as found); identifyUart on its own changes nothing either.
TEST_P(Identification, FindsTheUartAndPutsBackWhatItFound)
{
    const VariantCase& c = GetParam();
    pcmodel::MachineConfig config;
    config.com1 = c.variant;
    pcmodel::Machine m(config);
    pcmodel::CurrentMachine use(m);
    m.com(0).write(7, 0x5A);
    if (c.foundFcr != 0)
        m.com(0).write(2, c.foundFcr);
    pcmodel::MachineState before = m.snapshot();

    EXPECT_EQ(identifyUart(0x3F8), c.expected);
    EXPECT_EQ(before, m.snapshot()) << pcmodel::describeDifferences(before, m.snapshot());

    fifoTrigger = 8;
    {
        SerialPort port(0, 1, 3, 0, 0, 256, 0, 0, 0);
        ASSERT_EQ(port.isOpen(), 1);
        EXPECT_EQ(port.uartType(), c.expected);
        bool on = c.expected == UartType::i16550A;
        EXPECT_EQ(m.com(0).state().fifosEnabled, on);
        if (on) {
            EXPECT_EQ(m.com(0).peek(pcmodel::RegisterName::fcr) & 0xC0, FifoControl::trigger8);
        }
    }
    EXPECT_EQ(before, m.snapshot()) << pcmodel::describeDifferences(before, m.snapshot());
}

INSTANTIATE_TEST_SUITE_P(
    Variants, Identification,
    ::testing::Values(VariantCase{"8250", pcmodel::UartVariant::i8250, UartType::i8250, 0},
                      VariantCase{"16450", pcmodel::UartVariant::i16450, UartType::i16450, 0},
                      VariantCase{"16550A", pcmodel::UartVariant::i16550A, UartType::i16550A, 0},
                      VariantCase{"16550A found with FIFOs on", pcmodel::UartVariant::i16550A, UartType::i16550A,
                                  0xC7}));

TEST_F(Fifos, NoUartIdentifiesAsNone) { EXPECT_EQ(identifyUart(0x280), UartType::none); }

// At 115200 with trigger 8, each interrupt takes a trigger level of bytes, and the bytes below it come
// with the character timeout: everything arrives, in far fewer interrupts than bytes.
TEST_F(Fifos, ReceivingTakesATriggerLevelPerInterrupt)
{
    fifoTrigger = 8;
    SerialPort port(0, 1, 3, 0, 0, 1024, 0, 0, 0);
    std::string text = pattern(203);
    unsigned eoisBefore = machine.pic().eoiCount();
    receive(0, text);
    machine.advance(2 * ms);  // the timeout for the last three
    std::string got;
    char c;
    while (port.getChar(c, 0))
        got += c;
    EXPECT_EQ(got, text);
    EXPECT_LE(machine.pic().eoiCount() - eoisBefore, 203u / 8 + 2);
}

// Interrupt-driven sending fills the transmit FIFO: 16 bytes per transmitter-empty interrupt, back to back.
TEST_F(Fifos, SendingFillsTheTransmitFifo)
{
    fifoTrigger = 14;
    txInterrupts = 1;
    SerialPort port(0, 1, 3, 0, 0, 512, 0, 0, 0);
    std::string text = pattern(320);
    unsigned eoisBefore = machine.pic().eoiCount();
    port.write(text.data(), static_cast<uint16_t>(text.size()));
    ASSERT_TRUE(machine.runUntil([&] { return sentText(0).size() == text.size(); }, 1000 * ms));
    EXPECT_EQ(sentText(0), text);
    EXPECT_LE(machine.pic().eoiCount() - eoisBefore, 320u / 16 + 3);
    const std::vector<pcmodel::TransmittedCharacter>& sent = machine.com(0).transmitted();
    for (size_t i = 1; i < sent.size(); ++i)
        ASSERT_LE(sent[i].at - sent[i - 1].at, sent[0].format.characterTime() + 2) << "a gap before " << i;
}

// A device that sends a stream back to back from `startAt`, pausing while RTS is off or after it received
// XOFF (until XON), as a device with flow control does; what it receives is kept.
class FlowPeer : public pcmodel::LinePeer {
public:
    FlowPeer(std::string data, uint16_t honours, pcmodel::Microseconds startAt)
        : data_(std::move(data)), honours_(honours), startAt_(startAt)
    {
    }

    void characterSent(uint8_t value, const pcmodel::LineFormat&, pcmodel::Microseconds) override
    {
        received_ += static_cast<char>(value);
        if (value == xoffByte)
            xoff_ = true;
        if (value == xonByte)
            xoff_ = false;
    }
    void outputsChanged(bool, bool rts, pcmodel::Microseconds) override { rts_ = rts; }
    pcmodel::Microseconds wakeTime() const override
    {
        return next_ < data_.size() && mayOwnSend() ? std::max(startAt_, line()->sendIdleAt()) : pcmodel::kNever;
    }
    void advance(pcmodel::Microseconds now) override
    {
        if (next_ < data_.size() && mayOwnSend() && now >= startAt_ && line()->sendIdleAt() <= now)
            line()->send(static_cast<uint8_t>(data_[next_++]), line()->uartFormat());
    }
    const std::string& received() const { return received_; }

private:
    bool mayOwnSend() const
    {
        if ((honours_ & FlowControl::rtsCts) && !rts_)
            return false;
        return !((honours_ & FlowControl::xonXoff) && xoff_);
    }

    std::string data_;
    uint16_t honours_;
    pcmodel::Microseconds startAt_;
    size_t next_ = 0;
    bool rts_ = false, xoff_ = false;
    std::string received_;
};

struct FlowCase {
    const char* name;
    uint16_t flow;
};

void PrintTo(const FlowCase& c, std::ostream* out) { *out << c.name; }

class SlowReader : public Fifos, public ::testing::WithParamInterface<FlowCase> {};

// 4 KiB at 115200 into a 256-byte ring, read 100 bytes at a time with a 50 ms stall after each: with flow
// control the sender is stopped before the ring fills, and everything arrives in order. Without it the
// same reader loses bytes, which shows the stall is long enough to matter.
TEST_P(SlowReader, LosesNothingWithFlowControl)
{
    const FlowCase& c = GetParam();
    std::string text;
    for (int i = 0; i < 4096; ++i)
        text += static_cast<char>('0' + i % 64);  // no XON or XOFF in the data
    // It starts once the port is open, so that nothing arrives at the UART's reset speed.
    FlowPeer peer(text, c.flow == FlowControl::none ? FlowControl::xonXoff | FlowControl::rtsCts : c.flow,
                  machine.now() + 10 * ms);
    machine.connect(0, peer);
    flowControl = c.flow;
    fifoTrigger = 8;
    SerialPort port(0, 1, 3, 0, 0, 256, 0, 0, 0);
    ASSERT_EQ(port.isOpen(), 1);
    std::string got;
    char ch;
    for (int round = 0; round < 200 && got.size() < text.size(); ++round) {
        for (int i = 0; i < 100 && port.getChar(ch, 20); ++i)
            got += ch;
        machine.advance(50 * ms);
    }
    if (c.flow == FlowControl::none) {
        EXPECT_GT(port.droppedBytes(), 0);
        return;
    }
    EXPECT_EQ(port.droppedBytes(), 0);
    EXPECT_EQ(got, text);
    if (c.flow == FlowControl::xonXoff) {
        EXPECT_NE(peer.received().find(static_cast<char>(xoffByte)), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Flow, SlowReader,
                         ::testing::Values(FlowCase{"none", FlowControl::none},
                                           FlowCase{"rtsCts", FlowControl::rtsCts},
                                           FlowCase{"xonXoff", FlowControl::xonXoff}));

// Sending is held while CTS is low (RTS/CTS) or after an XOFF (XON/XOFF), polled and interrupt-driven, and
// resumes when the hold ends; XON and XOFF never reach the receive ring.
TEST_F(Fifos, SendingWaitsWhileTheDeviceHoldsIt)
{
    struct Case {
        const char* name;
        uint16_t flow;
        int16_t interrupts;
    };
    const Case cases[] = {{"CTS, polled", FlowControl::rtsCts, 0},
                          {"CTS, interrupt-driven", FlowControl::rtsCts, 1},
                          {"XOFF, polled", FlowControl::xonXoff, 0},
                          {"XOFF, interrupt-driven", FlowControl::xonXoff, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetDriverState();
        device1.clearReceived();
        flowControl = c.flow;
        txInterrupts = c.interrupts;
        bool cts = c.flow == FlowControl::rtsCts;
        machine.com(0).setClearToSend(!cts);
        SerialPort port(0, 12, 3, 0, 0, 64, 0, 0, 0);
        ASSERT_EQ(port.isOpen(), 1);
        if (!cts) {
            device1.sendByteAt(machine.now(), xoffByte);
            machine.advance(2 * ms);
        }
        pcmodel::Microseconds release = machine.now() + 30 * ms;
        machine.at(release, [&] {
            if (cts)
                machine.com(0).setClearToSend(true);
            else
                device1.sendByteAt(machine.now(), xonByte);
        });
        port.writeString("held");
        ASSERT_TRUE(machine.runUntil([&] { return sentText(0) == "held"; }, 200 * ms));
        EXPECT_GE(device1.received().front().at, release) << "a byte went out while sending was held";
        char ch;
        EXPECT_EQ(port.getChar(ch, 0), 0) << "XON or XOFF was delivered as data";
        machine.com(0).setClearToSend(false);
    }
}

}  // namespace
