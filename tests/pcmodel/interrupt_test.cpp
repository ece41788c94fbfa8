// The 8259 and the CPU: edge-triggered requests, fixed priority and nesting, end-of-interrupt, and the
// interrupt entries bound through the platform seam.
#include <gtest/gtest.h>

#include <string>

#include <platform.h>

#include "pcmodel/fault.h"
#include "pcmodel/machine.h"
#include "pcmodel/scripted_device.h"
#include "pcmodel/uart_registers.h"

using namespace pcmodel;
using namespace pcmodel::uart;

namespace {

const uint16_t com1 = 0x3F8;
const uint16_t com2 = 0x2F8;

std::string events;    // what the handlers did, in order
std::string received;  // bytes the handlers read
int serviceCalls = 0;

void endOfInterrupt() { platform::outByte(Pic::commandPort, Pic::nonSpecificEoi); }

// Serves one condition and sends end-of-interrupt: wrong on an edge-triggered controller.
extern "C" void serveOnce()
{
    ++serviceCalls;
    uint8_t id = platform::inByte(com1 + UartRegister::interruptIdent);
    if (id == InterruptIdent::receivedData)
        received += static_cast<char>(platform::inByte(com1 + UartRegister::receiveBuffer));
    else if (id == InterruptIdent::modemStatus)
        platform::inByte(com1 + UartRegister::modemStatus);
    endOfInterrupt();
}

// Serves until nothing is pending, then sends end-of-interrupt.
extern "C" void serveAll()
{
    ++serviceCalls;
    for (;;) {
        uint8_t id = platform::inByte(com1 + UartRegister::interruptIdent);
        if (id & InterruptIdent::nonePending)
            break;
        if (id == InterruptIdent::receivedData)
            received += static_cast<char>(platform::inByte(com1 + UartRegister::receiveBuffer));
        else if (id == InterruptIdent::modemStatus)
            platform::inByte(com1 + UartRegister::modemStatus);
    }
    endOfInterrupt();
}

// COM1 (IRQ 4) and COM2 (IRQ 3) handlers for the nesting tests: the IRQ 4 handler makes COM2 raise its
// interrupt and opens a window with interrupts enabled.
extern "C" void irq4Service()
{
    events += "4{";
    platform::inByte(com1 + UartRegister::interruptIdent);
    platform::outByte(com2 + UartRegister::interruptEnable, InterruptEnable::transmitterEmpty);
    platform::enableInterrupts();
    platform::inByte(Pic::dataPort);
    platform::disableInterrupts();
    endOfInterrupt();
    events += "}";
}

extern "C" void irq3Service()
{
    events += "3{";
    platform::inByte(com2 + UartRegister::interruptIdent);
    platform::outByte(com1 + UartRegister::interruptEnable, InterruptEnable::transmitterEmpty);
    platform::enableInterrupts();
    platform::inByte(Pic::dataPort);
    platform::disableInterrupts();
    endOfInterrupt();
    events += "}";
}

// The settling delay drivers put after a UART access: four reads of the mask register.
void settle()
{
    for (int i = 0; i < 4; ++i)
        platform::inByte(Pic::dataPort);
}

uint8_t settledIn(uint16_t port)
{
    uint8_t value = platform::inByte(port);
    settle();
    return value;
}

// A heavy but sound service of a 16550A with its FIFOs on: every byte of the receive FIFO taken under a
// line-status read, the transmit FIFO filled, each access settled.
extern "C" void serveFifos()
{
    ++serviceCalls;
    for (;;) {
        uint8_t id = settledIn(com1 + UartRegister::interruptIdent) & 0x0F;
        if (id & InterruptIdent::nonePending)
            break;
        if (id == InterruptIdent::transmitterEmpty) {
            for (int i = 0; i < 16; ++i) {
                platform::outByte(com1 + UartRegister::transmitHolding, static_cast<uint8_t>('A' + i));
                settle();
            }
            continue;
        }
        while (settledIn(com1 + UartRegister::lineStatus) & LineStatus::dataReady)
            received += static_cast<char>(settledIn(com1 + UartRegister::receiveBuffer));
    }
    endOfInterrupt();
}

// A service that knows IIR only with the FIFO bits clear: with the FIFOs on, received data reads 0xC4,
// which it takes for a modem-status change, and it never reads the byte that keeps the condition up.
extern "C" void serveWithoutFifoBits()
{
    for (;;) {
        uint8_t id = settledIn(com1 + UartRegister::interruptIdent);
        if (id & InterruptIdent::nonePending)
            break;
        if (id == InterruptIdent::receivedData)
            received += static_cast<char>(settledIn(com1 + UartRegister::receiveBuffer));
        else
            settledIn(com1 + UartRegister::modemStatus);
    }
    endOfInterrupt();
}

}  // namespace

PLATFORM_INTERRUPT_ENTRY(serveFifosEntry, serveFifos)
PLATFORM_INTERRUPT_ENTRY(serveWithoutFifoBitsEntry, serveWithoutFifoBits)
PLATFORM_INTERRUPT_ENTRY(serveOnceEntry, serveOnce)
PLATFORM_INTERRUPT_ENTRY(serveAllEntry, serveAll)
PLATFORM_INTERRUPT_ENTRY(irq4Entry, irq4Service)
PLATFORM_INTERRUPT_ENTRY(irq3Entry, irq3Service)

namespace {

class Interrupts : public ::testing::Test {
protected:
    Interrupts() : use(machine)
    {
        events.clear();
        received.clear();
        serviceCalls = 0;
        machine.connect(0, device);
    }
    // COM1 at 9600 8N1 with `ier`, OUT2 on, IRQ 4 unmasked and its vector at `entry`.
    void openCom1(platform::InterruptEntry entry, uint8_t ier)
    {
        platform::setVector(0x0C, platform::entryAddress(entry));
        platform::outByte(com1 + UartRegister::lineControl, LineControl::divisorLatchAccess | 0x03);
        platform::outByte(com1 + UartRegister::divisorLow, 12);
        platform::outByte(com1 + UartRegister::divisorHigh, 0);
        platform::outByte(com1 + UartRegister::lineControl, 0x03);
        platform::outByte(com1 + UartRegister::modemControl,
                          ModemControl::dtr | ModemControl::rts | ModemControl::out2);
        platform::outByte(com1 + UartRegister::interruptEnable, ier);
        platform::outByte(Pic::dataPort, machine.pic().imr() & 0xEF);
    }

    Machine machine;
    CurrentMachine use;
    ScriptedDevice device;
};

// A byte and a modem-status change are pending when the service runs. Serving only one of them before
// end-of-interrupt leaves the IRQ line high: no new edge, so the port never interrupts again.
TEST_F(Interrupts, AConditionLeftPendingBeforeEoiSilencesThePort)
{
    struct Case {
        platform::InterruptEntry entry;
        bool keepsWorking;
    } cases[] = {{serveOnceEntry, false}, {serveAllEntry, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keepsWorking ? "serves all" : "serves one");
        Machine fresh;
        CurrentMachine current(fresh);
        ScriptedDevice peer;
        fresh.connect(0, peer);
        serviceCalls = 0;
        received.clear();
        openCom1(c.entry, InterruptEnable::receivedData | InterruptEnable::modemStatus);
        platform::disableInterrupts();
        peer.sendAt(fresh.now(), "a");
        peer.setModemLineAt(fresh.now(), ModemLine::cts, true);
        fresh.advance(1100);
        platform::enableInterrupts();
        EXPECT_EQ(serviceCalls, 1);

        peer.sendAt(fresh.now(), "bcd");
        fresh.advance(10000);
        if (c.keepsWorking) {
            EXPECT_EQ(received, "abcd");
            EXPECT_EQ(serviceCalls, 4);
        } else {
            EXPECT_EQ(received, "a") << "the byte is served first and the modem status is left pending";
            EXPECT_EQ(serviceCalls, 1) << "a level-triggered controller would have interrupted again";
            EXPECT_TRUE(fresh.pic().lineHigh(4));
        }
    }
}

TEST_F(Interrupts, ARequestIsNotTakenWhileInterruptsAreDisabledOrTheIrqMasked)
{
    openCom1(serveAllEntry, InterruptEnable::receivedData);
    platform::outByte(Pic::dataPort, 0xFF);
    device.sendAt(machine.now(), "x");
    machine.advance(2000);
    EXPECT_EQ(serviceCalls, 0);
    EXPECT_EQ(machine.pic().irr() & 0x10, 0x10) << "the edge is latched while masked";
    platform::disableInterrupts();
    platform::outByte(Pic::dataPort, 0xEF);
    EXPECT_EQ(serviceCalls, 0) << "taken with interrupts disabled";
    platform::enableInterrupts();
    EXPECT_EQ(serviceCalls, 1);
    EXPECT_EQ(received, "x");
    EXPECT_EQ(machine.pic().isr(), 0);
    EXPECT_EQ(machine.pic().eoiCount(), 1u);
}

TEST_F(Interrupts, AHigherPriorityIrqNestsALowerOneWaits)
{
    platform::setVector(0x0C, platform::entryAddress(irq4Entry));
    platform::setVector(0x0B, platform::entryAddress(irq3Entry));
    platform::outByte(com1 + UartRegister::modemControl, ModemControl::out2);
    platform::outByte(com2 + UartRegister::modemControl, ModemControl::out2);
    platform::outByte(Pic::dataPort, 0xE7);

    // IRQ 4 first: IRQ 3 comes in while it has interrupts enabled.
    platform::outByte(com1 + UartRegister::interruptEnable, InterruptEnable::transmitterEmpty);
    EXPECT_EQ(events, "4{3{}}");

    // IRQ 3 first: IRQ 4, raised inside, waits for IRQ 3's end-of-interrupt.
    events.clear();
    platform::outByte(com1 + UartRegister::interruptEnable, 0);
    platform::outByte(com2 + UartRegister::interruptEnable, 0);
    platform::outByte(com2 + UartRegister::interruptEnable, InterruptEnable::transmitterEmpty);
    EXPECT_EQ(events, "3{}4{}");
}

// DOSBox's default IRQ 3 and 4 handlers are a bare IRET: a stray interrupt leaves its level in service,
// and the controller passes no further request of it (nor of any lower level) until end-of-interrupt.
TEST_F(Interrupts, AStrayInterruptToTheDefaultHandlerWedgesItsLevel)
{
    platform::outByte(com1 + UartRegister::modemControl, ModemControl::out2);
    platform::outByte(Pic::dataPort, 0xEF);
    platform::outByte(com1 + UartRegister::interruptEnable, InterruptEnable::transmitterEmpty);
    EXPECT_EQ(machine.defaultHandlerRuns(0x0C), 1u);
    EXPECT_EQ(machine.pic().isr(), 0x10) << "no end-of-interrupt";

    platform::setVector(0x0C, platform::entryAddress(serveAllEntry));
    device.sendAt(machine.now(), "x");
    machine.advance(2000);
    EXPECT_EQ(serviceCalls, 0) << "IRQ 4 taken while its level is still in service";
    platform::setVector(0x0B, platform::entryAddress(irq3Entry));
    platform::outByte(com2 + UartRegister::modemControl, ModemControl::out2);
    platform::outByte(Pic::dataPort, 0xE7);
    platform::outByte(com2 + UartRegister::interruptEnable, InterruptEnable::transmitterEmpty);
    EXPECT_EQ(events, "3{}") << "a higher level still gets through";
}

// An interrupt that never returns would hang the test; the model cuts it off by its port accesses, and
// leaves a sound service that moves two full FIFOs in one interrupt alone.
TEST_F(Interrupts, AServiceThatNeverClearsItsConditionIsAFault)
{
    MachineConfig config;
    config.com1 = UartVariant::i16550A;
    struct Case {
        const char* name;
        platform::InterruptEntry entry;
        bool sound;
    } cases[] = {{"drains and fills the FIFOs", serveFifosEntry, true},
                 {"reads 0xC4 as modem status", serveWithoutFifoBitsEntry, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine fresh(config);
        CurrentMachine current(fresh);
        ScriptedDevice peer;
        fresh.connect(0, peer);
        serviceCalls = 0;
        received.clear();
        platform::disableInterrupts();
        platform::outByte(com1 + UartRegister::fifoControl, FifoControl::enable | FifoControl::triggerMask);
        openCom1(c.entry, InterruptEnable::receivedData | InterruptEnable::transmitterEmpty);
        peer.sendAt(fresh.now(), "0123456789abcdef");
        ASSERT_TRUE(fresh.runUntil([&] { return fresh.com(0).state().receiveCount == 16; }, 100000));
        fresh.clearPortLog();
        if (c.sound) {
            platform::enableInterrupts();
            EXPECT_EQ(received, "0123456789abcdef");
            EXPECT_EQ(serviceCalls, 1);
            EXPECT_EQ(fresh.com(0).state().transmitCount, 15) << "one byte in the shift register";
            EXPECT_LT(fresh.portLog().size(), Machine::handlerAccessLimit / 4) << "the bound leaves a margin";
        } else {
            try {
                platform::enableInterrupts();
                ADD_FAILURE() << "the service ran on unchecked";
            } catch (const ModelFault& fault) {
                EXPECT_NE(std::string(fault.what()).find("INT 0Ch made 2001 port accesses"), std::string::npos)
                    << fault.what();
                EXPECT_NE(std::string(fault.what()).find("in 3FA=C4"), std::string::npos) << fault.what();
            }
            EXPECT_LT(fresh.now(), 100000);
        }
    }
}

TEST_F(Interrupts, ImpossibleStatesFailLoudly)
{
    EXPECT_THROW(endOfInterrupt(), ModelFault) << "end-of-interrupt with nothing in service";
    machine.advance(10);
    EXPECT_THROW(machine.advanceTo(5), ModelFault) << "time running backwards";
    EXPECT_THROW(machine.pic().acknowledge(2), ModelFault) << "acknowledge without a request";

    // A vector pointing at storage that holds no code (a hook left behind in freed memory).
    platform::FarAddress freed = platform::allocateFar(16);
    platform::releaseFar(freed);
    platform::setVector(0x0C, freed);
    platform::outByte(com1 + UartRegister::modemControl, ModemControl::out2);
    platform::outByte(com1 + UartRegister::interruptEnable, InterruptEnable::transmitterEmpty);
    EXPECT_THROW(platform::outByte(Pic::dataPort, 0xEF), ModelFault);
}

}  // namespace
