// The break watcher: only the first watcher installed hooks and restores INT 1Bh and INT 23h, and its
// counter counts both interrupts.
#include "driver_fixture.h"

using namespace testing_support;

namespace {

class Watcher : public DriverTest {};

TEST_F(Watcher, OnlyTheInstallingWatcherRestoresTheVectors)
{
    pcmodel::FarAddress ctrlBreak = machine.vector(0x1B), ctrlC = machine.vector(0x23);
    BreakWatcher* first = new BreakWatcher;
    BreakWatcher* second = new BreakWatcher;
    EXPECT_EQ(first->isOwner(), 1);
    EXPECT_EQ(second->isOwner(), 0);
    EXPECT_EQ(machine.vector(0x1B), pcmodel::hostEntryAddress(breakCounter));
    EXPECT_EQ(machine.vector(0x23), pcmodel::hostEntryAddress(breakCounter));

    machine.raiseInterrupt(0x1B);
    machine.raiseInterrupt(0x23);
    EXPECT_EQ(second->breakCount(), 2);
    delete second;
    EXPECT_EQ(machine.vector(0x1B), pcmodel::hostEntryAddress(breakCounter));
    EXPECT_EQ(first->breakCount(), 2);

    BreakWatcher* third = new BreakWatcher;
    delete first;
    EXPECT_EQ(machine.vector(0x1B), ctrlBreak);
    EXPECT_EQ(machine.vector(0x23), ctrlC);
    EXPECT_EQ(third->installed(), 0);
    EXPECT_EQ(third->broken(), 0) << "the owner's destruction discards the counted breaks";
    EXPECT_EQ(breakRecord.savedCtrlBreak, 0u);
    delete third;
}

TEST_F(Watcher, TestAndClear)
{
    {
        BreakWatcher watcher;
        EXPECT_EQ(watcher.testAndClear(), 0);
        machine.raiseInterrupt(0x1B);
        EXPECT_EQ(watcher.testAndClear(), 1);
        EXPECT_EQ(watcher.breakCount(), 0);
    }

    // A watcher left behind when its owner was destroyed is not installed: 0, and the count (here a
    // stray write, as nothing counts any more) is still zeroed.
    BreakWatcher* owner = new BreakWatcher;
    BreakWatcher* left = new BreakWatcher;
    delete owner;
    breakRecord.count = 3;
    EXPECT_EQ(left->testAndClear(), 0);
    EXPECT_EQ(breakRecord.count, 0);
    delete left;
}

// Ctrl-Break counts at the next interrupt point; Ctrl-C only when the program next does console I/O,
// and a console line read goes on until the line is ended.
TEST_F(Watcher, CtrlBreakAndCtrlCAreCountedWhereDosRaisesThem)
{
    machine.console().typeLine(1000 * ms, "hello");
    pcmodel::ProgramResult result = machine.runAsProgram([&] {
        BreakWatcher watcher;
        machine.pressCtrlC();
        machine.advance(1 * ms);
        EXPECT_EQ(watcher.broken(), 0) << "Ctrl-C counted without console I/O";
        machine.pressCtrlBreak();
        machine.advance(1 * ms);
        EXPECT_EQ(watcher.breakCount(), 1);
        char line[16];
        EXPECT_NE(fgets(line, sizeof line, stdin), nullptr);
        EXPECT_STREQ(line, "hello\n");
        EXPECT_EQ(watcher.breakCount(), 2);
        return 7;
    });
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.end, pcmodel::ProgramEnd::returned);
}

}  // namespace
