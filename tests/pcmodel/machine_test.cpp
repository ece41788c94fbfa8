// The machine around the UARTs: bus, defaults, far storage, waits, the program runner with its console,
// Ctrl-Break and Ctrl-C, and state snapshots.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <platform.h>

#include "pcmodel/fault.h"
#include "pcmodel/machine.h"
#include "pcmodel/scripted_device.h"
#include "pcmodel/uart_registers.h"

using namespace pcmodel;

namespace {

volatile uint16_t breakCount = 0;

}  // namespace

PLATFORM_COUNTING_ENTRY(countBreaks, breakCount)

namespace {

class MachineTest : public ::testing::Test {
protected:
    MachineTest() : use(machine) { breakCount = 0; }
    Machine machine;
    CurrentMachine use;
};

TEST_F(MachineTest, EveryPortAccessIsLoggedAndTakesABusCycle)
{
    EXPECT_EQ(platform::inByte(0x300), 0xFF) << "nothing sits at 0x300";
    platform::outByte(0x3FB, 0x83);
    platform::disableInterrupts();
    EXPECT_EQ(platform::inByte(0x3FB), 0x83);
    platform::enableInterrupts();
    std::vector<PortAccess> expected = {
        {0, 0x300, 0xFF, false, true}, {1, 0x3FB, 0x83, true, true}, {2, 0x3FB, 0x83, false, false}};
    EXPECT_EQ(machine.portLog(), expected);
    EXPECT_EQ(machine.now(), 3u);
    EXPECT_EQ(machine.portAccesses(0x3F8, 0x3FF).size(), 2u);
    machine.clearPortLog();
    EXPECT_TRUE(machine.portLog().empty());
}

// The vector calls go into the same log, in order with the port accesses, so that a test can check that
// an IRQ was masked before its vector changed.
TEST_F(MachineTest, VectorCallsAreLoggedInOrderWithThePortAccesses)
{
    platform::outByte(Pic::dataPort, 0xB8);
    platform::FarAddress saved = platform::getVector(0x0C);
    platform::setVector(0x0C, 0x12345678);
    platform::inByte(Pic::dataPort);
    const std::vector<PortAccess>& log = machine.portLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1].kind, AccessKind::getVector);
    EXPECT_EQ(log[1].number, 0x0C);
    EXPECT_EQ(log[1].vector, saved);
    EXPECT_FALSE(log[1].isWrite);
    EXPECT_EQ(log[2].kind, AccessKind::setVector);
    EXPECT_EQ(log[2].vector, 0x12345678u);
    EXPECT_TRUE(log[2].isWrite);
    EXPECT_EQ(log[3].kind, AccessKind::port);
    EXPECT_EQ(machine.portAccesses(0, 0x3FF).size(), 2u) << "the port accesses alone";
}

// A live session's log keeps its recent entries only; a test reading a log that let entries go is told.
TEST(AccessLog, KeepsTheRecentEntriesAndSaysWhenItLetSomeGo)
{
    MachineConfig config;
    config.accessLogLimit = 100;
    config.transmittedLimit = 4;
    Machine machine(config);
    CurrentMachine use(machine);
    for (int i = 0; i < 1000; ++i)
        platform::inByte(0x3FD);
    EXPECT_THROW(machine.portLog(), ModelFault);
    machine.clearPortLog();
    platform::inByte(0x3FD);
    EXPECT_EQ(machine.portLog().size(), 1u) << "a cleared log is whole again";

    platform::outByte(0x3FB, 0x03);
    for (int i = 0; i < 6; ++i) {
        machine.runUntil([&] { return (platform::inByte(0x3FD) & uart::LineStatus::holdingEmpty) != 0; }, 10000);
        platform::outByte(0x3F8, static_cast<uint8_t>('a' + i));
    }
    machine.advance(10000);
    EXPECT_THROW(machine.com(0).transmitted(), ModelFault);
}

// Far memory accesses and the library's shared-state accesses are steps: an interrupt can land at any.
TEST_F(MachineTest, AnActionAtAStepLandsBetweenTwoAccesses)
{
    platform::setVector(0x1B, platform::entryAddress(countBreaks));
    platform::FarAddress block = platform::allocateFar(4);
    std::vector<uint16_t> countAtAccess;
    uint64_t first = machine.steps() + 1;
    machine.atStep(first + 1, [&] { machine.pressCtrlBreak(); });
    for (uint16_t i = 0; i < 3; ++i) {
        platform::farWrite(block, i, 0);
        countAtAccess.push_back(static_cast<uint16_t>(breakCount));
    }
    EXPECT_EQ(countAtAccess, (std::vector<uint16_t>{0, 1, 1})) << "taken at the second write";
    EXPECT_EQ(machine.steps(), first + 2);
    EXPECT_THROW(machine.atStep(first, [] {}), ModelFault) << "a step that has passed";
}

TEST_F(MachineTest, StartsAsABiosLeavesIt)
{
    EXPECT_EQ(platform::inByte(Pic::dataPort), 0xB8);
    std::vector<platform::FarAddress> seen;
    for (uint8_t v : {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x1B, 0x23}) {
        EXPECT_EQ(platform::getVector(v), defaultVector(v));
        EXPECT_NE(platform::getVector(v), 0u);
        seen.push_back(platform::getVector(v));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "default vectors must be distinct";
    EXPECT_EQ(machine.com(0).peek(RegisterName::lsr), 0x60);
    EXPECT_EQ(machine.com(1).peek(RegisterName::iir), 0x01);
}

TEST_F(MachineTest, EntryAddressesAreDistinctAndStable)
{
    platform::FarAddress counting = platform::entryAddress(countBreaks);
    EXPECT_EQ(platform::entryAddress(countBreaks), counting);
    EXPECT_NE(platform::entryAddress(reinterpret_cast<platform::InterruptEntry>(&abort)), counting);
    platform::setVector(0x1B, counting);
    EXPECT_EQ(machine.vector(0x1B), counting);
}

TEST_F(MachineTest, FarStorageIsBoundedAndCanBeMadeToFail)
{
    platform::FarAddress block = platform::allocateFar(100);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(platform::farOffset(block), 0);
    platform::farWrite(block, 99, 0x42);
    EXPECT_EQ(platform::farRead(block, 99), 0x42);
    EXPECT_THROW(platform::farWrite(block, 100, 0), ModelFault) << "one past the end";
    platform::FarAddress second = platform::allocateFar(0xFFFF);
    EXPECT_NE(platform::farSegment(second), platform::farSegment(block));
    EXPECT_EQ(machine.liveFarBlocks(), 2u);

    machine.failNextAllocations(1);
    EXPECT_EQ(platform::allocateFar(16), 0u);
    EXPECT_NE(platform::allocateFar(16), 0u) << "only the next allocation fails";
    EXPECT_EQ(platform::allocateFar(0), 0u);

    platform::releaseFar(block);
    EXPECT_THROW(platform::farRead(block, 0), ModelFault) << "read after release";
    EXPECT_THROW(platform::releaseFar(block), ModelFault) << "released twice";
    EXPECT_EQ(machine.liveFarBlocks(), 2u);
}

TEST_F(MachineTest, WaitEnablesInterruptsAndTakesAtLeastTheTimeAsked)
{
    platform::disableInterrupts();
    Microseconds start = machine.now();
    platform::waitMilliseconds(2000);
    EXPECT_GE(machine.now(), start + 2000000);
    EXPECT_LE(machine.now(), start + 2000010);
    EXPECT_TRUE(machine.interruptsEnabled());
}

// The timer's channel 0 counts down by 2 from 65536 twice a period, OUT high in the first half, and the
// BIOS's count of its periods goes back to 0 at midnight, raising the midnight flag.
TEST_F(MachineTest, TheTimerAndTheBiosTickCountFollowVirtualTime)
{
    const platform::FarAddress biosData = platform::makeFar(Timer::biosDataSegment, 0);
    auto tickCount = [&] {
        uint32_t count = 0;
        for (uint16_t i = 0; i < 4; ++i)
            count |= static_cast<uint32_t>(platform::farRead(biosData, Timer::tickCountOffset + i)) << (8 * i);
        return count;
    };
    auto readBack = [&](uint8_t& status) {
        platform::outByte(Timer::commandPort, 0xC2);  // latch channel 0's status and count
        status = platform::inByte(Timer::channel0Port);
        uint8_t low = platform::inByte(Timer::channel0Port);
        return static_cast<uint16_t>(platform::inByte(Timer::channel0Port) << 8 | low);
    };
    machine.setTicksSinceMidnight(Timer::ticksPerDay - 2);
    EXPECT_EQ(tickCount(), Timer::ticksPerDay - 2);
    EXPECT_EQ(platform::farRead(biosData, Timer::midnightFlagOffset), 0);
    uint8_t status;
    EXPECT_EQ(readBack(status), 0) << "a period starts at the count of 65536, which reads as 0";
    machine.advance(10);
    uint16_t count = readBack(status);
    EXPECT_EQ(status, 0xB6) << "OUT high, low then high byte, mode 3";
    EXPECT_EQ(count, 65536 - 2 * 16) << "latched 14 us (16.7 input clocks) into the period";
    machine.advance(30000);  // past the half period, 27.5 ms
    readBack(status);
    EXPECT_EQ(status, 0x36) << "OUT low in the second half";
    platform::outByte(Timer::commandPort, 0x00);  // counter latch: the count alone
    uint8_t low = platform::inByte(Timer::channel0Port);
    uint16_t latched = static_cast<uint16_t>(platform::inByte(Timer::channel0Port) << 8 | low);
    EXPECT_LT(latched, count);
    EXPECT_THROW(platform::inByte(Timer::channel0Port), ModelFault) << "nothing latched";

    machine.advance(100000);  // two periods on: past midnight
    EXPECT_EQ(tickCount(), 0u);
    EXPECT_EQ(platform::farRead(biosData, Timer::midnightFlagOffset), 1);
    machine.advance(55000);
    EXPECT_EQ(tickCount(), 1u);
    EXPECT_THROW(platform::outByte(Timer::commandPort, 0x36), ModelFault) << "reprogramming the timer";
    EXPECT_THROW(platform::farRead(biosData, 0x10), ModelFault) << "outside what the model keeps";
}

TEST_F(MachineTest, ScheduledActionsRunAtTheirTime)
{
    Microseconds ranAt = 0;
    machine.at(500, [&] { ranAt = machine.now(); });
    EXPECT_FALSE(machine.runUntil([&] { return ranAt != 0; }, 499));
    EXPECT_TRUE(machine.runUntil([&] { return ranAt != 0; }, 1000));
    EXPECT_EQ(ranAt, 500u);
    EXPECT_THROW(machine.at(10, [] {}), ModelFault);
}

// ---- programs and the console ----------------------------------------------------------------------

int echoProgram(int argc, char* argv[])
{
    printf("args %d %s\n", argc, argv[1]);
    char line[32];
    while (fgets(line, sizeof line, stdin))
        printf("[%s]", strtok(line, "\n"));
    return 7;
}

TEST_F(MachineTest, ProgramsTalkToTheScriptedConsole)
{
    machine.console().typeLine(1000, "one");
    machine.console().typeLine(50000, "two");
    machine.console().closeInput();
    FILE* realOut = stdout;
    ProgramResult result = machine.runProgram(echoProgram, {"x"});
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.end, ProgramEnd::returned);
    EXPECT_EQ(machine.console().output(), "args 2 x\n[one][two]");
    EXPECT_GE(machine.now(), 50000u) << "the read waited for the second line";
    EXPECT_EQ(stdout, realOut);
}

TEST_F(MachineTest, ExitEndsTheProgramWithItsStatus)
{
    ProgramResult result = machine.runAsProgram([]() -> int {
        printf("bye");
        platform::exitProgram(3);
    });
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.end, ProgramEnd::exited);
    EXPECT_EQ(machine.console().output(), "bye");
    EXPECT_THROW(platform::exitProgram(0), ModelFault) << "exit with no program running";
}

TEST_F(MachineTest, AReadWithNothingScriptedFailsInsteadOfHanging)
{
    EXPECT_THROW(machine.runAsProgram([] {
        char line[8];
        return fgets(line, sizeof line, stdin) ? 1 : 0;
    }),
                 ModelFault);
    machine.console().closeInput();
    EXPECT_EQ(machine.runAsProgram([] {
        char line[8];
        return fgets(line, sizeof line, stdin) ? 1 : 0;
    }).status,
              0);
}

int readLineProgram(int, char**)
{
    char line[16];
    if (!fgets(line, sizeof line, stdin))
        return 1;
    printf("got %s", line);
    return 0;
}

TEST_F(MachineTest, CtrlCAtItsDefaultEndsTheProgramAbruptly)
{
    platform::setVector(0x0C, platform::entryAddress(countBreaks));  // left hooked: DOS restores nothing
    machine.console().typeLine(10000, "late");
    machine.at(100, [&] { machine.pressCtrlC(); });
    ProgramResult result = machine.runProgram(readLineProgram);
    EXPECT_EQ(result.end, ProgramEnd::ctrlCTerminated);
    EXPECT_EQ(machine.defaultHandlerRuns(0x23), 1u);
    EXPECT_EQ(machine.console().output(), "");
    EXPECT_EQ(machine.vector(0x0C), platform::entryAddress(countBreaks));
}

TEST_F(MachineTest, CtrlCWithAHandlerLetsTheReadGoOn)
{
    platform::setVector(0x23, platform::entryAddress(countBreaks));
    machine.console().typeLine(10000, "late");
    machine.at(100, [&] { machine.pressCtrlC(); });
    ProgramResult result = machine.runProgram(readLineProgram);
    EXPECT_EQ(result.end, ProgramEnd::returned);
    EXPECT_EQ(machine.console().output(), "got late\n");
    EXPECT_EQ(breakCount, 1);
}

TEST_F(MachineTest, CtrlCWaitsForConsoleIoCtrlBreakForAnInterruptPoint)
{
    platform::setVector(0x1B, platform::entryAddress(countBreaks));
    platform::setVector(0x23, platform::entryAddress(countBreaks));
    machine.runAsProgram([] {
        Machine& m = Machine::current();
        m.pressCtrlC();
        platform::inByte(Pic::dataPort);
        platform::waitMilliseconds(5);
        EXPECT_EQ(breakCount, 0) << "Ctrl-C raised outside console I/O";
        printf(".");
        EXPECT_EQ(breakCount, 1);

        platform::disableInterrupts();
        m.pressCtrlBreak();
        platform::inByte(Pic::dataPort);
        EXPECT_EQ(breakCount, 1) << "Ctrl-Break taken with interrupts disabled";
        platform::enableInterrupts();
        EXPECT_EQ(breakCount, 2);
        return 0;
    });
    EXPECT_EQ(machine.defaultHandlerRuns(0x1B) + machine.defaultHandlerRuns(0x23), 0u);
}

// ---- snapshots -------------------------------------------------------------------------------------

TEST_F(MachineTest, SnapshotsCatchEveryChangedRegisterVectorAndBlock)
{
    const MachineState before = machine.snapshot();
    struct Change {
        const char* what;
        std::function<void()> change;
        std::function<void()> undo;
    } changes[] = {
        {"COM1 DLL", [] { platform::outByte(0x3FB, 0x80); platform::outByte(0x3F8, 1); },
         [] { platform::outByte(0x3F8, 12); platform::outByte(0x3FB, 0); }},
        {"COM2 MCR", [] { platform::outByte(0x2FC, 0x0B); }, [] { platform::outByte(0x2FC, 0); }},
        {"COM1 FIFOs on", [] { platform::outByte(0x3FA, 0x01); }, [] { platform::outByte(0x3FA, 0); }},
        {"8259 IMR", [] { platform::outByte(Pic::dataPort, 0xA8); }, [] { platform::outByte(Pic::dataPort, 0xB8); }},
        {"vector 0Ch", [] { platform::setVector(0x0C, 0x12345678); },
         [] { platform::setVector(0x0C, defaultVector(0x0C)); }},
        {"far blocks in use", [] { platform::allocateFar(16); },
         [] { platform::releaseFar(platform::makeFar(0x2000, 0)); }},
    };
    for (const Change& c : changes) {
        c.change();
        MachineState changed = machine.snapshot();
        EXPECT_NE(changed, before) << c.what;
        EXPECT_NE(describeDifferences(before, changed).find(c.what), std::string::npos)
            << describeDifferences(before, changed);
        c.undo();
        EXPECT_EQ(machine.snapshot(), before) << c.what << ": " << describeDifferences(before, machine.snapshot());
    }
}

// Every field of a UART's state counts: one left out of the comparison would let a "machine as it was"
// test pass with that field changed, one left out of the description would fail it without saying why.
TEST(MachineStateTest, EveryUartFieldIsComparedAndNamed)
{
    Machine machine;
    const MachineState before = machine.snapshot();
    struct Change {
        const char* label;
        void (*change)(UartState&);
    } changes[] = {
#define CHANGE_FIELD(name, label) {label, [](UartState& s) { s.name = static_cast<decltype(s.name)>(!s.name); }},
#define CHANGE_FIFO_FIELD(type, name, label) CHANGE_FIELD(name, label)
        PCMODEL_UART_STATE_FIELDS(CHANGE_FIELD, CHANGE_FIFO_FIELD)
#undef CHANGE_FIELD
#undef CHANGE_FIFO_FIELD
    };
    for (const Change& c : changes) {
        MachineState changed = before;
        c.change(changed.com[1]);
        EXPECT_NE(changed, before) << c.label;
        EXPECT_EQ(describeDifferences(before, changed).find(std::string("COM2 ") + c.label + ": expected"), 0u)
            << describeDifferences(before, changed);
    }
}

// A port left unwired: its addresses float (0xFF), writes reach nothing, its IRQ line stays low, and a
// snapshot tells it from a port with a UART; the other port works as ever.
TEST(UnwiredPort, FloatsAndIsToldApartInSnapshots)
{
    MachineConfig config;
    config.com2 = UartVariant::none;
    Machine machine(config);
    CurrentMachine use(machine);
    EXPECT_FALSE(machine.hasUart(1));
    EXPECT_TRUE(machine.hasUart(0));
    const MachineState before = machine.snapshot();

    platform::outByte(0x2FC, 0x08);  // OUT2
    platform::outByte(0x2F9, 0x0F);  // every interrupt, transmitter empty among them
    platform::outByte(0x2FB, 0x83);
    for (uint16_t port = 0x2F8; port <= 0x2FF; ++port)
        EXPECT_EQ(platform::inByte(port), 0xFF) << format("port 0x%03X", port);
    EXPECT_FALSE(machine.pic().lineHigh(3));
    EXPECT_EQ(machine.snapshot(), before) << describeDifferences(before, machine.snapshot());
    platform::outByte(0x3FF, 0x5A);
    EXPECT_EQ(platform::inByte(0x3FF), 0x5A) << "COM1 still answers";

    EXPECT_THROW(machine.com(1), ModelFault);
    ScriptedDevice device;
    EXPECT_THROW(machine.connect(1, device), ModelFault) << "a peer on a port with no line";

    Machine fitted;
    MachineState withUart = fitted.snapshot();
    EXPECT_NE(withUart, machine.snapshot());
    EXPECT_NE(describeDifferences(withUart, machine.snapshot()).find("COM2 UART: expected one, is none"),
              std::string::npos)
        << describeDifferences(withUart, machine.snapshot());
}

}  // namespace
