// The second 8259 and the ISA lines: IRQ 8 to 15 through the cascade on IRQ 2, IRQ 2 redirected to 9,
// the end-of-interrupt both controllers need, and two UARTs on one edge-triggered line.
#include <gtest/gtest.h>

#include <string>

#include <platform.h>

#include "pcmodel/machine.h"
#include "pcmodel/scripted_device.h"
#include "pcmodel/uart_registers.h"

using namespace pcmodel;
using namespace pcmodel::uart;

namespace {

const uint16_t bases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
std::string received;
bool bothEois = true;
bool serveEveryUart = true;
uint8_t servedSecondIsr = 0;

// Takes every byte from a UART until it has nothing pending.
void drain(uint16_t base)
{
    while (!(platform::inByte(base + UartRegister::interruptIdent) & InterruptIdent::nonePending))
        received += static_cast<char>(platform::inByte(base + UartRegister::receiveBuffer));
}

void endOfInterrupt(bool second)
{
    if (second)
        platform::outByte(Pic::secondCommandPort, Pic::nonSpecificEoi);
    platform::outByte(Pic::commandPort, Pic::nonSpecificEoi);
}

extern "C" void serveCom1OnSecond()
{
    servedSecondIsr = Machine::current().secondPic().isr();
    drain(bases[0]);
    endOfInterrupt(bothEois);
}

// COM1 and COM3 on one line: every UART on it until none has anything pending, or only the first.
extern "C" void serveSharedLine()
{
    bool any;
    do {
        any = false;
        for (int p : {0, 2}) {
            if (!(platform::inByte(bases[p] + UartRegister::interruptIdent) & InterruptIdent::nonePending)) {
                any = true;
                drain(bases[p]);
            }
            if (!serveEveryUart)
                break;
        }
    } while (any && serveEveryUart);
    endOfInterrupt(false);
}

}  // namespace

PLATFORM_INTERRUPT_ENTRY(com1OnSecondEntry, serveCom1OnSecond)
PLATFORM_INTERRUPT_ENTRY(sharedLineEntry, serveSharedLine)

namespace {

// The port at 9600 8N1 with the received-data interrupt on and OUT2 set.
void programUart(uint16_t base)
{
    platform::outByte(base + UartRegister::lineControl, LineControl::divisorLatchAccess | 0x03);
    platform::outByte(base + UartRegister::divisorLow, 12);
    platform::outByte(base + UartRegister::divisorHigh, 0);
    platform::outByte(base + UartRegister::lineControl, 0x03);
    platform::outByte(base + UartRegister::modemControl, ModemControl::out2);
    platform::outByte(base + UartRegister::interruptEnable, InterruptEnable::receivedData);
}

class SecondController : public ::testing::Test {
protected:
    SecondController()
    {
        received.clear();
        bothEois = true;
        serveEveryUart = true;
        servedSecondIsr = 0;
    }
};

// A card on IRQ 10 interrupts through INT 72h with the second's level and the cascade in service, and
// only while its bit on the second and the cascade on the first are both unmasked. Without the end of
// interrupt to the second, its level stays in service and the port is heard once only.
TEST_F(SecondController, Irq10ArrivesAtInt72hThroughTheCascade)
{
    struct Case {
        const char* name;
        uint8_t firstImr, secondImr;
        bool eoiToBoth;
        std::string expected;
    };
    const Case cases[] = {
        {"both open", 0xB8, 0xB9, true, "abc"},
        {"cascade masked", 0xBC, 0xB9, true, ""},
        {"IRQ 10 masked", 0xB8, 0xBD, true, ""},
        {"no end of interrupt to the second", 0xB8, 0xB9, false, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MachineConfig config;
        config.irq[0] = 10;
        Machine m(config);
        CurrentMachine use(m);
        ScriptedDevice peer;
        m.connect(0, peer);
        received.clear();
        bothEois = c.eoiToBoth;
        platform::setVector(0x72, platform::entryAddress(com1OnSecondEntry));
        programUart(bases[0]);
        platform::outByte(Pic::dataPort, c.firstImr);
        platform::outByte(Pic::secondDataPort, c.secondImr);
        peer.sendAt(m.now(), "a");
        m.advance(2000);
        peer.sendAt(m.now(), "bc");
        m.advance(5000);
        EXPECT_EQ(received, c.expected);
        if (!c.expected.empty()) {
            EXPECT_EQ(servedSecondIsr, 0x04);
        }
        EXPECT_EQ(m.defaultHandlerRuns(0x0C) + m.defaultHandlerRuns(0x0A), 0u);
    }
}

// The AT bus's IRQ 2 pin is the second controller's input 1: a card set to IRQ 2 raises INT 71h.
TEST_F(SecondController, Irq2IsServedAsIrq9)
{
    MachineConfig config;
    config.irq[0] = 2;
    Machine m(config);
    CurrentMachine use(m);
    ScriptedDevice peer;
    m.connect(0, peer);
    platform::setVector(0x71, platform::entryAddress(com1OnSecondEntry));
    programUart(bases[0]);
    platform::outByte(Pic::secondDataPort, 0xBD & ~0x02);
    peer.sendAt(m.now(), "xy");
    m.advance(5000);
    EXPECT_EQ(received, "xy");
    EXPECT_EQ(servedSecondIsr, 0x02);
    EXPECT_EQ(m.defaultHandlerRuns(0x0A), 0u);
}

// COM1 and COM3 on IRQ 4: the line stands high while either UART asserts, so COM3's byte arriving while
// COM1's is pending makes no edge. A service that leaves after COM1 loses COM3 for good; one that serves
// every UART on the line until none has anything keeps both.
TEST_F(SecondController, TwoUartsShareOneEdgeTriggeredLine)
{
    for (bool everyUart : {false, true}) {
        SCOPED_TRACE(everyUart ? "serves every UART" : "serves the first only");
        Machine m;
        CurrentMachine use(m);
        ScriptedDevice peers[2];
        m.connect(0, peers[0]);
        m.connect(2, peers[1]);
        received.clear();
        serveEveryUart = everyUart;
        platform::setVector(0x0C, platform::entryAddress(sharedLineEntry));
        programUart(bases[0]);
        programUart(bases[2]);
        platform::disableInterrupts();
        platform::outByte(Pic::dataPort, m.pic().imr() & 0xEF);
        peers[0].sendAt(m.now(), "1");
        m.advance(1100);
        peers[1].sendAt(m.now(), "3");
        m.advance(1100);
        EXPECT_TRUE(m.com(0).irqLineHigh());
        EXPECT_TRUE(m.com(2).irqLineHigh());
        platform::enableInterrupts();
        peers[0].sendAt(m.now(), "a");
        m.advance(1100);
        peers[1].sendAt(m.now(), "b");
        m.advance(1100);
        EXPECT_EQ(received, everyUart ? "13ab" : "1") << "the line stays high: no edge after the first";
    }
}

}  // namespace
