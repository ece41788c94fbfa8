// A counted break: the next port operation closes every open port, COM1 first, and ends the program with
// status 0 and the machine as it was; interception lasts while any port is open.
#include <memory>

#include "driver_fixture.h"

using namespace testing_support;

namespace {

class BreakShutdown : public DriverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BreakShutdown, ClosesBothPortsComOneFirstAndEndsWithStatusZero)
{
    bool com2First = GetParam();
    pcmodel::MachineState before = machine.snapshot();
    size_t logMark = 0;
    // The program's objects outlive its end, as DOS reclaims a program's memory only then.
    std::unique_ptr<SerialPort> a, b;
    pcmodel::ProgramResult result = machine.runAsProgram([&] {
        a.reset(new SerialPort(com2First ? 1 : 0, 96, 3, 0, 0, 64, 0, 0, 0));
        b.reset(new SerialPort(com2First ? 0 : 1, 96, 3, 0, 0, 64, 0, 0, 0));
        machine.pressCtrlBreak();
        machine.advance(1 * ms);
        logMark = machine.portLog().size();
        b->putChar('x');
        ADD_FAILURE() << "the operation went on after a counted break";
        return 1;
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.end, pcmodel::ProgramEnd::exited);
    EXPECT_EQ(before, machine.snapshot()) << pcmodel::describeDifferences(before, machine.snapshot());
    EXPECT_EQ(sentText(0) + sentText(1), "");

    // COM1's close is done before COM2's begins.
    size_t lastCom1 = 0, firstCom2 = 0;
    const std::vector<pcmodel::PortAccess>& log = machine.portLog();
    for (size_t i = logMark; i < log.size(); ++i) {
        if (log[i].port >= 0x3F8 && log[i].port <= 0x3FF)
            lastCom1 = i;
        if (log[i].port >= 0x2F8 && log[i].port <= 0x2FF && firstCom2 == 0)
            firstCom2 = i;
    }
    EXPECT_NE(lastCom1, 0u);
    EXPECT_LT(lastCom1, firstCom2);
}

INSTANTIATE_TEST_SUITE_P(OpeningOrder, BreakShutdown, ::testing::Values(false, true));

// The watcher of the port opened first hooked the vectors. Closing that port while the other is open
// keeps Ctrl-Break and Ctrl-C intercepted, and a break counted before the close still ends the program
// at the other port's next operation.
TEST_F(BreakShutdown, InterceptionOutlivesTheInstallingPort)
{
    pcmodel::MachineState before = machine.snapshot();
    std::unique_ptr<SerialPort> com2;
    pcmodel::ProgramResult result = machine.runAsProgram([&] {
        SerialPort* com1 = new SerialPort(0, 96, 3, 0, 0, 64, 0, 0, 0);
        com2.reset(new SerialPort(1, 96, 3, 0, 0, 64, 0, 0, 0));
        machine.pressCtrlBreak();
        machine.advance(1 * ms);
        delete com1;
        EXPECT_EQ(machine.vector(0x1B), pcmodel::hostEntryAddress(breakCounter));
        EXPECT_EQ(machine.vector(0x23), pcmodel::hostEntryAddress(breakCounter));
        char c;
        com2->getChar(c, 0);
        ADD_FAILURE() << "the break counted before COM1 closed was lost";
        return 1;
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.end, pcmodel::ProgramEnd::exited);
    EXPECT_EQ(before, machine.snapshot()) << pcmodel::describeDifferences(before, machine.snapshot());
}

// isOpen reports a counted break, unless the port was opened with ignoreBreak; the operations still act
// on it either way.
TEST_F(BreakShutdown, IsOpenReportsABreakUnlessIgnored)
{
    std::unique_ptr<SerialPort> ignoring;
    pcmodel::ProgramResult result = machine.runAsProgram([&] {
        SerialPort* checked = new SerialPort(0, 96, 3, 0, 0, 64, 0, 0, 0);
        machine.raiseInterrupt(0x1B);
        EXPECT_EQ(checked->isOpen(), 0);
        breakRecord.count = 0;
        delete checked;

        ignoring.reset(new SerialPort(0, 96, 3, 0, 0, 64, 1, 0, 0));
        EXPECT_EQ(ignoring->ignoresBreak(), 1);
        machine.raiseInterrupt(0x23);
        EXPECT_EQ(ignoring->isOpen(), 1);
        ignoring->putChar('x');
        return 1;
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.end, pcmodel::ProgramEnd::exited);
}

}  // namespace
