// Line and modem control: fresh status reads, modem-control read-modify-write, the break signal, and
// the settings reported for the port.
#include <uart_8250.h>

#include "driver_fixture.h"

using namespace testing_support;

namespace {

class LineControlTest : public DriverTest {};

// DCD is never raised, so asking for DSR and DCD together must yield DSR alone; the mask also
// drops the DSR delta bit. Without an argument lineStatus() returns the whole register, and no
// byte was sent, so dataReady is clear.
TEST_F(LineControlTest, StatusReadsAreFreshAndMasked)
{
    SerialPort port(0, 12, 3, 0, 0, 64, 0, 0, 0);
    device1.setModemLineAt(machine.now(), pcmodel::ModemLine::dsr, true);
    machine.advance(1 * ms);
    EXPECT_EQ(port.modemStatus(ModemStatus::dsr | ModemStatus::dcd), ModemStatus::dsr);
    EXPECT_EQ(port.lineStatus(LineStatus::holdingEmpty), LineStatus::holdingEmpty);
    EXPECT_EQ(port.lineStatus() & LineStatus::dataReady, 0);
}

TEST_F(LineControlTest, SetModemControlChangesOnlyTheBitsGiven)
{
    SerialPort port(0, 12, 3, 0, 0, 64, 0, 0, 0);
    EXPECT_EQ(port.setModemControl(ModemControl::dtr, 0), 0);
    // The open leaves MCR at 0x0B (DTR, RTS, OUT2), so clearing DTR gives 0x0A. OUT2 has to
    // survive, since it gates the UART's interrupt to the controller.
    EXPECT_EQ(machine.com(0).peek(pcmodel::RegisterName::mcr), ModemControl::rts | ModemControl::out2);
    machine.advance(1 * ms);
    EXPECT_FALSE(device1.dtr());
    EXPECT_TRUE(device1.rts());
    EXPECT_EQ(port.setModemControl(ModemControl::dtr | ModemControl::out1, 1), 1);
    // 0x0A with DTR (0x01) and OUT1 (0x04) added.
    EXPECT_EQ(machine.com(0).peek(pcmodel::RegisterName::mcr), 0x0F);
}

class SendBreak : public LineControlTest, public ::testing::WithParamInterface<uint16_t> {};

// The break value clears DLAB and sets the break bit; after the wait the exact previous value returns.
TEST_P(SendBreak, HoldsTheLineAndRestoresLcr)
{
    uint16_t milliseconds = GetParam();
    SerialPort port(0, divisorFor(9600), LineSettings::dataBits7, LineSettings::parityEven, LineSettings::stopBits2, 64,
                    0, 0, 0);
    // The open writes LCR twice itself, so the log is emptied to leave just the writes of
    // sendBreak.
    machine.clearPortLog();
    port.sendBreak(milliseconds);
    std::vector<pcmodel::PortAccess> writes;
    for (const pcmodel::PortAccess& a : machine.portAccesses(0x3FB, 0x3FB))
        if (a.isWrite)
            writes.push_back(a);
    ASSERT_EQ(writes.size(), 2u);
    // 7 data bits, even parity and 2 stop bits make 0x1E.
    EXPECT_EQ(writes[0].value, 0x1E | LineControl::breakControl);
    EXPECT_EQ(writes[1].value, 0x1E);
    EXPECT_GE(writes[1].at - writes[0].at, milliseconds * ms);
    EXPECT_LT(writes[1].at - writes[0].at, milliseconds * ms + 1 * ms);
    // A receiver reports a break once the line stays low for longer than a whole character, here
    // 11 bits or about 1.15 ms at 9600 baud. The 0 ms case is checked for its two writes and their
    // timing alone.
    if (milliseconds > 20) {
        EXPECT_EQ(device1.breaksSeen(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Durations, SendBreak, ::testing::Values(0, 250));

TEST_F(LineControlTest, AccessorsAnswerForThePortNotTheObject)
{
    SerialPort opener(0, divisorFor(1200), LineSettings::dataBits8, LineSettings::parityNone, LineSettings::stopBits1,
                      64, 1, 0, 0);
    // Every setting differs from the opener's, so an answer taken from this object's own arguments
    // would show. Declared second, it is destroyed first, while the port is still open.
    SerialPort sharer(0, divisorFor(2400), LineSettings::dataBits7, LineSettings::parityEven, LineSettings::stopBits2,
                      64, 0, 0, 0);
    EXPECT_EQ(sharer.divisor(), divisorFor(1200));
    EXPECT_EQ(sharer.dataBits(), LineSettings::dataBits8);
    EXPECT_EQ(sharer.parity(), LineSettings::parityNone);
    EXPECT_EQ(sharer.stopBits(), LineSettings::stopBits1);
    EXPECT_EQ(sharer.portIndex(), 0);
    EXPECT_EQ(sharer.ignoresBreak(), 1);
    EXPECT_EQ(sharer.ownsPort(), 0);
    EXPECT_EQ(opener.ownsPort(), 1);
}

}  // namespace
