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
    uint8_t peek(UartRegister reg) { return machine.com(0).peek(reg); }
    // 9600 baud 8N1: one character is 1042 us.
    void program9600()
    {
        write(lcrOffset, Lcr::divisorLatchAccess | 0x03);
        write(dllOffset, 12);
        write(dlmOffset, 0);
        write(lcrOffset, 0x03);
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
    write(ierOffset, Ier::receivedData | Ier::transmitterEmpty | Ier::lineStatus | Ier::modemStatus);
    receive("ab");
    device.setModemLineAt(machine.now(), ModemLine::cts, true);
    machine.advance(1);

    EXPECT_EQ(read(iirOffset), Iir::lineStatus);
    read(lsrOffset);
    EXPECT_EQ(read(iirOffset), Iir::receivedData);
    read(rbrOffset);
    EXPECT_EQ(read(iirOffset), Iir::transmitterEmpty);  // this read clears it
    EXPECT_EQ(read(iirOffset), Iir::modemStatus);
    read(msrOffset);
    EXPECT_EQ(read(iirOffset), Iir::nonePending);
}

TEST_F(Identification, OnlyEnabledSourcesAreReported)
{
    program9600();
    receive("a");
    EXPECT_EQ(read(iirOffset), Iir::nonePending);
    write(ierOffset, Ier::receivedData);
    EXPECT_EQ(read(iirOffset), Iir::receivedData);
    write(ierOffset, 0);
    EXPECT_EQ(read(iirOffset), Iir::nonePending);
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
        {"line status", Ier::lineStatus, [&] { t.receive("ab"); }, Iir::lineStatus,
         [&] { t.read(rbrOffset); t.read(msrOffset); t.read(iirOffset); }, [&] { t.read(lsrOffset); }},
        {"received data", Ier::receivedData, [&] { t.receive("a"); }, Iir::receivedData,
         [&] { t.read(lsrOffset); t.read(iirOffset); }, [&] { t.read(rbrOffset); }},
        {"transmitter empty, by IIR", Ier::transmitterEmpty, [] {}, Iir::transmitterEmpty,
         [&] { t.read(lsrOffset); }, [&] { t.read(iirOffset); }},
        {"transmitter empty, by THR", Ier::transmitterEmpty, [] {}, Iir::transmitterEmpty,
         [&] { t.read(lsrOffset); }, [&] { t.write(thrOffset, 'x'); t.write(thrOffset, 'y'); }},
        {"modem status", Ier::modemStatus,
         [&] { t.device.setModemLineAt(t.machine.now(), ModemLine::dsr, true); t.machine.advance(1); },
         Iir::modemStatus, [&] { t.read(lsrOffset); t.read(iirOffset); }, [&] { t.read(msrOffset); }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.source);
        program9600();
        c.cause();
        write(ierOffset, c.ier);
        ASSERT_EQ(peek(UartRegister::iir), c.id);
        c.notClearing();
        EXPECT_EQ(peek(UartRegister::iir), c.id) << "cleared by the wrong access";
        c.clearing();
        EXPECT_EQ(peek(UartRegister::iir), Iir::nonePending) << "not cleared";
        // Leave nothing behind for the next case.
        write(ierOffset, 0);
        machine.advance(10000);
        read(lsrOffset);
        read(msrOffset);
        while (read(lsrOffset) & Lsr::dataReady)
            read(rbrOffset);
    }
}

TEST_F(Identification, ReadingIirDoesNotClearTransmitterEmptyWhenAnotherSourceIsReported)
{
    program9600();
    receive("a");
    write(ierOffset, Ier::receivedData | Ier::transmitterEmpty);
    EXPECT_EQ(read(iirOffset), Iir::receivedData);
    read(rbrOffset);
    EXPECT_EQ(read(iirOffset), Iir::transmitterEmpty) << "a read reporting received data cleared THRE";
}

TEST_F(Identification, TransmitterEmptyReturnsWhenTheByteMovesOn)
{
    program9600();
    write(ierOffset, Ier::transmitterEmpty);
    write(thrOffset, 'x');  // straight into the shift register: THR empty again at once
    EXPECT_EQ(peek(UartRegister::iir), Iir::transmitterEmpty);
    write(thrOffset, 'y');  // waits in THR for 'x' to finish
    EXPECT_EQ(peek(UartRegister::iir), Iir::nonePending);
    machine.advance(1042);
    EXPECT_EQ(peek(UartRegister::iir), Iir::transmitterEmpty);
}

// ---- OUT2 gating -----------------------------------------------------------------------------------

TEST_F(UartTest, Out2GatesTheInterruptOntoTheIrqLine)
{
    write(ierOffset, Ier::transmitterEmpty);
    ASSERT_EQ(peek(UartRegister::iir), Iir::transmitterEmpty);
    EXPECT_FALSE(machine.pic().lineHigh(4));
    write(mcrOffset, Mcr::dtr | Mcr::rts);
    EXPECT_FALSE(machine.pic().lineHigh(4)) << "IRQ without OUT2";
    write(mcrOffset, Mcr::dtr | Mcr::rts | Mcr::out2);
    EXPECT_TRUE(machine.pic().lineHigh(4));
    write(mcrOffset, Mcr::out2 | Mcr::loopback);
    EXPECT_FALSE(machine.pic().lineHigh(4)) << "loopback forces the OUT2 pin inactive";
    write(mcrOffset, Mcr::out2);
    read(iirOffset);
    EXPECT_FALSE(machine.pic().lineHigh(4)) << "line stays up after the source cleared";
}

// ---- DLAB ------------------------------------------------------------------------------------------

TEST_F(UartTest, DivisorLatchSharesTheFirstTwoAddresses)
{
    write(ierOffset, 0x05);
    write(lcrOffset, Lcr::divisorLatchAccess | 0x03);
    write(dllOffset, 0x60);
    write(dlmOffset, 0x01);
    EXPECT_EQ(read(dllOffset), 0x60);
    EXPECT_EQ(read(dlmOffset), 0x01);
    EXPECT_TRUE(machine.com(0).transmitted().empty());
    write(lcrOffset, 0x03);
    EXPECT_EQ(read(ierOffset), 0x05) << "IER changed through the divisor latch";
    EXPECT_EQ(machine.com(0).divisor(), 0x0160);
    write(ierOffset, 0xFF);
    EXPECT_EQ(read(ierOffset), 0x0F) << "IER's upper bits read 0";
    write(thrOffset, 'z');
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
        write(lcrOffset, Lcr::divisorLatchAccess);
        write(dllOffset, static_cast<uint8_t>(c.divisor));
        write(dlmOffset, static_cast<uint8_t>(c.divisor >> 8));
        write(lcrOffset, c.lcr);
        Microseconds start = machine.now();
        write(thrOffset, 'a');
        write(thrOffset, 'b');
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
    EXPECT_EQ(peek(UartRegister::lsr) & (Lsr::dataReady | Lsr::overrunError), Lsr::dataReady);
    machine.advanceTo(start + 2083);
    EXPECT_FALSE(peek(UartRegister::lsr) & Lsr::overrunError) << "overrun before the second byte was complete";
    machine.advanceTo(start + 2084);
    EXPECT_EQ(read(lsrOffset) & (Lsr::dataReady | Lsr::overrunError), Lsr::dataReady | Lsr::overrunError);
    EXPECT_EQ(read(rbrOffset), 'b') << "the newer byte overwrites RBR";
    EXPECT_FALSE(read(lsrOffset) & Lsr::overrunError) << "LSR read did not clear overrun";
}

TEST_F(UartTest, ReadingInTimeAvoidsOverrun)
{
    program9600();
    Microseconds start = machine.now();
    device.sendAt(start, "ab");
    machine.advanceTo(start + 1042);
    EXPECT_EQ(read(rbrOffset), 'a');
    machine.advanceTo(start + 2084);
    EXPECT_EQ(read(lsrOffset) & (Lsr::dataReady | Lsr::overrunError), Lsr::dataReady);
    EXPECT_EQ(read(rbrOffset), 'b');
}

TEST_F(UartTest, MismatchedSettingsAndBreakShowAsLineErrors)
{
    program9600();
    write(ierOffset, Ier::lineStatus | Ier::receivedData);
    ScriptedDevice even(makeFormat(9600, 7, 'E', 1));
    machine.connect(0, even);
    write(lcrOffset, 0x0A);  // 7 data bits, odd parity
    even.sendAt(machine.now(), "A");
    machine.advance(2000);
    EXPECT_EQ(read(iirOffset), Iir::lineStatus);
    EXPECT_EQ(read(lsrOffset) & Lsr::errors, Lsr::parityError);
    EXPECT_EQ(read(rbrOffset), 'A');

    even.breakAt(machine.now(), 5000);
    machine.advance(6000);
    EXPECT_EQ(read(lsrOffset) & Lsr::errors, Lsr::breakInterrupt | Lsr::framingError);
    EXPECT_EQ(read(rbrOffset), 0);
    EXPECT_FALSE(read(lsrOffset) & Lsr::dataReady) << "a long break loads only one zero byte";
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
        {Mcr::loopback, 0},
        {Mcr::loopback | Mcr::dtr, Msr::dsr},
        {Mcr::loopback | Mcr::rts, Msr::cts},
        {Mcr::loopback | Mcr::out1, Msr::ri},
        {Mcr::loopback | Mcr::out2, Msr::dcd},
        {Mcr::loopback | Mcr::writable, Msr::cts | Msr::dsr | Msr::ri | Msr::dcd},
    };
    for (const Case& c : cases) {
        write(mcrOffset, c.mcr);
        EXPECT_EQ(read(msrOffset) & 0xF0, c.msrInputs) << "MCR " << int(c.mcr);
    }
    EXPECT_FALSE(device.dtr());
    write(thrOffset, 'L');
    machine.advance(1100);
    EXPECT_EQ(read(lsrOffset) & Lsr::dataReady, Lsr::dataReady);
    EXPECT_EQ(read(rbrOffset), 'L');
    EXPECT_TRUE(device.received().empty()) << "a looped-back byte reached the line";
    write(mcrOffset, Mcr::dtr);
    EXPECT_TRUE(device.dtr());
    EXPECT_EQ(read(msrOffset) & Msr::dcd, Msr::dcd) << "the line's DCD is back after loopback";
}

TEST_F(UartTest, ModemDeltasFollowTheirInputs)
{
    write(mcrOffset, Mcr::loopback);
    read(msrOffset);
    write(mcrOffset, Mcr::loopback | Mcr::out1 | Mcr::dtr);  // RI and DSR on
    EXPECT_EQ(read(msrOffset) & Msr::deltas, Msr::deltaDsr) << "RI's leading edge is not reported";
    write(mcrOffset, Mcr::loopback);  // RI and DSR off
    EXPECT_EQ(read(msrOffset) & Msr::deltas, Msr::deltaDsr | Msr::trailingEdgeRi);
    EXPECT_EQ(read(msrOffset) & Msr::deltas, 0) << "MSR read did not clear the deltas";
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
        machine.out(0x3FA, Fcr::enable);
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
    write(fcrOffset, Fcr::enable | 0xC0);  // trigger at 14
    write(ierOffset, Ier::receivedData);
    receive("0123456789abcd");
    EXPECT_EQ(read(iirOffset), Iir::fifosEnabled | Iir::receivedData);
    receive("efg");
    EXPECT_EQ(read(lsrOffset) & (Lsr::overrunError | Lsr::dataReady), Lsr::overrunError | Lsr::dataReady);
    std::string got;
    while (read(lsrOffset) & Lsr::dataReady)
        got += static_cast<char>(read(rbrOffset));
    EXPECT_EQ(got, "0123456789abcdef") << "the byte that overran must be the one lost";
}

TEST_F(Fifo, TimeoutReportsBytesBelowTheTriggerLevel)
{
    program9600();
    write(fcrOffset, Fcr::enable | 0xC0);
    write(ierOffset, Ier::receivedData);
    receive("ab");
    EXPECT_EQ(peek(UartRegister::iir), Iir::fifosEnabled | Iir::nonePending);
    machine.advance(4 * 1042);
    EXPECT_EQ(peek(UartRegister::iir), Iir::fifosEnabled | Iir::characterTimeout);
    read(rbrOffset);
    EXPECT_EQ(peek(UartRegister::iir), Iir::fifosEnabled | Iir::nonePending);
}

TEST_F(Fifo, WritingZeroTurnsTheFifosOffAndLeavesA16450)
{
    program9600();
    write(fcrOffset, Fcr::enable);
    receive("xy");
    write(fcrOffset, 0x00);
    EXPECT_EQ(read(iirOffset) & Iir::fifosEnabled, 0);
    EXPECT_FALSE(read(lsrOffset) & Lsr::dataReady) << "switching the FIFOs off empties them";
    receive("ab");
    EXPECT_EQ(read(lsrOffset) & Lsr::overrunError, Lsr::overrunError) << "still buffering like a FIFO";
    EXPECT_EQ(read(rbrOffset), 'b');
    write(thrOffset, '1');
    write(thrOffset, '2');
    EXPECT_THROW(write(thrOffset, '3'), ModelFault) << "THR took a third byte";
}

}  // namespace
}  // namespace pcmodel
