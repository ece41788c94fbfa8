// The byte operations: timed input in virtual time, lines, push-back, the virtual table, polled and
// interrupt-driven sending, and a break counted while an operation waits.
#include <algorithm>
#include <cstring>
#include <memory>

#include <uart_8250.h>

#include "driver_fixture.h"

using namespace testing_support;

namespace {

class CharIo : public DriverTest {
protected:
    // COM1 at 115200 baud, 8N1.
    SerialPort* open(uint16_t ringSize = 64)
    {
        return new SerialPort(0, 1, 3, 0, 0, ringSize, 0, 0, 0);
    }
    std::string drain(SerialPort& port)
    {
        std::string text;
        char c;
        while (port.getChar(c, 0))
            text += c;
        return text;
    }
};

TEST_F(CharIo, GetCharLooksOnceWithTimeoutZeroAndWaitsTheWholeTimeout)
{
    SerialPort* port = open();
    char c = '?';
    pcmodel::Microseconds start = machine.now();
    EXPECT_EQ(port->getChar(c, 0), 0);
    EXPECT_LT(machine.now() - start, 1 * ms);

    start = machine.now();
    EXPECT_EQ(port->getChar(c, 2000), 0);
    EXPECT_GE(machine.now() - start, 2000 * ms);
    EXPECT_LT(machine.now() - start, 2002 * ms);
    EXPECT_EQ(c, '?') << "a timeout leaves the caller's byte alone";
    delete port;
}

TEST_F(CharIo, AByteArrivingDuringTheWaitIsTakenWithinAboutAMillisecond)
{
    SerialPort* port = open();
    device1.sendAt(machine.now() + 500 * ms, "K");
    char c = 0;
    ASSERT_EQ(port->getChar(c, 2000), 1);
    EXPECT_EQ(c, 'K');
    // The character's frame ends about 87 us after it starts; the next look comes within 1 ms of that.
    EXPECT_GE(machine.now(), 500 * ms);
    EXPECT_LT(machine.now(), 502 * ms);
    delete port;
}

struct LineCase {
    const char* bytes;
    uint16_t size;
    const char* line;
    const char* left;  // in the ring afterwards
};

void PrintTo(const LineCase& c, std::ostream* out)
{
    *out << ::testing::PrintToString(std::string(c.bytes)) << " size " << c.size;
}

class ReadLine : public CharIo, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReadLine, EndsAtCrAndTakesAWaitingLf)
{
    const LineCase& c = GetParam();
    SerialPort* port = open();
    receive(0, c.bytes);
    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(port->readLine(buffer, c.size, 5), buffer);
    EXPECT_EQ(std::string(buffer), c.line);
    EXPECT_EQ(drain(*port), c.left);
    delete port;
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadLine,
                         ::testing::Values(LineCase{"AB\r\n", 8, "AB", ""}, LineCase{"AB\rC", 8, "AB", "C"},
                                           LineCase{"AB\nC\r", 8, "AB\nC", ""},
                                           LineCase{"AB\r\n", 3, "AB", "\r\n"}, LineCase{"AB", 1, "", "AB"},
                                           LineCase{"\r\r\n", 8, "", "\r\n"}, LineCase{"ABC", 8, "ABC", ""}));

TEST_F(CharIo, ReadLineAcrossCalls)
{
    SerialPort* port = open();
    char line[8];
    receive(0, "AB\r\n\r\r\n");
    EXPECT_STREQ(port->readLine(line, 3, 5), "AB");
    EXPECT_STREQ(port->readLine(line, 8, 5), "") << "the CR LF left by the short buffer";
    EXPECT_STREQ(port->readLine(line, 8, 5), "");
    EXPECT_STREQ(port->readLine(line, 8, 5), "");
    EXPECT_EQ(drain(*port), "");

    // An LF that was not yet waiting when the CR was taken starts the next line.
    device1.sendAt(machine.now(), "XY\r");
    device1.sendAt(machine.now() + 20 * ms, "\nZ\r");
    EXPECT_STREQ(port->readLine(line, 8, 10), "XY");
    EXPECT_STREQ(port->readLine(line, 8, 50), "\nZ");
    EXPECT_EQ(port->readLine(nullptr, 8, 5), nullptr);
    EXPECT_EQ(port->readLine(line, 0, 5), nullptr);
    delete port;
}

TEST_F(CharIo, ReadStopsAtTheFirstTimeout)
{
    SerialPort* port = open();
    receive(0, "abc");
    char buffer[5];
    pcmodel::Microseconds start = machine.now();
    EXPECT_EQ(port->read(buffer, 5, 100), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_GE(machine.now() - start, 100 * ms);
    EXPECT_LT(machine.now() - start, 102 * ms);
    EXPECT_EQ(port->read(nullptr, 5, 100), 0);
    delete port;
}

TEST_F(CharIo, UngetCharWrapsAndNeverOverwritesUnreadBytes)
{
    SerialPort* port = open(4);
    port->ungetChar('z');
    EXPECT_EQ(com1Block.rxRead, 3) << "from index 0 the byte goes to the ring's last place";
    EXPECT_EQ(drain(*port), "z");

    // A ring of 4 holding 3 unread bytes is full: the pushed-back byte is dropped and counted.
    receive(0, "abc");
    uint16_t dropped = port->droppedBytes();
    port->ungetChar('q');
    EXPECT_EQ(port->droppedBytes(), dropped + 1);
    EXPECT_EQ(drain(*port), "abc");
    delete port;
}

// A port of its own kind: bytes from and to memory. The block operations must reach the single-byte ones
// through the table of virtual operations.
class MemoryPort : public SerialPort {
public:
    explicit MemoryPort(const std::string& input) : SerialPort(7, 96, 3, 0, 0, 16, 0, 0, 0), input(input) {}
    int16_t getChar(char& out, uint16_t) override
    {
        if (input.empty())
            return 0;
        out = input[0];
        input.erase(0, 1);
        return 1;
    }
    void ungetChar(char c) override { input.insert(0, 1, c); }
    void putChar(char c) override { output += c; }

    std::string input;
    std::string output;
};

TEST_F(CharIo, ADerivedClassChangesTheBlockOperations)
{
    MemoryPort port("line one\r\nrest\rX");
    SerialPort& base = port;
    char buffer[16];
    EXPECT_STREQ(base.readLine(buffer, sizeof buffer, 10), "line one");
    EXPECT_EQ(base.read(buffer, 4, 10), 4);
    EXPECT_EQ(std::string(buffer, 4), "rest");
    EXPECT_STREQ(base.readLine(buffer, sizeof buffer, 10), "");
    EXPECT_EQ(port.input, "X") << "the byte behind the CR was given back through ungetChar";
    base.write("ab", 2);
    base.writeString("cd");
    EXPECT_EQ(port.output, "abcd");
}

// Polled: putChar returns once the byte is in the transmit holding register, and a second byte waits
// for the register to empty (the model fails if THR is written while full).
TEST_F(CharIo, PolledPutCharWritesTheHoldingRegisterBeforeReturning)
{
    SerialPort* port = new SerialPort(0, 12, 3, 0, 0, 64, 0, 0, 0);
    machine.clearPortLog();
    port->putChar('A');
    port->putChar('B');
    port->putChar('C');  // A is in the shift register and B in THR: C must wait
    std::vector<std::string> accesses = uartAccesses(0x3F8);
    ASSERT_FALSE(accesses.empty());
    EXPECT_EQ(accesses.back(), "w0=43");
    std::vector<pcmodel::PortAccess> lsrReads = machine.portAccesses(0x3FD, 0x3FD);
    bool waitedForB = false;
    for (const pcmodel::PortAccess& a : lsrReads)
        waitedForB = waitedForB || (a.value & LineStatus::holdingEmpty) == 0;
    EXPECT_TRUE(waitedForB);
    ASSERT_TRUE(machine.runUntil([&] { return sentText(0) == "ABC"; }, 10 * ms));
    EXPECT_EQ(machine.com(0).peek(pcmodel::RegisterName::ier), EnabledInterrupts::receiving)
        << "polled sending never enables the transmitter interrupt";
    delete port;
}

// Interrupt-driven: three times the ring goes out whole, in order and back to back at the line rate; the
// byte that starts an idle ring goes out at once, and the transmitter interrupt is off when it runs dry.
TEST_F(CharIo, InterruptDrivenSendingKeepsEveryByteInOrderAtTheLineRate)
{
    txInterrupts = 1;
    SerialPort* port = new SerialPort(0, 12, 3, 0, 0, 64, 0, 0, 0);
    ASSERT_EQ(port->isOpen(), 1);
    machine.clearPortLog();
    port->putChar('S');
    std::vector<std::string> accesses = uartAccesses(0x3F8);
    auto thr = std::find(accesses.begin(), accesses.end(), "w0=53");
    ASSERT_NE(thr, accesses.end()) << "the byte that starts an idle ring is written to THR at once";
    EXPECT_EQ(*std::next(thr), "w1=0F");

    std::string block;
    for (int i = 0; i < 3 * 64; ++i)
        block += static_cast<char>('a' + i % 26);
    port->write(block.data(), static_cast<uint16_t>(block.size()));
    ASSERT_TRUE(machine.runUntil([&] { return sentText(0).size() == block.size() + 1; }, 1000 * ms));
    EXPECT_EQ(sentText(0), "S" + block);

    const std::vector<pcmodel::TransmittedCharacter>& sent = machine.com(0).transmitted();
    pcmodel::Microseconds characterTime = sent[0].format.characterTime();
    for (size_t i = 1; i < sent.size(); ++i)
        ASSERT_LE(sent[i].at - sent[i - 1].at, characterTime + 2) << "a gap before character " << i;
    machine.advance(5 * ms);
    EXPECT_EQ(machine.com(0).peek(pcmodel::RegisterName::ier), EnabledInterrupts::receiving);
    EXPECT_EQ(com1Block.txActive, 0);
    EXPECT_EQ(com1Block.txIn, com1Block.txOut);

    // An idle ring again starts at once.
    port->putChar('T');
    ASSERT_TRUE(machine.runUntil([&] { return sentText(0).size() == block.size() + 2; }, 10 * ms));
    delete port;
}

// A break counted while getChar waits does not cut the wait short; the next operation acts on it before
// its first byte, and the program ends with status 0 and the machine as it was.
TEST_F(CharIo, ABreakDuringAWaitIsActedOnByTheNextOperation)
{
    pcmodel::MachineState before = machine.snapshot();
    pcmodel::Microseconds waited = 0;
    std::unique_ptr<SerialPort> port;
    pcmodel::ProgramResult result = machine.runAsProgram([&] {
        port.reset(open());
        machine.at(machine.now() + 500 * ms, [&] { machine.pressCtrlBreak(); });
        char c;
        pcmodel::Microseconds start = machine.now();
        EXPECT_EQ(port->getChar(c, 2000), 0);
        waited = machine.now() - start;
        port->writeString("xyz");
        ADD_FAILURE() << "writeString went on after the break";
        return 1;
    });
    EXPECT_GE(waited, 2000 * ms);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.end, pcmodel::ProgramEnd::exited);
    EXPECT_EQ(sentText(0), "");
    EXPECT_EQ(before, machine.snapshot()) << pcmodel::describeDifferences(before, machine.snapshot());
}

}  // namespace
