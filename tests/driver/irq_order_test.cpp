// The order of the open and the close around the IRQ: masked at the controller before the UART is
// programmed or the vector changes, unmasked only after the vector is in place. Checked on the access log
// as an order, so that reads, waits and extra steps anywhere in the open or the close do not matter.
#include <pic_8259.h>
#include <uart_8250.h>

#include "driver_fixture.h"

using namespace testing_support;

namespace {

// Stands in for the handler of another program that left the IRQ unmasked.
unsigned foreignInterrupts;
extern "C" void foreignService()
{
    ++foreignInterrupts;
    platform::outByte(Pic::commandPort, Pic::endOfInterrupt);
}

}  // namespace

PLATFORM_INTERRUPT_ENTRY(foreignEntry, foreignService)

namespace {

struct Walk {
    std::vector<std::string> faults;  // what changed while the IRQ was unmasked
    std::vector<pcmodel::FarAddress> vectorsSet;
    uint8_t imrAtEnd;
};

// Follows the mask register through a stretch of the log, from its value at the start, and names every
// UART register write (the scratch register aside: it drives nothing) and every change of the port's
// vector made while the port's IRQ was unmasked.
Walk walk(const std::vector<pcmodel::PortAccess>& log, uint8_t imr, const PortControlBlock& b, uint16_t base)
{
    Walk w;
    uint8_t irqBit = static_cast<uint8_t>(~b.irqMask);
    for (size_t i = 0; i < log.size(); ++i) {
        const pcmodel::PortAccess& a = log[i];
        bool unmasked = (imr & irqBit) == 0;
        if (a.kind == pcmodel::AccessKind::setVector && a.number == b.vector) {
            w.vectorsSet.push_back(a.vector);
            if (unmasked)
                w.faults.push_back(pcmodel::format("entry %zu: vector %02Xh set with IRQ %u unmasked", i,
                                                   a.number, b.irq));
        } else if (a.kind == pcmodel::AccessKind::port && a.isWrite) {
            if (a.port == Pic::maskPort)
                imr = a.value;
            else if (a.port >= base && a.port < base + UartRegister::scratch && unmasked)
                w.faults.push_back(pcmodel::format("entry %zu: UART register %u written (0x%02X) with IRQ %u "
                                                   "unmasked",
                                                   i, a.port - base, a.value, b.irq));
        }
    }
    w.imrAtEnd = imr;
    return w;
}

std::string lines(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
        text += item + "\n";
    return text;
}

struct OrderCase {
    const char* name;
    int16_t port;
    bool foundUnmasked;  // another program's handler is on the vector with the IRQ unmasked
    int16_t transmitRing;
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.name; }

class IrqOrder : public DriverTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(IrqOrder, MaskedWhileTheUartAndTheVectorChange)
{
    const OrderCase& c = GetParam();
    const PortControlBlock& b = c.port == 0 ? com1Block : com2Block;
    uint16_t base = pcmodel::Machine::comBase[c.port];
    uint8_t vector = static_cast<uint8_t>(8 + pcmodel::Machine::comIrq[c.port]);
    uint8_t irqBit = static_cast<uint8_t>(1u << pcmodel::Machine::comIrq[c.port]);
    foreignInterrupts = 0;
    if (c.foundUnmasked) {
        machine.pokeVector(vector, pcmodel::hostEntryAddress(foreignEntry));
        machine.pic().setImr(machine.pic().imr() & ~irqBit);
    }
    pcmodel::FarAddress foundVector = machine.vector(vector);
    uint8_t foundImr = machine.pic().imr();
    txInterrupts = c.transmitRing;

    machine.clearPortLog();
    SerialPort* port = new SerialPort(c.port, 96, 3, 0, 0, 64, 0, 0, 0);
    ASSERT_EQ(port->isOpen(), 1);
    Walk open = walk(machine.portLog(), foundImr, b, base);
    EXPECT_TRUE(open.faults.empty()) << "the open:\n" << lines(open.faults);
    EXPECT_EQ(open.vectorsSet, std::vector<pcmodel::FarAddress>{pcmodel::hostEntryAddress(firstControllerEntries[c.port])});
    EXPECT_EQ(open.imrAtEnd & irqBit, 0) << "unmasked after the vector was set";

    uint8_t openImr = machine.pic().imr();
    machine.clearPortLog();
    delete port;
    Walk close = walk(machine.portLog(), openImr, b, base);
    EXPECT_TRUE(close.faults.empty()) << "the close:\n" << lines(close.faults);
    EXPECT_EQ(close.vectorsSet, std::vector<pcmodel::FarAddress>{foundVector});
    EXPECT_EQ(close.imrAtEnd, foundImr);
    EXPECT_EQ(foreignInterrupts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ports, IrqOrder,
                         ::testing::Values(OrderCase{"com1Masked", 0, false, 0},
                                           OrderCase{"com1FoundUnmasked", 0, true, 0},
                                           OrderCase{"com2FoundUnmasked", 1, true, 0},
                                           OrderCase{"com1FoundUnmaskedTransmitRing", 0, true, 1}),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

}  // namespace
