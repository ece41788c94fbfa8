// What a resident driver needs of an open port: no break watcher, a transmit ring of its own size, and the
// line's format, flow control, a sending hold and the break state changed while the port stays open.
#include <string>

#include "driver_fixture.h"

using namespace testing_support;

namespace {

class ResidentPort : public DriverTest {
protected:
    const PortSettings ringed = {1, 0, FlowControl::none};
};

// Opened resident, a port leaves Ctrl-Break and Ctrl-C with the system and ends nothing on a break; a
// keyboard break meanwhile reaches the system's own handler.
TEST_F(ResidentPort, InstallsNoBreakWatcher)
{
    const pcmodel::FarAddress ctrlBreak = machine.vector(0x1B), ctrlC = machine.vector(0x23);
    residentDriver = 1;
    SerialPort port(0, divisorFor(9600), 3, 0, 0, 256, 0, 0, 0, ringed);
    ASSERT_EQ(port.isOpen(), 1);
    EXPECT_EQ(machine.vector(0x1B), ctrlBreak);
    EXPECT_EQ(machine.vector(0x23), ctrlC);
    machine.raiseInterrupt(0x1B);
    EXPECT_EQ(machine.defaultHandlerRuns(0x1B), 1u);
    port.writeString("still open");
    EXPECT_EQ(port.flush(1000), 1);
    EXPECT_EQ(device1.receivedText(), "still open");
    EXPECT_EQ(port.isOpen(), 1);
}

TEST_F(ResidentPort, TransmitRingTakesItsOwnSize)
{
    transmitRingSize = 100;
    SerialPort port(0, divisorFor(9600), 3, 0, 0, 256, 0, 0, 0, ringed);
    ASSERT_EQ(port.isOpen(), 1);
    EXPECT_EQ(com1Block.txSize, 100);
    EXPECT_EQ(com1Block.rxSize, 256);
    port.write(std::string(300, 'x').c_str(), 300);
    EXPECT_EQ(port.flush(2000), 1);
    EXPECT_EQ(device1.receivedText(), std::string(300, 'x'));
}

// The new rate and format reach the UART with the service masked out of the divisor latch, the settings
// report them, and the bytes already received stay.
TEST_F(ResidentPort, LineChangesWhileOpen)
{
    SerialPort port(0, divisorFor(9600), LineSettings::dataBits8, LineSettings::parityNone, LineSettings::stopBits1,
                    256, 0, 0, 0, ringed);
    receive(0, "kept");
    port.setLine(divisorFor(57600), LineSettings::dataBits7, LineSettings::parityEven, LineSettings::stopBits2);
    EXPECT_EQ(machine.com(0).divisor(), divisorFor(57600));
    EXPECT_EQ(machine.com(0).peek(pcmodel::RegisterName::lcr),
              LineSettings::dataBits7 | LineSettings::parityEven | LineSettings::stopBits2);
    EXPECT_EQ(port.divisor(), divisorFor(57600));
    EXPECT_EQ(port.parity(), LineSettings::parityEven);
    char text[5] = {};
    EXPECT_EQ(port.read(text, 4, 0), 4);
    EXPECT_STREQ(text, "kept");
    port.putChar('A');
    EXPECT_EQ(port.flush(1000), 1);
    const pcmodel::LineFormat sent = machine.com(0).transmitted().back().format;
    EXPECT_EQ(sent.baud, 57600u);
    EXPECT_EQ(sent.dataBits, 7);
    EXPECT_EQ(sent.parity, 'E');
}

// Held sending queues and keeps; RTS/CTS switched on while open then holds it for CTS; off again, it goes.
TEST_F(ResidentPort, HoldAndFlowControlChangeWhileOpen)
{
    SerialPort port(0, divisorFor(115200), 3, 0, 0, 256, 0, 0, 0, ringed);
    port.holdSending(1);
    port.writeString("held");
    machine.advance(20 * ms);
    EXPECT_EQ(device1.receivedText(), "");
    EXPECT_EQ(port.txPending(), 4);

    device1.setModemLineAt(machine.now(), pcmodel::ModemLine::cts, false);
    machine.advance(ms);
    port.setFlowControl(FlowControl::rtsCts);
    EXPECT_EQ(port.flowControlInForce(), FlowControl::rtsCts);
    port.holdSending(0);
    machine.advance(20 * ms);
    EXPECT_EQ(device1.receivedText(), "") << "CTS is low";

    port.setFlowControl(FlowControl::none);
    EXPECT_EQ(port.flush(1000), 1);
    EXPECT_EQ(device1.receivedText(), "held");
}

TEST_F(ResidentPort, BreakStaysOnUntilEnded)
{
    SerialPort port(0, divisorFor(9600), 3, 0, 0, 256, 0, 0, 0, ringed);
    port.setBreak(1);
    machine.advance(50 * ms);
    EXPECT_TRUE(device1.breakOn());
    port.setBreak(0);
    machine.advance(ms);
    EXPECT_FALSE(device1.breakOn());
    EXPECT_EQ(machine.com(0).peek(pcmodel::RegisterName::lcr), 3);
}

}  // namespace

namespace {

TEST_F(ResidentPort, PeekLeavesTheByteFirstInLine)
{
    SerialPort port(0, divisorFor(9600), 3, 0, 0, 4, 0, 0, 0, ringed);
    char c = 0;
    EXPECT_EQ(port.peekChar(c), 0);
    // A ring of 4 holds 3: the second pair wraps round its end.
    for (const char* pair : {"ab", "cd"}) {
        receive(0, pair);
        for (int look = 0; look < 2; ++look) {
            EXPECT_EQ(port.peekChar(c), 1);
            EXPECT_EQ(c, pair[0]);
        }
        EXPECT_EQ(port.getChar(c, 0), 1);
        EXPECT_EQ(c, pair[0]);
        EXPECT_EQ(port.peekChar(c), 1);
        EXPECT_EQ(c, pair[1]);
        EXPECT_EQ(port.getChar(c, 0), 1);
    }
    EXPECT_EQ(port.peekChar(c), 0);
}

}  // namespace
