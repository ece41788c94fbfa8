// Flow control at its limits: where the sender is held and let go, bytes that come when the ring is full
// anyway, and an XON or XOFF that has to share the transmit FIFO with a burst from the transmit ring.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <uart_8250.h>

#include "driver_fixture.h"

using namespace testing_support;

namespace {

// Data with neither XON nor XOFF in it, and no two neighbours alike, so that a lost or repeated byte shows.
std::string stream(size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; ++i)
        text += static_cast<char>('0' + i % 64);
    return text;
}

std::string withoutFlowBytes(const std::string& text)
{
    std::string data;
    for (char c : text)
        if (c != static_cast<char>(xonByte) && c != static_cast<char>(xoffByte))
            data += c;
    return data;
}

// A device that sends a stream back to back from `startAt`, pausing while RTS is off or after an XOFF
// (until XON), and notes the receive ring's fill at every hold and release it sees.
class MarkWatcher : public pcmodel::LinePeer {
public:
    struct Transition {
        bool held;
        uint16_t fill;
    };

    MarkWatcher(std::string data, uint16_t flow, pcmodel::Microseconds startAt, std::function<uint16_t()> fill)
        : data_(std::move(data)), flow_(flow), startAt_(startAt), fill_(std::move(fill))
    {
    }

    void characterSent(uint8_t value, const pcmodel::LineFormat&, pcmodel::Microseconds) override
    {
        if ((flow_ & FlowControl::xonXoff) && (value == xoffByte || value == xonByte))
            note(value == xoffByte);
    }
    void outputsChanged(bool, bool rts, pcmodel::Microseconds at) override
    {
        // The open raising RTS is not a release by the flow control.
        if ((flow_ & FlowControl::rtsCts) && at >= startAt_)
            note(!rts);
    }
    pcmodel::Microseconds wakeTime() const override
    {
        return next_ < data_.size() && !held_ ? std::max(startAt_, line()->sendIdleAt()) : pcmodel::kNever;
    }
    void advance(pcmodel::Microseconds now) override
    {
        if (next_ < data_.size() && !held_ && now >= startAt_ && line()->sendIdleAt() <= now)
            line()->send(static_cast<uint8_t>(data_[next_++]), line()->uartFormat());
    }
    const std::vector<Transition>& transitions() const { return transitions_; }

private:
    void note(bool held)
    {
        if (held != held_)
            transitions_.push_back(Transition{held, fill_()});
        held_ = held;
    }

    std::string data_;
    uint16_t flow_;
    pcmodel::Microseconds startAt_;
    std::function<uint16_t()> fill_;
    size_t next_ = 0;
    bool held_ = false;
    std::vector<Transition> transitions_;
};

struct FlowCase {
    const char* name;
    uint16_t flow;
};

void PrintTo(const FlowCase& c, std::ostream* out) { *out << c.name; }

class FlowLimits : public DriverTest, public ::testing::WithParamInterface<FlowCase> {};

// 2 KiB at 115200 into a 128-byte ring read a byte every 200 us, slower than it comes: the sender is held
// when the ring reaches three quarters and let go only when it is down to one quarter. A low mark at the
// high one loses nothing either, but holds and releases the sender at every byte.
TEST_P(FlowLimits, TheSenderIsHeldAtThreeQuartersAndLetGoAtOneQuarter)
{
    constexpr uint16_t size = 128, high = 96, low = 32;
    // XOFF and XON are seen a character after the driver sent them, a byte or two later in the ring.
    constexpr uint16_t slack = 4;
    const FlowCase& c = GetParam();
    std::string text = stream(2048);
    MarkWatcher peer(text, c.flow, machine.now() + 10 * ms, [&] { return ringCount(com1Block); });
    machine.connect(0, peer);
    flowControl = c.flow;
    fifoTrigger = 8;
    SerialPort port(0, 1, 3, 0, 0, size, 0, 0, 0);
    ASSERT_EQ(port.isOpen(), 1);
    std::string got;
    char ch;
    for (int step = 0; step < 20000 && got.size() < text.size(); ++step) {
        if (port.getChar(ch, 0))
            got += ch;
        machine.advance(200);
    }
    EXPECT_EQ(got, text);
    EXPECT_EQ(port.droppedBytes(), 0);
    const std::vector<MarkWatcher::Transition>& seen = peer.transitions();
    ASSERT_GE(seen.size(), 4u) << "the reader is slow enough to be held more than once";
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("transition " + std::to_string(i) + " at fill " + std::to_string(seen[i].fill));
        EXPECT_EQ(seen[i].held, i % 2 == 0);
        if (seen[i].held) {
            EXPECT_GE(seen[i].fill + slack, high);
            EXPECT_LE(seen[i].fill, high + slack);
        } else {
            EXPECT_GE(seen[i].fill + slack, low);
            EXPECT_LE(seen[i].fill, low + slack);
        }
        if (HasFailure())
            break;  // one wrong mark shows it; a flapping one would repeat it at every byte
    }
    // Holds are at least the span between the marks apart in received bytes.
    EXPECT_LE(seen.size(), 2 * (text.size() / (high - low) + 1));
}

// A device that ignores the holds: what finds the ring full is dropped and counted, and the ring keeps
// the first bytes, in order.
TEST_P(FlowLimits, BytesThatFindTheRingFullAreCounted)
{
    constexpr uint16_t size = 64;
    const FlowCase& c = GetParam();
    flowControl = c.flow;
    fifoTrigger = 8;
    SerialPort port(0, 1, 3, 0, 0, size, 0, 0, 0);
    ASSERT_EQ(port.isOpen(), 1);
    std::string text = stream(200);
    device1.sendAt(machine.now(), text);
    machine.advance(40 * ms);  // twice the time the bytes take on the line
    if (c.flow == FlowControl::rtsCts) {
        EXPECT_FALSE(device1.rts()) << "the sender was not held";
    } else {
        EXPECT_EQ(device1.receivedText(), std::string(1, static_cast<char>(xoffByte))) << "the sender was not held";
    }
    EXPECT_EQ(port.droppedBytes(), text.size() - (size - 1));
    std::string got;
    char ch;
    while (port.getChar(ch, 0))
        got += ch;
    EXPECT_EQ(got, text.substr(0, size - 1));
}

INSTANTIATE_TEST_SUITE_P(Flow, FlowLimits,
                         ::testing::Values(FlowCase{"rtsCts", FlowControl::rtsCts},
                                           FlowCase{"xonXoff", FlowControl::xonXoff}));

// XON/XOFF each way on its own. Obeyed: a received XOFF holds what the program writes (until
// releaseXoffHold, with no XON) and is not data. Sent: the ring filling past its high mark sends XOFF.
// Either alone leaves the other way as without it.
struct HalfCase {
    const char* name;
    uint16_t flow;
};
void PrintTo(const HalfCase& c, std::ostream* out) { *out << c.name; }

class XonXoffHalves : public DriverTest, public ::testing::WithParamInterface<HalfCase> {};

TEST_P(XonXoffHalves, EachWayOnItsOwn)
{
    const HalfCase& c = GetParam();
    const bool obeys = (c.flow & FlowControl::obeysXonXoff) != 0;
    const bool sends = (c.flow & FlowControl::sendsXonXoff) != 0;
    flowControl = c.flow;
    txInterrupts = 1;
    SerialPort port(0, 1, 3, 0, 0, 64, 0, 0, 0);
    ASSERT_EQ(port.isOpen(), 1);
    device1.sendAt(machine.now(), std::string(1, static_cast<char>(xoffByte)) + "ab");
    machine.advance(5 * ms);
    port.write("xyz", 3);
    machine.advance(5 * ms);
    EXPECT_EQ(sentText(0), obeys ? "" : "xyz");
    port.releaseXoffHold();
    machine.advance(5 * ms);
    EXPECT_EQ(sentText(0), "xyz");
    char got[4] = {};
    port.read(got, 3, 0);
    EXPECT_EQ(std::string(got), obeys ? std::string("ab") : "\x13" "ab");

    device1.sendAt(machine.now(), stream(100));
    machine.advance(20 * ms);
    EXPECT_EQ(sentText(0).find(static_cast<char>(xoffByte)) != std::string::npos, sends) << "XOFF at the high mark";
}

INSTANTIATE_TEST_SUITE_P(Flow, XonXoffHalves,
                         ::testing::Values(HalfCase{"sent", FlowControl::sendsXonXoff},
                                           HalfCase{"obeyed", FlowControl::obeysXonXoff},
                                           HalfCase{"both", FlowControl::xonXoff}),
                         [](const ::testing::TestParamInfo<HalfCase>& info) { return std::string(info.param.name); });

// Watched bytes are kept out of the ring and noted as they arrive, on a port without flow control whose
// received data would otherwise take the service's fast path (a FIFO's trigger level at a time); once
// the watch ends they are data again.
TEST_F(DriverTest, WatchedBytesAreNotedAndKeptOutOfTheData)
{
    fifoTrigger = 4;
    SerialPort port(0, 1, 3, 0, 0, 64, 0, 0, 0);
    ASSERT_EQ(port.isOpen(), 1);
    port.watchBytes(0x03, 0x0B, 1);
    device1.sendAt(machine.now(), "a\x03" "bcd\x0B" "efgh");
    machine.advance(5 * ms);
    EXPECT_EQ(port.watchedByteSeen(), 1) << "before anything is read";
    EXPECT_EQ(port.watchedByteSeen(), 0) << "reported once";
    char got[16] = {};
    EXPECT_EQ(port.read(got, sizeof got - 1, 0), 8);
    EXPECT_EQ(std::string(got), "abcdefgh");

    port.watchBytes(0x03, 0x0B, 0);
    device1.sendAt(machine.now(), "\x03" "bcd");
    machine.advance(5 * ms);
    EXPECT_EQ(port.read(got, 4, 0), 4);
    EXPECT_EQ(port.watchedByteSeen(), 0);
}

// Interrupt-driven sending with XON/XOFF, while a device that ignores XOFF fills the receive ring and the
// reader then drains it: the XOFF and the XON go out between data bytes, each only where the transmitter
// has room for it. With FIFOs the transmitter-empty interrupt hands over bursts of 16, and a control byte
// is one of the 16; the model reports a byte written into a full transmit FIFO or holding register.
class FlowBursts : public DriverTest, public ::testing::WithParamInterface<int16_t> {};

TEST_P(FlowBursts, AnXonOrXoffTakesItsPlaceInTheTransmitter)
{
    flowControl = FlowControl::xonXoff;
    fifoTrigger = GetParam();
    txInterrupts = 1;
    SerialPort port(0, 1, 3, 0, 0, 64, 0, 0, 0);
    ASSERT_EQ(port.isOpen(), 1);
    std::string incoming = stream(120);
    device1.sendAt(machine.now() + 1 * ms, incoming);
    std::string text = stream(600);
    char ch;
    for (size_t i = 0; i < text.size(); ++i) {
        port.putChar(text[i]);
        if (i % 4 == 0)
            port.getChar(ch, 0);
    }
    while (port.getChar(ch, 0)) {
    }
    ASSERT_TRUE(machine.runUntil([&] { return withoutFlowBytes(sentText(0)) == text; }, 1000 * ms))
        << "sent so far: " << sentText(0).size() << " bytes";
    const std::string sent = sentText(0);
    size_t xoff = sent.find(static_cast<char>(xoffByte));
    ASSERT_NE(xoff, std::string::npos);
    ASSERT_NE(sent.find(static_cast<char>(xonByte), xoff), std::string::npos);
    // Both went out while the ring was sending, between data bytes, not into an idle transmitter.
    EXPECT_GT(xoff, 0u);
    EXPECT_LT(sent.rfind(static_cast<char>(xonByte)), sent.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(Fifos, FlowBursts, ::testing::Values(int16_t{8}, int16_t{0}),
                         [](const ::testing::TestParamInfo<int16_t>& info) {
                             return info.param != 0 ? std::string("on") : std::string("off");
                         });

}  // namespace
