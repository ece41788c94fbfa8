// The interrupt service on the model's edge-triggered 8259: every pending condition is emptied in one
// interrupt with one end-of-interrupt, captures are single-slot, and a full receive ring keeps its bytes.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <uart_8250.h>

#include "driver_fixture.h"

using namespace testing_support;
using pcmodel::CharacterFault::badParity;
using pcmodel::CharacterFault::badStop;

namespace {

class InterruptService : public DriverTest {
protected:
    std::string ringText(const PortControlBlock& b)
    {
        std::string text;
        for (uint16_t i = b.rxRead; i != b.rxWrite; i = static_cast<uint16_t>((i + 1) % b.rxRing.size))
            text += static_cast<char>(machine.farRead(b.rxBuffer, i));
        return text;
    }
};

// A byte with a parity error and a carrier change pending together: one interrupt takes the line status,
// the byte and the modem status, and sends one end-of-interrupt. Were the service to leave a condition
// pending, the UART's line would stay high with no new edge, and the next byte would be stranded.
TEST_F(InterruptService, EmptiesEveryPendingConditionInOneInterrupt)
{
    SerialPort port(0, 12, 3, 0, 0, 64, 0, 0, 0);
    machine.disableInterrupts();
    device1.sendByteAt(machine.now(), 'A', badStop);
    device1.setModemLineAt(machine.now(), pcmodel::ModemLine::dcd, true);
    machine.advance(2 * ms);
    unsigned eoisBefore = machine.pic().eoiCount();
    machine.enableInterrupts();

    EXPECT_EQ(machine.pic().eoiCount(), eoisBefore + 1);
    EXPECT_EQ(ringText(com1Block), "A");
    EXPECT_NE(com1Block.lineEvent, 0);
    EXPECT_EQ(com1Block.lastLineStatus & LineStatus::framingError, LineStatus::framingError);
    EXPECT_NE(com1Block.modemEvent, 0);
    EXPECT_EQ(com1Block.lastModemStatus & (ModemStatus::dcd | ModemStatus::deltaDcd),
              ModemStatus::dcd | ModemStatus::deltaDcd);
    EXPECT_FALSE(machine.com(0).irqLineHigh());

    receive(0, "B");
    EXPECT_EQ(ringText(com1Block), "AB");
}

// The controller acknowledged the request, and the condition was gone by the time the service read IIR:
// it stores nothing and only sends the end-of-interrupt.
TEST_F(InterruptService, ASpuriousInterruptOnlySendsEndOfInterrupt)
{
    SerialPort port(0, 12, 3, 0, 0, 64, 0, 0, 0);
    machine.disableInterrupts();
    device1.sendByteAt(machine.now(), 'A', badStop);
    machine.advance(2 * ms);
    ASSERT_NE(machine.pic().irr() & 0x10, 0);
    machine.pic().acknowledge(4);
    machine.in(0x3FD);
    machine.in(0x3F8);
    unsigned eoisBefore = machine.pic().eoiCount();
    machine.raiseInterrupt(0x0C);
    machine.enableInterrupts();
    EXPECT_EQ(machine.pic().eoiCount(), eoisBefore + 1);
    EXPECT_EQ(com1Block.rxWrite, 0);
    EXPECT_EQ(com1Block.lineEvent, 0);
    EXPECT_EQ(machine.pic().isr(), 0);
}

TEST_F(InterruptService, ALaterLineStatusOverwritesOneNotYetTaken)
{
    SerialPort port(0, 12, 3, 0, 0, 64, 0, 0, 0);
    machine.com(0).write(3, 0x1B);  // 8E1, so that the line checks parity
    device1.sendByteAt(machine.now(), 'A', badParity);
    device1.sendByteAt(machine.now(), 'B', badStop);
    machine.advance(5 * ms);
    uint8_t status = 0;
    EXPECT_EQ(port.lineStatusEvent(status), 1);
    EXPECT_EQ(status & (LineStatus::parityError | LineStatus::framingError), LineStatus::framingError);
    EXPECT_EQ(port.lineStatusEvent(status), 0);
}

// IIR 0x00 is the modem status: the service reads MSR (clearing its deltas) and captures it.
TEST_F(InterruptService, ModemStatusIsReadAndCaptured)
{
    SerialPort port(0, 12, 3, 0, 0, 64, 0, 0, 0);
    device1.setModemLineAt(machine.now(), pcmodel::ModemLine::cts, true);
    machine.advance(1 * ms);
    uint8_t status = 0;
    ASSERT_EQ(port.modemStatusEvent(status), 1);
    EXPECT_EQ(status & (ModemStatus::deltaCts | ModemStatus::cts), ModemStatus::deltaCts | ModemStatus::cts);
    EXPECT_EQ(machine.com(0).peek(pcmodel::RegisterName::msr) & 0x0F, 0) << "the deltas were not cleared";
}

// A ring of 4 holds 3 unread bytes. The bytes beyond are read from the UART (so it does not overrun or
// strand its line) and dropped and counted; the unread ones stay, and reading resumes normally.
TEST_F(InterruptService, AFullReceiveRingKeepsItsBytesAndCountsTheDropped)
{
    SerialPort port(0, 12, 3, 0, 0, 4, 0, 0, 0);
    device1.sendAt(machine.now(), "abcde");
    machine.advance(10 * ms);
    EXPECT_EQ(ringText(com1Block), "abc");
    EXPECT_EQ(port.droppedBytes(), 2);
    EXPECT_EQ(machine.com(0).peek(pcmodel::RegisterName::lsr) & LineStatus::overrun, 0);
    char c;
    std::string read;
    while (port.getChar(c, 0))
        read += c;
    EXPECT_EQ(read, "abc");
    receive(0, "fgh");
    EXPECT_EQ(ringText(com1Block), "fgh");
}

// Which accesses run with interrupts disabled, and which settling delay follows each: IIR and the status
// reads four mask reads, RBR two, and the end-of-interrupt none, sent with interrupts disabled.
struct FlagCase {
    const char* name;
    uint8_t faults;
    std::vector<std::string> accesses;  // "r3FA-": read of 0x3FA with interrupts disabled ("+": enabled)
};

void PrintTo(const FlagCase& c, std::ostream* out) { *out << c.name; }

class InterruptFlag : public InterruptService, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(InterruptFlag, RegisterAccessesAndEndOfInterrupt)
{
    const FlagCase& c = GetParam();
    SerialPort port(0, 12, 3, 0, 0, 64, 0, 0, 0);
    machine.clearPortLog();
    device1.sendByteAt(machine.now(), 'A', c.faults);
    machine.advance(2 * ms);
    std::vector<std::string> accesses;
    for (const pcmodel::PortAccess& a : machine.portLog()) {
        char item[8];
        std::snprintf(item, sizeof item, "%c%X%c", a.isWrite ? 'w' : 'r', a.port, a.interruptsEnabled ? '+' : '-');
        accesses.push_back(item);
    }
    EXPECT_EQ(accesses, c.accesses);
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const std::vector<std::string> settle4 = {"r21-", "r21-", "r21-", "r21-"};
const std::vector<std::string> identify = std::vector<std::string>{"r3FA-"} + settle4;
const std::vector<std::string> receiveByte = {"r3F8-", "r21-", "r21-"};
const std::vector<std::string> readLsr = std::vector<std::string>{"r3FD-"} + settle4;
const std::vector<std::string> endOfInterrupt = {"w20-"};

INSTANTIATE_TEST_SUITE_P(
    Conditions, InterruptFlag,
    ::testing::Values(FlagCase{"byte", pcmodel::CharacterFault::none,
                               identify + receiveByte + identify + endOfInterrupt},
                      FlagCase{"byteWithFramingError", badStop,
                               identify + readLsr + identify + receiveByte + identify + endOfInterrupt}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

// COM2's IRQ 3 outranks COM1's IRQ 4: a byte for COM2 arriving while COM1's service runs is taken by a
// nested interrupt between two of COM1's accesses, and both services finish with their own EOI.
TEST_F(InterruptService, ComTwoNestsInsideComOnesService)
{
    SerialPort com1(0, 12, 3, 0, 0, 64, 0, 0, 0);
    SerialPort com2(1, 12, 3, 0, 0, 64, 0, 0, 0);
    machine.clearPortLog();
    unsigned eoisBefore = machine.pic().eoiCount();
    device1.sendAt(machine.now(), "A");
    device2.sendAt(machine.now() + 5, "B");
    machine.advance(5 * ms);
    EXPECT_EQ(ringText(com1Block), "A");
    EXPECT_EQ(ringText(com2Block), "B");
    EXPECT_EQ(machine.pic().eoiCount(), eoisBefore + 2);
    const std::vector<pcmodel::PortAccess>& log = machine.portLog();
    size_t firstCom1 = log.size(), lastCom1 = 0, firstCom2 = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].port == 0x3FA) {
            firstCom1 = std::min(firstCom1, i);
            lastCom1 = i;
        }
        if (log[i].port == 0x2FA)
            firstCom2 = std::min(firstCom2, i);
    }
    EXPECT_LT(firstCom1, firstCom2);
    EXPECT_LT(firstCom2, lastCom1) << "COM2's service did not run inside COM1's";
}

// A capture not taken before the close is still there after the port is opened again.
TEST_F(InterruptService, ACaptureSurvivesCloseAndReopen)
{
    {
        SerialPort port(0, 12, 3, 0, 0, 64, 0, 0, 0);
        device1.sendByteAt(machine.now(), 'A', badStop);
        machine.advance(2 * ms);
    }
    SerialPort again(0, 12, 3, 0, 0, 64, 0, 0, 0);
    uint8_t status = 0;
    EXPECT_EQ(again.lineStatusEvent(status), 1);
    EXPECT_EQ(status & LineStatus::framingError, LineStatus::framingError);
}

}  // namespace
