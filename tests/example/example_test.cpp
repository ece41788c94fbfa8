// The example program on the PC model: against the bundled modem it prints the modem's answer and ends
// with status 0; with nothing on the line it says so and ends with status 1.
#include <gtest/gtest.h>

#include "tests/driver/driver_fixture.h"
#include "tools/device/bundled_device.h"

namespace {

class Example : public testing_support::DriverTest {};

TEST_F(Example, AsksTheModemWhoItIs)
{
    std::unique_ptr<pcmodel::LinePeer> modem = makeBundledModem("1200,8,N,1");
    ASSERT_TRUE(modem);
    machine.connect(0, std::move(modem));
    pcmodel::MachineState before = machine.snapshot();
    pcmodel::ProgramResult result = machine.runProgram(programMain);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(machine.console().output(), "modem: ATI\nmodem: ZELK BENCH MODEM ZB-24 V1.0\nmodem: OK\n");
    pcmodel::MachineState after = machine.snapshot();
    after.com[0].msr = before.com[0].msr;  // the modem's inputs' deltas, read by the program
    EXPECT_EQ(before, after) << pcmodel::describeDifferences(before, after);
}

TEST_F(Example, ReportsASilentLine)
{
    pcmodel::ProgramResult result = machine.runProgram(programMain);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(machine.console().output(), "no answer\n");
}

}  // namespace
