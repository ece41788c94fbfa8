// The UART rules the driver depends on: identification priority, clearing, OUT2 gating, DLAB, loopback,
// timing, overrun and the 16550A's FIFOs.
#include <gtest/gtest.h>

#include "pcmodel/fault.h"
#include "pcmodel/machine.h"
#include "pcmodel/scripted_device.h"
#include "pcmodel/uart_registers.h"

namespace pcmodel {
namespace {

using namespace uart;

class UartTest : public ::testing::Test {
protected:
    explicit UartTest(UartVariant variant = UartVariant::i16450) : machine(config(variant))
    {
        machine.connect(0, device);
    }
    static MachineConfig config(UartVariant variant)
    {
        MachineConfig c;
        c.com1 = variant;
        return c;
    }
    uint8_t read(uint8_t offset) { return machine.in(static_cast<uint16_t>(0x3F8 + offset)); }
    void write(uint8_t offset, uint8_t value) { machine.out(static_cast<uint16_t>(0x3F8 + offset), value); }
    uint8_t peek(RegisterName reg) { return machine.com(0).peek(reg); }
    // 9600 baud 8N1: one character is 1042 us.
    void program9600()
    {
        write(UartRegister::lineControl, LineControl::divisorLatchAccess | 0x03);
        write(UartRegister::divisorLow, 12);
        write(UartRegister::divisorHigh, 0);
        write(UartRegister::lineControl, 0x03);
    }
    // Sends `bytes` from the device now and runs until they have all arrived.
    void receive(const std::string& bytes)
    {
        device.sendAt(machine.now(), bytes);
        machine.advance(1);
        machine.advanceTo(machine.com(0).sendIdleAt());
    }

    Machine machine;
    ScriptedDevice device;
};

// ---- interrupt identification ----------------------------------------------------------------------

class Identification : public UartTest {};

TEST_F(Identification, PriorityIsLineStatusThenDataThenTransmitterThenModem)
{
    program9600();
    // Every source pending at once: an overrun (line status), a byte, THR empty, a CTS change.
    write(UartRegister::interruptEnable, InterruptEnable::receivedData | InterruptEnable::transmitterEmpty |
                                             InterruptEnable::lineStatus | InterruptEnable::modemStatus);
    receive("ab");
    device.setModemLineAt(machine.now(), ModemLine::cts, true);
    machine.advance(1);

    EXPECT_EQ(read(UartRegister::interruptIdent), InterruptIdent::lineStatus);
    read(UartRegister::lineStatus);
    EXPECT_EQ(read(UartRegister::interruptIdent), InterruptIdent::receivedData);
    read(UartRegister::receiveBuffer);
    EXPECT_EQ(read(UartRegister::interruptIdent), InterruptIdent::transmitterEmpty);  // this read clears it
    EXPECT_EQ(read(UartRegister::interruptIdent), InterruptIdent::modemStatus);
    read(UartRegister::modemStatus);
    EXPECT_EQ(read(UartRegister::interruptIdent), InterruptIdent::nonePending);
}

TEST_F(Identification, OnlyEnabledSourcesAreReported)
{
    program9600();
    receive("a");
    EXPECT_EQ(read(UartRegister::interruptIdent), InterruptIdent::nonePending);
    write(UartRegister::interruptEnable, InterruptEnable::receivedData);
    EXPECT_EQ(read(UartRegister::interruptIdent), InterruptIdent::receivedData);
    write(UartRegister::interruptEnable, 0);
    EXPECT_EQ(read(UartRegister::interruptIdent), InterruptIdent::nonePending);
}

// Each source with what clears it, and a neighbouring access that must not.
TEST_F(Identification, ClearingRules)
{
    struct Case {
        const char* source;
        uint8_t ier;
        std::function<void()> cause;
        uint8_t id;
        std::function<void()> notClearing;
        std::function<void()> clearing;
    };
    auto& t = *this;
    Case cases[] = {
        {"line status", InterruptEnable::lineStatus, [&] { t.receive("ab"); }, InterruptIdent::lineStatus,
         [&] {
             t.read(UartRegister::receiveBuffer);
             t.read(UartRegister::modemStatus);
             t.read(UartRegister::interruptIdent);
         },
         [&] { t.read(UartRegister::lineStatus); }},
        {"received data", InterruptEnable::receivedData, [&] { t.receive("a"); }, InterruptIdent::receivedData,
         [&] { t.read(UartRegister::lineStatus); t.read(UartRegister::interruptIdent); },
         [&] { t.read(UartRegister::receiveBuffer); }},
        {"transmitter empty, by IIR", InterruptEnable::transmitterEmpty, [] {}, InterruptIdent::transmitterEmpty,
         [&] { t.read(UartRegister::lineStatus); }, [&] { t.read(UartRegister::interruptIdent); }},
        {"transmitter empty, by THR", InterruptEnable::transmitterEmpty, [] {}, InterruptIdent::transmitterEmpty,
         [&] { t.read(UartRegister::lineStatus); },
         [&] { t.write(UartRegister::transmitHolding, 'x'); t.write(UartRegister::transmitHolding, 'y'); }},
        {"modem status", InterruptEnable::modemStatus,
         [&] { t.device.setModemLineAt(t.machine.now(), ModemLine::dsr, true); t.machine.advance(1); },
         InterruptIdent::modemStatus, [&] { t.read(UartRegister::lineStatus); t.read(UartRegister::interruptIdent); },
         [&] { t.read(UartRegister::modemStatus); }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.source);
        program9600();
        c.cause();
        write(UartRegister::interruptEnable, c.ier);
        ASSERT_EQ(peek(RegisterName::iir), c.id);
        c.notClearing();
        EXPECT_EQ(peek(RegisterName::iir), c.id) << "cleared by the wrong access";
        c.clearing();
        EXPECT_EQ(peek(RegisterName::iir), InterruptIdent::nonePending) << "not cleared";
        // Leave nothing behind for the next case.
        write(UartRegister::interruptEnable, 0);
        machine.advance(10000);
        read(UartRegister::lineStatus);
        read(UartRegister::modemStatus);
        while (read(UartRegister::lineStatus) & LineStatus::dataReady)
            read(UartRegister::receiveBuffer);
    }
}

TEST_F(Identification, ReadingIirDoesNotClearTransmitterEmptyWhenAnotherSourceIsReported)
{
    program9600();
    receive("a");
    write(UartRegister::interruptEnable, InterruptEnable::receivedData | InterruptEnable::transmitterEmpty);
    EXPECT_EQ(read(UartRegister::interruptIdent), InterruptIdent::receivedData);
    read(UartRegister::receiveBuffer);
    EXPECT_EQ(read(UartRegister::interruptIdent), InterruptIdent::transmitterEmpty)
        << "a read reporting received data cleared THRE";
}

TEST_F(Identification, TransmitterEmptyReturnsWhenTheByteMovesOn)
{
    program9600();
    write(UartRegister::interruptEnable, InterruptEnable::transmitterEmpty);
    write(UartRegister::transmitHolding, 'x');  // straight into the shift register: THR empty again at once
    EXPECT_EQ(peek(RegisterName::iir), InterruptIdent::transmitterEmpty);
    write(UartRegister::transmitHolding, 'y');  // waits in THR for 'x' to finish
    EXPECT_EQ(peek(RegisterName::iir), InterruptIdent::nonePending);
    machine.advance(1042);
    EXPECT_EQ(peek(RegisterName::iir), InterruptIdent::transmitterEmpty);
}

// ---- OUT2 gating -----------------------------------------------------------------------------------

TEST_F(UartTest, Out2GatesTheInterruptOntoTheIrqLine)
{
    write(UartRegister::interruptEnable, InterruptEnable::transmitterEmpty);
    ASSERT_EQ(peek(RegisterName::iir), InterruptIdent::transmitterEmpty);
    EXPECT_FALSE(machine.pic().lineHigh(4));
    write(UartRegister::modemControl, ModemControl::dtr | ModemControl::rts);
    EXPECT_FALSE(machine.pic().lineHigh(4)) << "IRQ without OUT2";
    write(UartRegister::modemControl, ModemControl::dtr | ModemControl::rts | ModemControl::out2);
    EXPECT_TRUE(machine.pic().lineHigh(4));
    write(UartRegister::modemControl, ModemControl::out2 | ModemControl::loopback);
    EXPECT_FALSE(machine.pic().lineHigh(4)) << "loopback forces the OUT2 pin inactive";
    write(UartRegister::modemControl, ModemControl::out2);
    read(UartRegister::interruptIdent);
    EXPECT_FALSE(machine.pic().lineHigh(4)) << "line stays up after the source cleared";
}

// ---- DLAB ------------------------------------------------------------------------------------------

TEST_F(UartTest, DivisorLatchSharesTheFirstTwoAddresses)
{
    write(UartRegister::interruptEnable, 0x05);
    write(UartRegister::lineControl, LineControl::divisorLatchAccess | 0x03);
    write(UartRegister::divisorLow, 0x60);
    write(UartRegister::divisorHigh, 0x01);
    EXPECT_EQ(read(UartRegister::divisorLow), 0x60);
    EXPECT_EQ(read(UartRegister::divisorHigh), 0x01);
    EXPECT_TRUE(machine.com(0).transmitted().empty());
    write(UartRegister::lineControl, 0x03);
    EXPECT_EQ(read(UartRegister::interruptEnable), 0x05) << "IER changed through the divisor latch";
    EXPECT_EQ(machine.com(0).divisor(), 0x0160);
    write(UartRegister::interruptEnable, 0xFF);
    EXPECT_EQ(read(UartRegister::interruptEnable), 0x0F) << "IER's upper bits read 0";
    write(UartRegister::transmitHolding, 'z');
    ASSERT_TRUE(machine.runUntil([&] { return !machine.com(0).transmitted().empty(); }, 1000000));
    EXPECT_EQ(machine.com(0).transmitted()[0].format.baud, 327u);  // 115200 / 352
}

// ---- timing and overrun ----------------------------------------------------------------------------

TEST_F(UartTest, TransmittedCharactersTakeOneCharacterTimeEach)
{
    struct Case {
        uint16_t divisor;
        uint8_t lcr;
        Microseconds characterTime;
    } cases[] = {
        {96, 0x03, 8334},   // 1200 8N1: 10 bits
        {12, 0x1F, 1250},   // 9600 8E2: 12 bits
        {1, 0x02, 79},      // 115200 7N1: 9 bits
        {384, 0x04, 25000}, // 300 5N1.5: 7.5 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.divisor);
        machine.com(0).clearTransmitted();
        write(UartRegister::lineControl, LineControl::divisorLatchAccess);
        write(UartRegister::divisorLow, static_cast<uint8_t>(c.divisor));
        write(UartRegister::divisorHigh, static_cast<uint8_t>(c.divisor >> 8));
        write(UartRegister::lineControl, c.lcr);
        Microseconds start = machine.now();
        write(UartRegister::transmitHolding, 'a');
        write(UartRegister::transmitHolding, 'b');
        ASSERT_TRUE(machine.runUntil([&] { return machine.com(0).transmitted().size() == 2; }, 100000));
        EXPECT_EQ(machine.com(0).transmitted()[0].at, start + c.characterTime);
        EXPECT_EQ(machine.com(0).transmitted()[1].at, start + 2 * c.characterTime);
        EXPECT_EQ(device.receivedText().substr(device.receivedText().size() - 2), "ab");
    }
}

TEST_F(UartTest, OverrunWhenTheNextByteArrivesBeforeTheLastIsRead)
{
    program9600();
    Microseconds start = machine.now();
    device.sendAt(start, "ab");
    machine.advanceTo(start + 1042);
    EXPECT_EQ(peek(RegisterName::lsr) & (LineStatus::dataReady | LineStatus::overrun), LineStatus::dataReady);
    machine.advanceTo(start + 2083);
    EXPECT_FALSE(peek(RegisterName::lsr) & LineStatus::overrun) << "overrun before the second byte was complete";
    machine.advanceTo(start + 2084);
    EXPECT_EQ(read(UartRegister::lineStatus) & (LineStatus::dataReady | LineStatus::overrun),
              LineStatus::dataReady | LineStatus::overrun);
    EXPECT_EQ(read(UartRegister::receiveBuffer), 'b') << "the newer byte overwrites RBR";
    EXPECT_FALSE(read(UartRegister::lineStatus) & LineStatus::overrun) << "LSR read did not clear overrun";
}

TEST_F(UartTest, ReadingInTimeAvoidsOverrun)
{
    program9600();
    Microseconds start = machine.now();
    device.sendAt(start, "ab");
    machine.advanceTo(start + 1042);
    EXPECT_EQ(read(UartRegister::receiveBuffer), 'a');
    machine.advanceTo(start + 2084);
    EXPECT_EQ(read(UartRegister::lineStatus) & (LineStatus::dataReady | LineStatus::overrun), LineStatus::dataReady);
    EXPECT_EQ(read(UartRegister::receiveBuffer), 'b');
}

TEST_F(UartTest, MismatchedSettingsAndBreakShowAsLineErrors)
{
    program9600();
    write(UartRegister::interruptEnable, InterruptEnable::lineStatus | InterruptEnable::receivedData);
    ScriptedDevice even(makeFormat(9600, 7, 'E', 1));
    machine.connect(0, even);
    write(UartRegister::lineControl, 0x0A);  // 7 data bits, odd parity
    even.sendAt(machine.now(), "A");
    machine.advance(2000);
    EXPECT_EQ(read(UartRegister::interruptIdent), InterruptIdent::lineStatus);
    EXPECT_EQ(read(UartRegister::lineStatus) & LineStatus::errors, LineStatus::parityError);
    EXPECT_EQ(read(UartRegister::receiveBuffer), 'A');

    even.breakAt(machine.now(), 5000);
    machine.advance(6000);
    EXPECT_EQ(read(UartRegister::lineStatus) & LineStatus::errors,
              LineStatus::breakInterrupt | LineStatus::framingError);
    EXPECT_EQ(read(UartRegister::receiveBuffer), 0);
    EXPECT_FALSE(read(UartRegister::lineStatus) & LineStatus::dataReady) << "a long break loads only one zero byte";
}

// ---- loopback --------------------------------------------------------------------------------------

TEST_F(UartTest, LoopbackMapsOutputsToInputsAndKeepsTheLineQuiet)
{
    program9600();
    device.setModemLineAt(machine.now(), ModemLine::dcd, true);  // ignored while in loopback
    machine.advance(1);
    struct Case {
        uint8_t mcr;
        uint8_t msrInputs;
    } cases[] = {
        {ModemControl::loopback, 0},
        {ModemControl::loopback | ModemControl::dtr, ModemStatus::dsr},
        {ModemControl::loopback | ModemControl::rts, ModemStatus::cts},
        {ModemControl::loopback | ModemControl::out1, ModemStatus::ri},
        {ModemControl::loopback | ModemControl::out2, ModemStatus::dcd},
        {ModemControl::loopback | ModemControl::writable,
         ModemStatus::cts | ModemStatus::dsr | ModemStatus::ri | ModemStatus::dcd},
    };
    for (const Case& c : cases) {
        write(UartRegister::modemControl, c.mcr);
        EXPECT_EQ(read(UartRegister::modemStatus) & 0xF0, c.msrInputs) << "MCR " << int(c.mcr);
    }
    EXPECT_FALSE(device.dtr());
    write(UartRegister::transmitHolding, 'L');
    machine.advance(1100);
    EXPECT_EQ(read(UartRegister::lineStatus) & LineStatus::dataReady, LineStatus::dataReady);
    EXPECT_EQ(read(UartRegister::receiveBuffer), 'L');
    EXPECT_TRUE(device.received().empty()) << "a looped-back byte reached the line";
    write(UartRegister::modemControl, ModemControl::dtr);
    EXPECT_TRUE(device.dtr());
    EXPECT_EQ(read(UartRegister::modemStatus) & ModemStatus::dcd, ModemStatus::dcd)
        << "the line's DCD is back after loopback";
}

TEST_F(UartTest, ModemDeltasFollowTheirInputs)
{
    write(UartRegister::modemControl, ModemControl::loopback);
    read(UartRegister::modemStatus);
    // RI and DSR on.
    write(UartRegister::modemControl, ModemControl::loopback | ModemControl::out1 | ModemControl::dtr);
    EXPECT_EQ(read(UartRegister::modemStatus) & ModemStatus::deltas, ModemStatus::deltaDsr)
        << "RI's leading edge is not reported";
    write(UartRegister::modemControl, ModemControl::loopback);  // RI and DSR off
    EXPECT_EQ(read(UartRegister::modemStatus) & ModemStatus::deltas, ModemStatus::deltaDsr | ModemStatus::trailingRi);
    EXPECT_EQ(read(UartRegister::modemStatus) & ModemStatus::deltas, 0) << "MSR read did not clear the deltas";
}

// ---- variants and FIFOs ----------------------------------------------------------------------------

TEST(UartVariants, ScratchAndFifoControlDependOnThePart)
{
    for (UartVariant variant : {UartVariant::i8250, UartVariant::i16450, UartVariant::i16550A}) {
        SCOPED_TRACE(variantName(variant));
        MachineConfig config;
        config.com1 = variant;
        Machine machine(config);
        machine.out(0x3FF, 0x5A);
        EXPECT_EQ(machine.in(0x3FF), variant == UartVariant::i8250 ? 0xFF : 0x5A);
        machine.out(0x3FA, FifoControl::enable);
        EXPECT_EQ(machine.in(0x3FA), variant == UartVariant::i16550A ? 0xC1 : 0x01);
        machine.out(0x3FA, 0x00);
        EXPECT_EQ(machine.in(0x3FA), 0x01);
    }
}

class Fifo : public UartTest {
protected:
    Fifo() : UartTest(UartVariant::i16550A) {}
};

TEST_F(Fifo, SixteenBytesFitTheSeventeenthOverruns)
{
    program9600();
    write(UartRegister::fifoControl, FifoControl::enable | 0xC0);  // trigger at 14
    write(UartRegister::interruptEnable, InterruptEnable::receivedData);
    receive("0123456789abcd");
    EXPECT_EQ(read(UartRegister::interruptIdent), InterruptIdent::fifosOn | InterruptIdent::receivedData);
    receive("efg");
    EXPECT_EQ(read(UartRegister::lineStatus) & (LineStatus::overrun | LineStatus::dataReady),
              LineStatus::overrun | LineStatus::dataReady);
    std::string got;
    while (read(UartRegister::lineStatus) & LineStatus::dataReady)
        got += static_cast<char>(read(UartRegister::receiveBuffer));
    EXPECT_EQ(got, "0123456789abcdef") << "the byte that overran must be the one lost";
}

TEST_F(Fifo, TimeoutReportsBytesBelowTheTriggerLevel)
{
    program9600();
    write(UartRegister::fifoControl, FifoControl::enable | 0xC0);
    write(UartRegister::interruptEnable, InterruptEnable::receivedData);
    receive("ab");
    EXPECT_EQ(peek(RegisterName::iir), InterruptIdent::fifosOn | InterruptIdent::nonePending);
    machine.advance(4 * 1042);
    EXPECT_EQ(peek(RegisterName::iir), InterruptIdent::fifosOn | InterruptIdent::characterTimeout);
    read(UartRegister::receiveBuffer);
    EXPECT_EQ(peek(RegisterName::iir), InterruptIdent::fifosOn | InterruptIdent::nonePending);
}

TEST_F(Fifo, WritingZeroTurnsTheFifosOffAndLeavesA16450)
{
    program9600();
    write(UartRegister::fifoControl, FifoControl::enable);
    receive("xy");
    write(UartRegister::fifoControl, 0x00);
    EXPECT_EQ(read(UartRegister::interruptIdent) & InterruptIdent::fifosOn, 0);
    EXPECT_FALSE(read(UartRegister::lineStatus) & LineStatus::dataReady) << "switching the FIFOs off empties them";
    receive("ab");
    EXPECT_EQ(read(UartRegister::lineStatus) & LineStatus::overrun, LineStatus::overrun)
        << "still buffering like a FIFO";
    EXPECT_EQ(read(UartRegister::receiveBuffer), 'b');
    write(UartRegister::transmitHolding, '1');
    write(UartRegister::transmitHolding, '2');
    EXPECT_THROW(write(UartRegister::transmitHolding, '3'), ModelFault) << "THR took a third byte";
}

}  // namespace
}  // namespace pcmodel
