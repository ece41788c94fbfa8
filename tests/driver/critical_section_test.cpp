// The foreground's critical sections against the interrupts that can land inside them: a received byte,
// a captured status and a Ctrl-Break made to happen at every step of the operation in turn (and once
// after it). Whatever step it lands on, nothing may be lost.
#include <functional>

#include <uart_8250.h>

#include "driver_fixture.h"
#include "pcmodel/line.h"

using namespace testing_support;

namespace {

// A fresh machine for each run of a sweep, COM1 wired to a scripted device.
struct Bench {
    Bench()
    {
        resetDriverState();
        machine.connect(0, device);
    }
    ~Bench() { resetDriverState(); }

    pcmodel::Machine machine;
    pcmodel::CurrentMachine current{machine};
    pcmodel::ScriptedDevice device;
};

// One run: `operation` with `event` at its step k. Returns whether the event landed inside the operation;
// if it did not, it happens after it.
bool runWithEventAt(Bench& bench, uint64_t k, const std::function<void()>& event,
                    const std::function<void()>& operation)
{
    bool landed = false;
    bench.machine.atStep(bench.machine.steps() + k, [&] {
        landed = true;
        event();
    });
    operation();
    if (!landed) {
        bench.machine.cancelStepActions();
        event();
    }
    return landed;
}

// Sweeps the event across every step of the operation: `run(bench, k)` arranges a fresh bench, calls
// runWithEventAt and checks the outcome; the sweep ends with the first run whose event came after.
void sweep(const std::function<bool(Bench&, uint64_t)>& run)
{
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE(::testing::Message() << "the event at step " << k << " of the operation");
        Bench bench;
        bool landed = run(bench, k);
        EXPECT_EQ(bench.machine.defaultHandlerRuns(0x0C), 0u);
        if (!landed || ::testing::Test::HasFailure())
            return;
        ASSERT_LT(k, 10000u) << "the operation never ends";
    }
}

// Lets a byte the device sent arrive now, as if the CPU had been held up until its frame ended.
void arriveBy(Bench& bench, pcmodel::Microseconds frameEnd)
{
    bench.machine.advanceTo(std::max(bench.machine.now(), frameEnd));
}

std::string drain(SerialPort& port)
{
    std::string text;
    char c;
    while (port.getChar(c, 0))
        text += c;
    return text;
}

// ungetChar gives a byte back to a ring with one free place while a byte arrives. Whichever is first
// takes the place and the other is dropped; unprotected, the arrival can fill the place between the
// test and the take, and the ring, full, reads as empty.
TEST(CriticalSections, AByteArrivingDuringUngetChar)
{
    sweep([](Bench& bench, uint64_t k) {
        SerialPort port(0, 12, 3, 0, 0, 8, 0, 0, 0);
        bench.device.sendAt(bench.machine.now(), "abcdefg");
        bench.machine.advance(10 * ms);
        char first = 0;
        EXPECT_EQ(port.getChar(first, 0), 1);
        pcmodel::Microseconds sent = bench.machine.now() + 1 * ms;
        bench.device.sendAt(sent, "Z");
        pcmodel::Microseconds frameEnd = sent + bench.machine.com(0).characterTimeNow();
        bool landed = runWithEventAt(bench, k, [&] { arriveBy(bench, frameEnd); }, [&] { port.ungetChar(first); });
        bench.machine.advance(1 * ms);
        std::string text = drain(port);
        EXPECT_TRUE(text == "abcdefg" || text == "bcdefgZ") << "the ring read \"" << text << "\"";
        EXPECT_EQ(port.droppedBytes(), 1);
        return landed;
    });
}

// A framing error is captured while the foreground takes an earlier parity error. The later capture
// must be reported: by this take, or the next one.
TEST(CriticalSections, AStatusCapturedDuringTheTake)
{
    sweep([](Bench& bench, uint64_t k) {
        SerialPort port(0, 12, 3, 0, 0, 64, 0, 0, 0);
        bench.machine.com(0).write(3, 0x1B);  // 8E1, so that the line checks parity
        bench.device.sendByteAt(bench.machine.now(), 'A', pcmodel::CharacterFault::badParity);
        bench.machine.advance(2 * ms);
        pcmodel::Microseconds sent = bench.machine.now() + 1 * ms;
        bench.device.sendByteAt(sent, 'B', pcmodel::CharacterFault::badStop);
        pcmodel::Microseconds frameEnd = sent + bench.machine.com(0).characterTimeNow();
        uint8_t taken[2] = {0, 0};
        int16_t events[2] = {0, 0};
        bool landed = runWithEventAt(bench, k, [&] { arriveBy(bench, frameEnd); },
                                     [&] { events[0] = port.lineStatusEvent(taken[0]); });
        bench.machine.advance(1 * ms);
        events[1] = port.lineStatusEvent(taken[1]);
        int reports = 0;
        for (int i = 0; i < 2; ++i)
            reports += events[i] && (taken[i] & LineStatus::framingError) != 0;
        EXPECT_EQ(reports, 1) << "takes: " << events[0] << pcmodel::format(" (%02X), ", taken[0]) << events[1]
                              << pcmodel::format(" (%02X)", taken[1]);
        return landed;
    });
}

// A Ctrl-Break during the watcher's test-and-clear is seen by it or left counted, never wiped unseen.
TEST(CriticalSections, ACtrlBreakDuringTestAndClear)
{
    sweep([](Bench& bench, uint64_t k) {
        BreakWatcher watcher;
        int16_t seen = 0;
        bool landed = runWithEventAt(bench, k, [&] { bench.machine.pressCtrlBreak(); },
                                     [&] { seen = watcher.testAndClear(); });
        bench.machine.interruptPoint();
        EXPECT_EQ(seen + watcher.breakCount(), 1) << "seen " << seen << ", counted " << watcher.breakCount();
        return landed;
    });
}

}  // namespace
