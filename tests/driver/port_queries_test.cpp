// What a program asks of an open port beyond the byte operations: the rings' fill, the wait for the
// transmitter, discarding either ring, the drop and line-error counts, the clock, and the break handler.
#include <functional>
#include <memory>

#include "driver_fixture.h"

using namespace testing_support;

// Found by argument-dependent lookup: LineErrors is at global scope.
bool operator==(const LineErrors& a, const LineErrors& b)
{
    return a.overruns == b.overruns && a.parityErrors == b.parityErrors && a.framingErrors == b.framingErrors &&
           a.breaks == b.breaks;
}

void PrintTo(const LineErrors& e, std::ostream* out)
{
    *out << "{overruns " << e.overruns << ", parity " << e.parityErrors << ", framing " << e.framingErrors
         << ", breaks " << e.breaks << "}";
}

namespace {

using pcmodel::CharacterFault::badParity;
using pcmodel::CharacterFault::badStop;

constexpr uint16_t divisor9600 = 12;  // a character takes about 1.04 ms

class PortQueries : public DriverTest {};

// Each error the device injects is counted once, of its own kind: a break (which the UART also flags as a
// framing error) only as a break, an overrun once per overrun however many bytes were lost in it.
TEST_F(PortQueries, LineErrorsCountEachInjectedErrorOnce)
{
    SerialPort port(0, divisor9600, LineSettings::dataBits8, LineSettings::parityEven, 0, 64, 0, 0, 0);
    for (int i = 0; i < 3; ++i)
        device1.sendByteAt(machine.now(), 'p', badParity);
    for (int i = 0; i < 2; ++i)
        device1.sendByteAt(machine.now(), 'f', badStop);
    device1.sendAt(machine.now(), "ok");
    machine.advance(20 * ms);
    device1.breakAt(machine.now() + 1 * ms, 5 * ms);
    device1.breakAt(machine.now() + 10 * ms, 5 * ms);
    machine.advance(20 * ms);
    for (int i = 0; i < 2; ++i) {
        // With interrupts off nothing takes the bytes: the second and third overrun the first.
        machine.disableInterrupts();
        device1.sendAt(machine.now(), "xyz");
        machine.advance(5 * ms);
        machine.enableInterrupts();
        machine.advance(1 * ms);
    }
    EXPECT_EQ(port.lineErrors(), (LineErrors{2, 3, 2, 2}));

    port.resetLineErrors();
    EXPECT_EQ(port.lineErrors(), (LineErrors{0, 0, 0, 0}));
    device1.sendByteAt(machine.now(), 'p', badParity);
    machine.advance(3 * ms);
    EXPECT_EQ(port.lineErrors(), (LineErrors{0, 1, 0, 0}));
}

// A foreground LSR read that clears the error bits before the line-status interrupt is serviced counts
// them; the service then finds nothing to count, so the error is neither lost nor counted twice.
TEST_F(PortQueries, LineErrorsSeenByAForegroundReadCountOnce)
{
    SerialPort port(0, divisor9600, 3, 0, 0, 64, 0, 0, 0);
    machine.disableInterrupts();
    device1.sendByteAt(machine.now(), 'A', badStop);
    machine.advance(3 * ms);
    EXPECT_NE(port.lineStatus() & LineStatus::framingError, 0u);
    machine.enableInterrupts();
    machine.advance(1 * ms);
    EXPECT_EQ(port.lineErrors(), (LineErrors{0, 0, 1, 0}));
}

// The counts belong to one open: a new open starts from 0, and an object with no open port reports none.
TEST_F(PortQueries, LineErrorsStartAtZeroAtEveryOpen)
{
    auto port = std::make_unique<SerialPort>(0, divisor9600, 3, 0, 0, 64, 0, 0, 0);
    device1.sendByteAt(machine.now(), 'A', badStop);
    machine.advance(3 * ms);
    ASSERT_EQ(port->lineErrors().framingErrors, 1);
    port.reset();
    SerialPort closed(2, divisor9600, 3, 0, 0, 64, 0, 0, 0);
    EXPECT_EQ(closed.lineErrors(), (LineErrors{0, 0, 0, 0}));
    SerialPort reopened(0, divisor9600, 3, 0, 0, 64, 0, 0, 0);
    EXPECT_EQ(reopened.lineErrors(), (LineErrors{0, 0, 0, 0}));
}

TEST_F(PortQueries, ReceivedBytesWaitingAreCountedAndDiscarded)
{
    SerialPort port(0, divisor9600, 3, 0, 0, 64, 0, 0, 0);
    EXPECT_EQ(port.rxWaiting(), 0);
    receive(0, "hello");
    EXPECT_EQ(port.rxWaiting(), 5);
    port.discardInput();
    EXPECT_EQ(port.rxWaiting(), 0);
    char c = 0;
    EXPECT_EQ(port.getChar(c, 0), 0);
    receive(0, "x");
    EXPECT_EQ(port.getChar(c, 0), 1);
    EXPECT_EQ(c, 'x');
}

// A sender stopped by a full ring must not stay stopped once the program throws the bytes away.
TEST_F(PortQueries, DiscardingInputLetsAThrottledSenderGo)
{
    flowControl = FlowControl::rtsCts;
    SerialPort port(0, divisor9600, 3, 0, 0, 16, 0, 0, 0);
    receive(0, "0123456789abc");
    ASSERT_FALSE(device1.rts()) << "the ring past its high mark did not stop the sender";
    port.discardInput();
    EXPECT_TRUE(device1.rts());
    EXPECT_EQ(port.rxWaiting(), 0);
}

TEST_F(PortQueries, ResettingTheDropCount)
{
    SerialPort port(0, divisor9600, 3, 0, 0, 4, 0, 0, 0);
    device1.sendAt(machine.now(), "abcdef");
    machine.advance(10 * ms);
    ASSERT_EQ(port.droppedBytes(), 3);
    port.resetDroppedBytes();
    EXPECT_EQ(port.droppedBytes(), 0);
    EXPECT_EQ(port.rxWaiting(), 3) << "the unread bytes went with the count";
}

// The ring holds what the UART does not have yet; flush waits for the last bit to leave the shift
// register, for no longer than it is given, and what is left after a timeout still goes.
TEST_F(PortQueries, PendingBytesAndTheFlush)
{
    txInterrupts = 1;
    SerialPort port(0, divisor9600, 3, 0, 0, 64, 0, 0, 0);
    const std::string text = "the quick brown fox jumps over the lazy dog";
    port.write(text.data(), static_cast<uint16_t>(text.size()));
    // The first byte goes straight to the UART, whose shift register takes it: its holding register
    // takes the second at the interrupt that follows.
    EXPECT_EQ(port.txPending(), text.size() - 2);

    pcmodel::Microseconds start = machine.now();
    EXPECT_EQ(port.flush(5), 0);
    EXPECT_GE(machine.now() - start, 5 * ms);
    EXPECT_LT(machine.now() - start, 7 * ms);
    uint16_t left = port.txPending();
    EXPECT_GT(left, 0);
    EXPECT_LT(left, text.size() - 4);

    EXPECT_EQ(port.flush(1000), 1);
    EXPECT_EQ(port.txPending(), 0);
    EXPECT_EQ(sentText(0), text);
    EXPECT_NE(machine.com(0).peek(pcmodel::RegisterName::lsr) & LineStatus::transmitterEmpty, 0);
}

// Polled sending leaves the last byte in the transmitter when putChar returns: flush still waits for it.
TEST_F(PortQueries, FlushWaitsForThePolledTransmitter)
{
    SerialPort port(0, divisor9600, 3, 0, 0, 64, 0, 0, 0);
    port.putChar('a');
    EXPECT_EQ(port.txPending(), 0);
    EXPECT_EQ(port.flush(0), 0);
    EXPECT_EQ(port.flush(10), 1);
    EXPECT_EQ(sentText(0), "a");
}

// What the transmit ring holds is thrown away, the byte in the UART still goes, and the ring works on.
TEST_F(PortQueries, DiscardingOutputWhileSending)
{
    txInterrupts = 1;
    SerialPort port(0, divisor9600, 3, 0, 0, 64, 0, 0, 0);
    const std::string text(40, '-');
    port.write(text.data(), static_cast<uint16_t>(text.size()));
    machine.advance(3 * ms);
    port.discardOutput();
    EXPECT_EQ(port.txPending(), 0);
    ASSERT_EQ(port.flush(100), 1);
    size_t sent = sentText(0).size();
    EXPECT_GE(sent, 2u);
    EXPECT_LE(sent, 5u);

    port.writeString("xyz");
    ASSERT_EQ(port.flush(100), 1);
    EXPECT_EQ(sentText(0), std::string(sent, '-') + "xyz");
}

// Held by CTS before its first byte went: discarded, the ring is idle, and CTS coming back sends nothing.
TEST_F(PortQueries, DiscardingOutputHeldByFlowControl)
{
    txInterrupts = 1;
    flowControl = FlowControl::rtsCts;
    SerialPort port(0, divisor9600, 3, 0, 0, 64, 0, 0, 0);
    port.writeString("held");
    machine.advance(5 * ms);
    ASSERT_EQ(port.txPending(), 4);
    port.discardOutput();
    EXPECT_EQ(port.txPending(), 0);
    EXPECT_EQ(port.flush(0), 1);
    device1.setModemLineAt(machine.now(), pcmodel::ModemLine::cts, true);
    machine.advance(10 * ms);
    EXPECT_EQ(sentText(0), "");
    port.writeString("go");
    EXPECT_EQ(port.flush(100), 1);
    EXPECT_EQ(sentText(0), "go");
}

// The clock reads the BIOS's tick count and the timer within the tick: each reading is up to 2 ms short
// (both parts round down) and a tick is 54.925 ms to it, 11 ppm short, so an interval is right to within
// 2 ms and 20 ppm.
TEST_F(PortQueries, TheClockFollowsTheMachinesTimeAcrossMidnight)
{
    const uint32_t ticksPerDay = pcmodel::Timer::ticksPerDay;
    const struct {
        const char* name;
        uint32_t startTick;
        uint32_t advanceMs;
    } cases[] = {
        {"from the machine's start", 0, 250},
        {"within a day", 1000000, 30000},
        {"across midnight", ticksPerDay - 10, 2000},
        {"from the day's last tick", ticksPerDay - 1, 250},
        {"a long wait across midnight", ticksPerDay - 18 * 1800, 3600000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        machine.setTicksSinceMidnight(c.startTick);
        uint32_t start = elapsedMilliseconds();
        machine.advance(c.advanceMs * ms);
        uint32_t elapsed = elapsedMilliseconds() - start;
        uint32_t within = 2 + c.advanceMs / 50000;
        EXPECT_LE(elapsed, c.advanceMs + within);
        EXPECT_GE(elapsed + within, c.advanceMs);
    }
}

// The time of day set back (DOS's TIME command): the clock holds, then runs on, never backwards.
TEST_F(PortQueries, TheClockNeverRunsBackWhenTheTimeIsSetBack)
{
    machine.setTicksSinceMidnight(800000);
    machine.advance(1000 * ms);
    const uint32_t setBack[] = {10, 100000, 799000};
    for (uint32_t ticks : setBack) {
        SCOPED_TRACE(ticks);
        uint32_t before = elapsedMilliseconds();
        machine.setTicksSinceMidnight(800000 - ticks);
        EXPECT_GE(elapsedMilliseconds(), before);
        uint32_t after = elapsedMilliseconds();
        machine.advance(3000 * ms);
        EXPECT_GE(elapsedMilliseconds() - after, 1000u) << "the clock runs on";
        EXPECT_LE(elapsedMilliseconds() - after, 3002u);
    }
}

// ---- the break handler ------------------------------------------------------------------------------

struct HandlerRun {
    unsigned calls;
    bool machineAsItWas;
    bool portsClosed;
};
HandlerRun handlerRun;
pcmodel::Machine* handlerMachine;
pcmodel::MachineState handlerExpected;

void recordHandlerRun()
{
    ++handlerRun.calls;
    handlerRun.machineAsItWas = handlerMachine->snapshot() == handlerExpected;
    handlerRun.portsClosed = com1Block.owner == nullptr && com2Block.owner == nullptr;
}

struct WaitingOperation {
    const char* name;
    std::function<void(SerialPort&)> run;
};

class BreakHandler : public DriverTest, public ::testing::WithParamInterface<WaitingOperation> {};

// A break pressed while an operation waits on a busy transmit ring: the operation acts on it, and the
// handler runs once, after both ports are closed and the machine is as it was, before the program ends.
TEST_P(BreakHandler, RunsOnceAfterTheMachineIsRestored)
{
    handlerRun = HandlerRun{0, false, false};
    handlerMachine = &machine;
    handlerExpected = machine.snapshot();
    std::unique_ptr<SerialPort> com1, com2;
    pcmodel::ProgramResult result = machine.runAsProgram([&] {
        txInterrupts = 1;
        com1.reset(new SerialPort(0, divisor9600, 3, 0, 0, 16, 0, 0, 0));
        com2.reset(new SerialPort(1, divisor9600, 3, 0, 0, 16, 0, 0, 0));
        setBreakHandler(recordHandlerRun);
        machine.at(machine.now() + 5 * ms, [&] { machine.pressCtrlBreak(); });
        GetParam().run(*com1);
        ADD_FAILURE() << GetParam().name << " went on after a counted break";
        return 1;
    });
    setBreakHandler(nullptr);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.end, pcmodel::ProgramEnd::exited);
    EXPECT_EQ(handlerRun.calls, 1u);
    EXPECT_TRUE(handlerRun.portsClosed);
    EXPECT_TRUE(handlerRun.machineAsItWas);
}

const std::string longText(100, '=');

INSTANTIATE_TEST_SUITE_P(
    WaitingOperations, BreakHandler,
    ::testing::Values(
        WaitingOperation{"write on a full ring",
                         [](SerialPort& port) { port.write(longText.data(), static_cast<uint16_t>(longText.size())); }},
        WaitingOperation{"flush", [](SerialPort& port) {
                             port.write(longText.data(), 15);
                             port.flush(1000);
                         }}),
    [](const ::testing::TestParamInfo<WaitingOperation>& info) { return info.index == 0 ? "write" : "flush"; });

}  // namespace
