// Faults a user meets on a real machine: a port with no UART behind it, error bits that a foreground read
// clears, a transmitter interrupt that never comes, and a close that must not throw away what is still
// being sent. FIFOs switched on behind the driver's back: fifos_behind_test.cpp.
#include <algorithm>
#include <memory>

#include <uart_8250.h>

#include "driver_fixture.h"

using namespace testing_support;

namespace {

class Hardening : public DriverTest {};

// A floating bus reads 0xFF: the open must fail as if storage could not be had, having written nothing and
// acquired nothing, so the terminal says the port cannot be established. Both ways a port can lack its
// UART: none fitted at COM1's address, and a base address where nothing is.
TEST_F(Hardening, APortWithNoUartIsNotOpenedAndNothingIsTouched)
{
    pcmodel::MachineConfig config;
    config.com1 = pcmodel::UartVariant::none;
    pcmodel::Machine unfitted(config);
    struct Case {
        const char* name;
        pcmodel::Machine& m;
        uint16_t base;
    };
    const Case cases[] = {{"no UART fitted", unfitted, 0}, {"nothing at the base address", machine, 0x280}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pcmodel::CurrentMachine use(c.m);
        pcmodel::MachineState before = c.m.snapshot();
        c.m.clearPortLog();
        {
            SerialPort port(0, 96, 3, 0, 0, 64, 0, 0, c.base);
            EXPECT_EQ(port.isOpen(), 0);
            EXPECT_EQ(c.m.liveFarBlocks(), 0u);
            EXPECT_EQ(com1Block.owner, nullptr);
            EXPECT_EQ(com1Block.watcher, nullptr);
        }
        for (const pcmodel::PortAccess& a : c.m.portLog())
            EXPECT_FALSE(a.isWrite) << "write of " << int(a.value) << " to port " << a.port;
        EXPECT_EQ(before, c.m.snapshot()) << pcmodel::describeDifferences(before, c.m.snapshot());
    }
}

// Error bits that a foreground LSR read clears (the polled send's wait, lineStatus()) are reported by
// lineStatusEvent all the same: the line-status interrupt they would have raised never comes.
TEST_F(Hardening, ErrorBitsReadByTheForegroundAreKeptForTheLineStatusEvent)
{
    struct Case {
        const char* name;
        void (*read)(SerialPort&);
    };
    const Case cases[] = {
        {"lineStatus", [](SerialPort& p) { p.lineStatus(); }},
        {"polled send", [](SerialPort& p) { p.putChar('x'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetDriverState();
        SerialPort port(0, 12, 3, 0, 0, 64, 0, 0, 0);
        // The error arrives while the service cannot run, so that the foreground's read comes first.
        machine.disableInterrupts();
        device1.sendByteAt(machine.now(), 'A', pcmodel::CharacterFault::badStop);
        machine.advance(2 * ms);
        c.read(port);
        machine.enableInterrupts();
        machine.advance(2 * ms);
        uint8_t status = 0;
        ASSERT_EQ(port.lineStatusEvent(status), 1);
        EXPECT_EQ(status & LineStatus::framingError, LineStatus::framingError);
    }
}

// OUT2 cleared by the application: no transmitter-empty interrupt reaches the controller, and the ring,
// once full, never moved again. The foreground now restarts it while it waits for room, and the close
// sends what is left, so every byte goes out, in order.
TEST_F(Hardening, ATransmitRingWhoseInterruptStopsStillSendsEverything)
{
    txInterrupts = 1;
    std::string block;
    for (int i = 0; i < 3 * 64; ++i)
        block += static_cast<char>('a' + i % 26);
    {
        SerialPort port(0, 12, 3, 0, 0, 64, 0, 0, 0);
        ASSERT_EQ(port.isOpen(), 1);
        port.setModemControl(ModemControl::out2, 0);
        port.write(block.data(), static_cast<uint16_t>(block.size()));
        EXPECT_GE(sentText(0).size(), block.size() - 64) << "the ring moved on while write() waited for room";
    }
    EXPECT_EQ(sentText(0), block);
}

// The same stalled ring with a Ctrl-Break pressed while putChar waits for room: the break is acted on
// there, and the program ends in order instead of waiting for ever.
TEST_F(Hardening, ABreakWhileWaitingOnAStalledRingEndsTheProgram)
{
    pcmodel::MachineState before = machine.snapshot();
    txInterrupts = 1;
    std::unique_ptr<SerialPort> port;
    pcmodel::ProgramResult result = machine.runAsProgram([&] {
        port.reset(new SerialPort(0, 12, 3, 0, 0, 16, 0, 0, 0));
        port->setModemControl(ModemControl::out2, 0);
        machine.at(machine.now() + 3 * ms, [&] { machine.pressCtrlBreak(); });
        for (int i = 0; i < 10000; ++i)
            port->putChar('z');
        ADD_FAILURE() << "the writes went on after the break";
        return 1;
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.end, pcmodel::ProgramEnd::exited);
    EXPECT_LT(sentText(0).size(), 100u);
    EXPECT_EQ(before, machine.snapshot()) << pcmodel::describeDifferences(before, machine.snapshot());
}

// Destroying the port right after write(): every byte arrives, in order, and the restores wait until the
// last one has left the shift register (a divisor put back earlier would garble it).
TEST_F(Hardening, TheCloseLetsEverythingWrittenGoOutFirst)
{
    for (int16_t interrupts : {0, 1}) {
        SCOPED_TRACE(interrupts ? "interrupt-driven" : "polled");
        resetDriverState();
        device1.clearReceived();
        txInterrupts = interrupts;
        std::string block;
        for (int i = 0; i < 200; ++i)
            block += static_cast<char>('A' + i % 26);
        {
            SerialPort port(0, 12, 3, 0, 0, 256, 0, 0, 0);
            port.write(block.data(), static_cast<uint16_t>(block.size()));
            machine.clearPortLog();
        }
        machine.advance(10 * ms);
        EXPECT_EQ(sentText(0), block);
        const std::vector<pcmodel::PortAccess>& log = machine.portLog();
        // The close's first write masks the IRQ; the restores follow it.
        auto restore = std::find_if(log.begin(), log.end(),
                                    [](const pcmodel::PortAccess& a) { return a.isWrite && a.port == 0x21; });
        ASSERT_NE(restore, log.end());
        EXPECT_GE(restore->at, machine.com(0).transmitted().back().at);
    }
}

}  // namespace
