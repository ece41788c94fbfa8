// Four ports at once: COM1 to COM4 in their slots, their bases from the BIOS's table, every port's bytes
// in its own ring.
#include "driver_fixture.h"

using namespace testing_support;

namespace {

class FourPorts : public DriverTest {};

void listInBios(pcmodel::Machine& m, int port, uint16_t base)
{
    m.memory()[0x400 + 2 * port] = static_cast<uint8_t>(base & 0xFF);
    m.memory()[0x400 + 2 * port + 1] = static_cast<uint8_t>(base >> 8);
}

// A base of 0 takes what the BIOS lists for the port, and the fixed address only where it lists nothing:
// a machine whose BIOS names 0x2F8 as COM1 (it found no UART at 0x3F8) has its COM1 there.
TEST_F(FourPorts, TheDefaultBaseIsTheOneTheBiosLists)
{
    struct Case {
        const char* name;
        int16_t port;
        uint16_t listed;
        uint16_t expected;
    };
    const Case cases[] = {
        {"COM1 as listed", 0, 0x3F8, 0x3F8},          {"COM1 listed elsewhere", 0, 0x2F8, 0x2F8},
        {"COM3 not listed", 2, 0x0000, 0x3E8},        {"COM4 not listed", 3, 0x0000, 0x2E8},
        {"COM4 listed at COM3's address", 3, 0x3E8, 0x3E8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listInBios(machine, c.port, c.listed);
        SerialPort port(c.port, 96, 3, 0, 0, 64, 0, 0, 0);
        ASSERT_EQ(port.isOpen(), 1);
        EXPECT_EQ(portBlocks[c.port]->base, c.expected);
    }
}

// Each port on a line of its own: all four receive at once, each its own bytes in order, and closing
// them puts everything back.
TEST_F(FourPorts, FourPortsReceiveAtOnce)
{
    pcmodel::MachineConfig config;
    const uint8_t lines[4] = {4, 3, 5, 7};
    std::copy(lines, lines + 4, config.irq);
    pcmodel::Machine m(config);
    pcmodel::CurrentMachine use(m);
    pcmodel::ScriptedDevice devices[4];
    for (int p = 0; p < 4; ++p)
        m.connect(p, devices[p]);
    pcmodel::MachineState before = m.snapshot();
    {
        SerialPort com1(0, 1, 3, 0, 0, 512, 0, 0, 0);
        SerialPort com2(1, 1, 3, 0, 0, 512, 0, 0, 0);
        SerialPort com3(2, 1, 3, 0, 0, 512, 0, 5, 0);
        SerialPort com4(3, 1, 3, 0, 0, 512, 0, 7, 0);
        SerialPort* ports[4] = {&com1, &com2, &com3, &com4};
        std::string texts[4];
        for (int p = 0; p < 4; ++p) {
            ASSERT_EQ(ports[p]->isOpen(), 1);
            for (int i = 0; i < 300; ++i)
                texts[p] += static_cast<char>('A' + p + (i % 23) * 4);
            devices[p].sendAt(m.now(), texts[p]);
        }
        std::string got[4];
        ASSERT_TRUE(m.runUntil(
            [&] {
                for (int p = 0; p < 4; ++p) {
                    char c;
                    while (got[p].size() < texts[p].size() && ports[p]->getChar(c, 0))
                        got[p] += c;
                }
                return got[0].size() == 300 && got[1].size() == 300 && got[2].size() == 300 && got[3].size() == 300;
            },
            2000 * ms));
        for (int p = 0; p < 4; ++p)
            EXPECT_EQ(got[p], texts[p]) << "COM" << p + 1;
    }
    EXPECT_EQ(before, m.snapshot()) << pcmodel::describeDifferences(before, m.snapshot());
}

}  // namespace

namespace {

struct IrqCase {
    const char* name;
    int16_t asked;
    uint8_t line;  // the ISA line the card drives
    uint16_t served;
    uint8_t vector;
    bool cascadeMasked;  // as the machine had the cascade input before the open
};

void PrintTo(const IrqCase& c, std::ostream* out) { *out << c.name; }

class Irqs : public FourPorts, public ::testing::WithParamInterface<IrqCase> {};

// The port's bytes come in through the IRQ's vector on its controller, and the close puts both masks and
// the vector back as found: with the cascade input masked before, it is unmasked only while the port is
// open. An IRQ a port cannot use asks for the default.
TEST_P(Irqs, APortOnAnyIrqReceivesAndTheCloseRestoresBothControllers)
{
    const IrqCase& c = GetParam();
    pcmodel::MachineConfig config;
    config.irq[0] = c.line;
    pcmodel::Machine m(config);
    pcmodel::CurrentMachine use(m);
    pcmodel::ScriptedDevice peer;
    m.connect(0, peer);
    if (c.cascadeMasked)
        m.pic().setImr(m.pic().imr() | 0x04);
    pcmodel::MachineState before = m.snapshot();
    {
        SerialPort port(0, 12, 3, 0, 0, 64, 0, c.asked, 0);
        ASSERT_EQ(port.isOpen(), 1);
        EXPECT_EQ(com1Block.irq, c.served);
        EXPECT_EQ(com1Block.vector, c.vector);
        bool second = c.served >= 8;
        EXPECT_EQ(m.vector(c.vector),
                  pcmodel::hostEntryAddress(second ? secondControllerEntries[0] : firstControllerEntries[0]));
        EXPECT_EQ((second ? m.secondPic().imr() : m.pic().imr()) >> (c.served & 7) & 1, 0);
        if (second) {
            EXPECT_EQ(m.pic().imr() & 0x04, 0) << "the cascade is open while a port is on the second";
        }
        peer.sendAt(m.now(), "hello, line");
        std::string got;
        char ch;
        while (got.size() < 11 && port.getChar(ch, 50))
            got += ch;
        EXPECT_EQ(got, "hello, line");
        EXPECT_EQ(m.pic().isr(), 0);
        EXPECT_EQ(m.secondPic().isr(), 0);
    }
    EXPECT_EQ(before, m.snapshot()) << pcmodel::describeDifferences(before, m.snapshot());
    for (uint8_t v : {0x0A, 0x0C, 0x71, 0x72, 0x73, 0x77})
        EXPECT_EQ(m.defaultHandlerRuns(v), 0u) << "vector " << unsigned(v);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Irqs,
    ::testing::Values(IrqCase{"IRQ 4", 4, 4, 4, 0x0C, false}, IrqCase{"IRQ 10", 10, 10, 10, 0x72, false},
                      IrqCase{"IRQ 10, cascade masked", 10, 10, 10, 0x72, true},
                      IrqCase{"IRQ 15", 15, 15, 15, 0x77, false}, IrqCase{"IRQ 2 as 9", 2, 2, 9, 0x71, true},
                      IrqCase{"IRQ 1 asks for the default", 1, 4, 4, 0x0C, false},
                      IrqCase{"IRQ 16 asks for the default", 16, 4, 4, 0x0C, false}),
    [](const ::testing::TestParamInfo<IrqCase>& info) {
        std::string name = info.param.name;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

}  // namespace

namespace {

// Per-port settings: COM1 at 1200, polled, without FIFOs, beside COM3 at 115200 with FIFOs, RTS/CTS and
// the transmit ring, whatever the library-wide settings say (they are neither read nor changed). A port
// opened through the other constructor still takes the library-wide ones.
TEST_F(FourPorts, EachPortHasItsOwnSettings)
{
    txInterrupts = 1;
    fifoTrigger = 14;
    flowControl = FlowControl::xonXoff;
    device3.setModemLineAt(machine.now(), pcmodel::ModemLine::cts, true);
    {
        SerialPort slow(0, divisorFor(1200), 3, 0, 0, 256, 0, 0, 0, PortSettings{0, 0, FlowControl::none});
        SerialPort fast(2, divisorFor(115200), 3, 0, 0, 4096, 0, 0, 0, PortSettings{1, 8, FlowControl::rtsCts});
        SerialPort global(1, divisorFor(9600), 3, 0, 0, 256, 0, 0, 0);
        ASSERT_EQ(slow.isOpen() + fast.isOpen() + global.isOpen(), 3);
        EXPECT_EQ(txInterrupts, 1);
        EXPECT_EQ(fifoTrigger, 14);
        EXPECT_EQ(flowControl, FlowControl::xonXoff);

        EXPECT_EQ(com1Block.txBuffer, 0u);
        EXPECT_EQ(com1Block.flow, 0);
        EXPECT_FALSE(machine.com(0).fifosEnabled());
        EXPECT_NE(com3Block.txBuffer, 0u);
        EXPECT_EQ(com3Block.flow, FlowControl::rtsCts);
        EXPECT_EQ(com3Block.rxBurst, 8);
        EXPECT_TRUE(machine.com(2).fifosEnabled());
        EXPECT_NE(com2Block.txBuffer, 0u);
        EXPECT_EQ(com2Block.flow, FlowControl::xonXoff);
        EXPECT_EQ(com2Block.rxBurst, 14);

        std::string text;
        for (int i = 0; i < 3000; ++i)
            text += static_cast<char>('0' + i % 64);
        device3.sendAt(machine.now(), text);
        fast.write(text.data(), 1000);
        slow.writeString("AT\r");
        std::string got;
        char c;
        while (got.size() < text.size() && fast.getChar(c, 50))
            got += c;
        EXPECT_EQ(got, text);
        EXPECT_EQ(fast.flush(1000), 1);
        EXPECT_EQ(sentText(2), text.substr(0, 1000));
        machine.advance(30 * ms);
        EXPECT_EQ(sentText(0), "AT\r");
    }
    EXPECT_EQ(txInterrupts, 1);
}

}  // namespace
