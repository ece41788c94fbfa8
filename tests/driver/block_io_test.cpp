// read() and write() move runs of bytes through the rings at once (with blockTransfers set), yet give what
// getChar and putChar would one by one; a derived class that overrides either still sees every byte pass
// through it. Each case runs with the run paths and without them.
#include <string>

#include "driver_fixture.h"

using namespace testing_support;

namespace {

class BlockIo : public DriverTest, public ::testing::WithParamInterface<int16_t> {
protected:
    BlockIo() { blockTransfers = GetParam(); }
};

// A port that counts what passes through its own getChar and putChar, as a logging or filtering port of a
// program would.
class CountingPort : public SerialPort {
public:
    CountingPort() : SerialPort(0, 12, 3, 0, 0, 64, 0, 0, 0) {}
    int16_t getChar(char& out, uint16_t timeout) override
    {
        ++taken;
        return SerialPort::getChar(out, timeout);
    }
    void putChar(char c) override
    {
        ++sent;
        SerialPort::putChar(c);
    }
    int taken = 0;
    int sent = 0;
};

std::string alphabet(size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; ++i)
        text += static_cast<char>('a' + i % 26);
    return text;
}

// Bytes already waiting, then bytes still to come, then a timeout: read gives them in order and stops at
// the timeout with the count, exactly as getChar one by one does.
TEST_P(BlockIo, ReadTakesWhatWaitsThenWaitsForTheRest)
{
    SerialPort port(0, 12, 3, 0, 0, 64, 0, 0, 0);
    receive(0, "abc");
    device1.sendAt(machine.now() + 5 * ms, "defg");
    char buffer[16] = {};
    EXPECT_EQ(port.read(buffer, 10, 20), 7);
    EXPECT_EQ(std::string(buffer), "abcdefg");
    EXPECT_EQ(port.read(buffer, 10, 0), 0);
}

TEST_P(BlockIo, ADerivedPortSeesEveryByteOfReadAndWrite)
{
    for (int16_t interrupts : {0, 1}) {
        SCOPED_TRACE(interrupts ? "interrupt-driven" : "polled");
        resetDriverState();
        blockTransfers = GetParam();
        device1.clearReceived();
        txInterrupts = interrupts;
        CountingPort port;
        ASSERT_EQ(port.isOpen(), 1);
        std::string text = alphabet(150);
        port.write(text.data(), static_cast<uint16_t>(text.size()));
        EXPECT_EQ(port.sent, 150);
        receive(0, "xyz");
        char buffer[8];
        EXPECT_EQ(port.read(buffer, 3, 0), 3);
        EXPECT_EQ(port.taken, 3);
        ASSERT_TRUE(machine.runUntil([&] { return sentText(0).size() == text.size(); }, 1000 * ms));
        EXPECT_EQ(sentText(0), text);
    }
}

// Writes that find the ring busy, idle, full and run dry in every combination: what goes out is what was
// written, in order, whatever the gaps between the writes.
TEST_P(BlockIo, WritesIntoTheRingKeepEveryByteInOrder)
{
    txInterrupts = 1;
    SerialPort port(0, 12, 3, 0, 0, 32, 0, 0, 0);
    std::string all;
    for (int round = 0; round < 12; ++round) {
        std::string text = alphabet(static_cast<size_t>(1 + round * 7));
        port.write(text.data(), static_cast<uint16_t>(text.size()));
        all += text;
        // Gaps from none to several character times, so the ring is sometimes still busy, sometimes dry.
        machine.advance(static_cast<pcmodel::Microseconds>(round % 4) * 1100);
    }
    ASSERT_TRUE(machine.runUntil([&] { return sentText(0).size() == all.size(); }, 2000 * ms));
    EXPECT_EQ(sentText(0), all);
}

INSTANTIATE_TEST_SUITE_P(Runs, BlockIo, ::testing::Values(int16_t{0}, int16_t{1}),
                         [](const ::testing::TestParamInfo<int16_t>& info) {
                             return info.param ? "runs" : "byteByByte";
                         });

}  // namespace
