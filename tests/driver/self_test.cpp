// The driver's DOS self-test (tests/dos-driver/drvtest.cpp) on the PC model, against echoing peers as in
// DOSBox: it must print the lines it prints there, and its break shutdown must leave the state as found.
#include <string>

#include "driver_fixture.h"

using namespace testing_support;

namespace {

// What the DOSBox check's peer does: every byte back as it arrives.
class EchoDevice : public pcmodel::LinePeer {
public:
    void characterSent(uint8_t value, const pcmodel::LineFormat& format, pcmodel::Microseconds) override
    {
        line()->send(value, format, pcmodel::CharacterFault::none);
    }
};

class SelfTest : public ::testing::Test {
protected:
    SelfTest()
    {
        resetDriverState();
        machine.connect(0, echo1);
        machine.connect(1, echo2);
    }
    ~SelfTest() override { resetDriverState(); }

    pcmodel::ProgramResult run(const std::string& mode)
    {
        machine.console().clearOutput();
        return machine.runProgram(programMain, {mode});
    }

    pcmodel::Machine machine;
    EchoDevice echo1, echo2;
};

// The lines DRVTEST CHECKS prints in DOSBox (tools/test's dos_driver).
const char* const dosboxChecks = "ok open\n"
                                 "ok open programs COM1\n"
                                 "ok open hooks Ctrl-Break and Ctrl-C\n"
                                 "ok close restores the machine\n"
                                 "ok close restores DLAB set and IRQ unmasked\n"
                                 "ok software INT 1Bh counted\n"
                                 "ok clearing the count\n"
                                 "ok polled echo of 6000 bytes\n"
                                 "ok open with a transmit ring\n"
                                 "ok interrupt-driven sending of 8192 bytes\n"
                                 "ok a derived port sees every byte of write, writeString, read and readLine\n"
                                 "ok lineStatusEvent reports an overrun\n"
                                 "ok loopback maps DTR, RTS, OUT1, OUT2 onto DSR, CTS, RI, DCD\n"
                                 "ok elapsedMilliseconds measures the timer's waits\n"
                                 "0 failed\n";

TEST_F(SelfTest, ChecksPrintWhatTheyPrintInDosbox)
{
    pcmodel::ProgramResult result = run("CHECKS");
    EXPECT_EQ(machine.console().output(), dosboxChecks);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(machine.defaultHandlerRuns(0x0C), 0u);
}

// As BRKTEST.BAT does in DOSBox: the state, a break shutdown with both ports open, the state again.
TEST_F(SelfTest, TheBreakShutdownLeavesTheStateAsFound)
{
    ASSERT_EQ(run("STATE").status, 0);
    std::string before = machine.console().output();
    pcmodel::ProgramResult shutdown = run("SHUTDOWN");
    EXPECT_EQ(shutdown.status, 0);
    EXPECT_EQ(shutdown.end, pcmodel::ProgramEnd::exited);
    ASSERT_EQ(run("STATE").status, 0);
    EXPECT_EQ(machine.console().output(), before);
    EXPECT_NE(before.find("com2 ier="), std::string::npos) << before;
}

// As BRKTEST.BAT does next: the break handler, run by the break's end, sees the state as before the open.
TEST_F(SelfTest, TheBreakHandlerSeesTheStateAsFound)
{
    ASSERT_EQ(run("STATE").status, 0);
    std::string before = machine.console().output();
    pcmodel::ProgramResult hook = run("HOOK");
    EXPECT_EQ(hook.status, 0);
    EXPECT_EQ(hook.end, pcmodel::ProgramEnd::exited);
    EXPECT_EQ(machine.console().output(), "break handler\n" + before);
}

}  // namespace
