// Opening and closing a port: the exact register sequences, the resources chosen, the machine put back as
// it was found, sharing, and opens that cannot complete.
#include <algorithm>

#include <uart_8250.h>

#include "driver_fixture.h"

using namespace testing_support;

namespace {

class OpenClose : public DriverTest {};

// Each UART access of the open and the close is followed by four reads of the mask register.
TEST_F(OpenClose, EveryUartAccessIsFollowedByTheSettlingDelay)
{
    machine.clearPortLog();
    {
        SerialPort port(0, 96, 3, 0, 0, 64, 0, 0, 0);
    }
    const std::vector<pcmodel::PortAccess>& log = machine.portLog();
    unsigned uartAccesses = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].port < 0x3F8 || log[i].port > 0x3FF)
            continue;
        ++uartAccesses;
        ASSERT_LE(i + 4, log.size() - 1);
        for (size_t k = 1; k <= 4; ++k)
            EXPECT_TRUE(log[i + k].port == 0x21 && !log[i + k].isWrite) << "access " << i << " + " << k;
    }
    // The open: two presence reads, 12 accesses, 14 drain reads; the close: one transmitter-empty read,
    // 6 restores, 14 drain reads.
    EXPECT_EQ(uartAccesses, (2u + 12u + 14u) + (1u + 6u + 14u));
}

struct LineCase {
    uint16_t divisor;
    int16_t dataBits, parity, stopBits;
    const char* lcrWithLatch;
    const char* lcr;
    const char* dll;
    const char* dlm;
};

void PrintTo(const LineCase& c, std::ostream* out) { *out << "divisor " << c.divisor << " lcr " << c.lcr; }

class OpenSequence : public OpenClose, public ::testing::WithParamInterface<LineCase> {};

// The open's accesses in order: the presence reads (IIR, IER), the saves, FIFOs off, the divisor under DLAB, the line code, MCR, IER,
// then every register read twice over.
TEST_P(OpenSequence, ProgramsTheUartInOrder)
{
    const LineCase& c = GetParam();
    machine.clearPortLog();
    SerialPort port(0, c.divisor, c.dataBits, c.parity, c.stopBits, 64, 0, 0, 0);
    std::vector<std::string> expected = {"r2", "r1", "r1", "r3", "r4", "w2=00", c.lcrWithLatch, "r0", c.dll, "r1", c.dlm,
                                         c.lcr, "w4=0B", "w1=0D"};
    for (int pass = 0; pass < 2; ++pass)
        for (const char* r : {"r0", "r1", "r2", "r3", "r4", "r5", "r6"})
            expected.push_back(r);
    EXPECT_EQ(uartAccesses(0x3F8), expected);
    EXPECT_EQ(machine.com(0).divisor(), c.divisor);
}

INSTANTIATE_TEST_SUITE_P(LineSettings, OpenSequence,
                         ::testing::Values(LineCase{divisorFor(1200), LineSettings::dataBits8, LineSettings::parityNone,
                                                    LineSettings::stopBits1, "w3=83", "w3=03", "w0=60", "w1=00"},
                                           LineCase{divisorFor(1200), LineSettings::dataBits7, LineSettings::parityEven,
                                                    LineSettings::stopBits2, "w3=9E", "w3=1E", "w0=60", "w1=00"},
                                           LineCase{divisorFor(300), LineSettings::dataBits5, LineSettings::parityOdd,
                                                    LineSettings::stopBits1, "w3=88", "w3=08", "w0=80", "w1=01"}));

TEST_F(OpenClose, TheCloseRestoresInOrder)
{
    machine.com(0).write(3, 0x1B);  // a UART found at 7E1 with OUT1 set
    machine.com(0).write(4, 0x04);
    {
        SerialPort port(0, 48, 3, 0, 0, 64, 0, 0, 0);
        machine.clearPortLog();
    }
    // The transmitter found empty (LSR), then the restores in order.
    std::vector<std::string> expected = {"r5", "w1=00", "w4=04", "w3=9B", "w0=0C", "w1=00", "w3=1B"};
    for (int pass = 0; pass < 2; ++pass)
        for (const char* r : {"r0", "r1", "r2", "r3", "r4", "r5", "r6"})
            expected.push_back(r);
    EXPECT_EQ(uartAccesses(0x3F8), expected);
    // The mask register: the IRQ masked first; it stays masked, as it was found.
    std::vector<pcmodel::PortAccess> maskWrites;
    for (const pcmodel::PortAccess& a : machine.portLog())
        if (a.port == 0x21 && a.isWrite)
            maskWrites.push_back(a);
    ASSERT_EQ(maskWrites.size(), 1u);
    EXPECT_EQ(maskWrites[0].value & 0x10, 0x10);
    auto firstWrite = std::find_if(machine.portLog().begin(), machine.portLog().end(),
                                   [](const pcmodel::PortAccess& a) { return a.isWrite; });
    ASSERT_NE(firstWrite, machine.portLog().end());
    EXPECT_EQ(firstWrite->port, 0x21) << "the IRQ is masked before anything is written";
}

struct ResourceCase {
    int16_t port;
    int16_t irq;
    uint16_t base;
    uint16_t expectedBase;
    uint16_t expectedIrq;
    uint8_t expectedMask;
};

void PrintTo(const ResourceCase& c, std::ostream* out)
{
    *out << "port " << c.port << " irq " << c.irq << " base " << c.base;
}

class Resources : public OpenClose, public ::testing::WithParamInterface<ResourceCase> {};

TEST_P(Resources, IrqAndBaseComeFromTheArgumentsOrTheDefaults)
{
    const ResourceCase& c = GetParam();
    SerialPort port(c.port, 96, 3, 0, 0, 64, 0, c.irq, c.base);
    const PortControlBlock& b = *portBlocks[c.port];
    EXPECT_EQ(b.base, c.expectedBase);
    EXPECT_EQ(uartPort(b, UartRegister::modemStatus), c.expectedBase + 6);
    EXPECT_EQ(b.irq, c.expectedIrq);
    EXPECT_EQ(b.vector, c.expectedIrq + 8);
    EXPECT_EQ(b.irqMask, c.expectedMask);
    EXPECT_EQ(machine.vector(static_cast<uint8_t>(b.vector)), pcmodel::hostEntryAddress(firstControllerEntries[c.port]));
    EXPECT_EQ(machine.pic().imr() & ~c.expectedMask & 0xFF, 0);
}

INSTANTIATE_TEST_SUITE_P(Defaults, Resources,
                         ::testing::Values(ResourceCase{0, 0, 0, 0x3F8, 4, 0xEF}, ResourceCase{1, 0, 0, 0x2F8, 3, 0xF7},
                                           ResourceCase{0, 5, 0, 0x3F8, 5, 0xDF}, ResourceCase{0, 16, 0, 0x3F8, 4, 0xEF}, ResourceCase{0, 1, 0, 0x3F8, 4, 0xEF},
                                           ResourceCase{0, -1, 0, 0x3F8, 4, 0xEF},
                                           ResourceCase{1, 7, 0x3F8, 0x3F8, 7, 0x7F},
                                           ResourceCase{2, 0, 0, 0x3E8, 4, 0xEF}, ResourceCase{3, 0, 0, 0x2E8, 3, 0xF7}));

struct FoundState {
    const char* name;
    pcmodel::UartVariant variant;
    uint8_t lcr, mcr, ier, fcr;
    bool irqUnmasked;
};

void PrintTo(const FoundState& f, std::ostream* out) { *out << f.name; }

class RestoresTheMachine : public OpenClose, public ::testing::WithParamInterface<FoundState> {};

// Open then close leaves every UART register, the divisor, the PIC mask and all vectors as found.
TEST_P(RestoresTheMachine, AfterOpenAndClose)
{
    const FoundState& f = GetParam();
    pcmodel::MachineConfig config;
    config.com1 = f.variant;
    pcmodel::Machine m(config);
    pcmodel::CurrentMachine use(m);
    m.com(0).write(3, 0x80);
    m.com(0).write(0, 0x0C);
    m.com(0).write(1, 0x00);
    m.com(0).write(3, f.lcr & 0x7F);
    m.com(0).write(1, f.ier);
    m.com(0).write(3, f.lcr);
    m.com(0).write(4, f.mcr);
    if (f.fcr)
        m.com(0).write(2, f.fcr);
    if (f.irqUnmasked)
        m.pic().setImr(m.pic().imr() & 0xEF);
    pcmodel::MachineState before = m.snapshot();

    SerialPort* port = new SerialPort(0, 96, 3, 0, 0, 256, 0, 0, 0);
    ASSERT_EQ(port->isOpen(), 1);
    EXPECT_EQ(m.com(0).peek(pcmodel::RegisterName::lcr), 0x03);
    EXPECT_FALSE(m.com(0).state().fifosEnabled);
    EXPECT_NE(m.vector(0x1B), before.vectors[0x1B]);
    EXPECT_NE(m.vector(0x23), before.vectors[0x23]);
    delete port;

    pcmodel::MachineState after = m.snapshot();
    if (f.fcr) {
        // The FIFOs the open turned off stay off; everything else is as found.
        EXPECT_FALSE(after.com[0].fifosEnabled);
        after.com[0].fifosEnabled = before.com[0].fifosEnabled;
        after.com[0].fcr = before.com[0].fcr;
        after.com[0].iir = before.com[0].iir;
    }
    EXPECT_EQ(before, after) << pcmodel::describeDifferences(before, after);
}

INSTANTIATE_TEST_SUITE_P(
    FoundStates, RestoresTheMachine,
    ::testing::Values(FoundState{"plain16450", pcmodel::UartVariant::i16450, 0x03, 0x00, 0x00, 0, false},
                      FoundState{"irqUnmasked8250", pcmodel::UartVariant::i8250, 0x1A, 0x03, 0x01, 0, true},
                      FoundState{"dlabSet", pcmodel::UartVariant::i16450, 0x83, 0x00, 0x00, 0, false},
                      FoundState{"fifosOn16550A", pcmodel::UartVariant::i16550A, 0x03, 0x08, 0x05, 0xC7, false}),
    [](const ::testing::TestParamInfo<FoundState>& info) { return std::string(info.param.name); });

// With DLAB found set, the byte saved from the IER address is the divisor's high byte, and the close writes
// it back to the same address, leaving DLAB set.
TEST_F(OpenClose, ADivisorLatchFoundOpenIsLeftOpen)
{
    machine.com(0).write(3, 0x83);
    machine.com(0).write(1, 0x02);  // DLM, as DLAB is set
    {
        SerialPort port(0, 96, 3, 0, 0, 64, 0, 0, 0);
        EXPECT_EQ(com1Block.savedIer, 0x02);
    }
    EXPECT_EQ(machine.com(0).peek(pcmodel::RegisterName::lcr), 0x83);
    EXPECT_EQ(machine.com(0).peek(pcmodel::RegisterName::dlm), 0x02);
}

TEST_F(OpenClose, ASecondObjectSharesTheOpenPortAndClosesNothing)
{
    SerialPort* first = new SerialPort(0, 96, 3, 0, 0, 64, 0, 0, 0);
    machine.clearPortLog();
    SerialPort* second = new SerialPort(0, 384, 2, 0x18, 0x04, 64, 1, 0, 0);
    EXPECT_TRUE(machine.portLog().empty());
    EXPECT_EQ(second->isOpen(), 1);
    EXPECT_EQ(second->ownsPort(), 0);
    EXPECT_EQ(ignoreBreak, 0) << "a sharing object must not change ignoreBreak";
    EXPECT_EQ(second->divisor(), 96);
    EXPECT_EQ(second->dataBits(), 3);
    delete second;
    EXPECT_TRUE(machine.portLog().empty());
    EXPECT_EQ(first->isOpen(), 1);
    delete first;
    EXPECT_EQ(com1Block.owner, nullptr);
    EXPECT_EQ(machine.liveFarBlocks(), 0u);
}

// The objects of a port index other than 0 and 1 have no block: nothing is touched, nothing is reported.
TEST_F(OpenClose, AnInvalidPortIndexOpensNothingAndItsOperationsAreHarmless)
{
    pcmodel::MachineState before = machine.snapshot();
    machine.clearPortLog();
    SerialPort* port = new SerialPort(4, 96, 3, 0, 0, 64, 0, 0, 0);
    EXPECT_EQ(port->isOpen(), 0);
    char c = 'x';
    EXPECT_EQ(port->getChar(c, 5), 0);
    EXPECT_EQ(c, 'x');
    port->putChar('a');
    port->ungetChar('b');
    port->writeString("abc");
    char line[4] = "zzz";
    EXPECT_EQ(port->readLine(line, sizeof line, 5), line);
    EXPECT_STREQ(line, "");
    uint8_t status = 0;
    EXPECT_EQ(port->lineStatusEvent(status), 0);
    EXPECT_EQ(port->lineStatus(), 0);
    EXPECT_EQ(port->setModemControl(0x01, 1), 1);
    port->sendBreak(10);
    EXPECT_EQ(port->divisor(), 96);
    EXPECT_EQ(port->portIndex(), 4);
    EXPECT_EQ(port->ownsPort(), 0);
    delete port;
    EXPECT_TRUE(machine.portLog().empty());
    EXPECT_EQ(before, machine.snapshot());
}

// An object whose port its opener closed has no watcher, no rings and no owner left: its operations must
// touch none of them (a ring at far address 0 would be the vector table).
TEST_F(OpenClose, AnObjectWhosePortWasClosedByItsOpenerIsHarmless)
{
    SerialPort* opener = new SerialPort(0, 96, 3, 0, 0, 64, 0, 0, 0);
    SerialPort* sharer = new SerialPort(0, 48, 3, 0, 0, 64, 0, 0, 0);
    delete opener;
    pcmodel::MachineState before = machine.snapshot();
    machine.clearPortLog();
    char c = 'x';
    EXPECT_EQ(sharer->isOpen(), 0);
    EXPECT_EQ(sharer->getChar(c, 3), 0);
    sharer->ungetChar('q');
    sharer->putChar('p');
    EXPECT_EQ(sharer->modemStatus(), 0);
    EXPECT_EQ(sharer->divisor(), 48) << "closed: the object's own settings";
    EXPECT_TRUE(machine.portLog().empty());
    EXPECT_EQ(before, machine.snapshot());
    delete sharer;
}

struct FailureCase {
    const char* name;
    int16_t transmitRing;
    unsigned heapFailures;   // the watcher
    unsigned farFailures;    // the receive ring
    bool oneRingFits;        // far memory has room for the receive ring only
    uint16_t bufferSize;
};

void PrintTo(const FailureCase& f, std::ostream* out) { *out << f.name; }

class FailedOpen : public OpenClose, public ::testing::WithParamInterface<FailureCase> {};

// An open that cannot get its watcher or a ring gives back what it took: the machine is as it was, the
// block closed, and a later open works.
TEST_P(FailedOpen, ReleasesWhatItAcquired)
{
    const FailureCase& f = GetParam();
    txInterrupts = f.transmitRing;
    std::vector<pcmodel::FarAddress> fillers;
    if (f.oneRingFits) {
        for (pcmodel::FarAddress a; (a = machine.allocateFar(f.bufferSize)) != 0;)
            fillers.push_back(a);
        machine.releaseFar(fillers.back());
        fillers.pop_back();
    }
    pcmodel::MachineState before = machine.snapshot();
    failNextHeapAllocations(f.heapFailures);
    machine.failNextAllocations(f.farFailures);
    SerialPort* port = new SerialPort(0, 96, 3, 0, 0, f.bufferSize, 0, 0, 0);
    EXPECT_EQ(port->isOpen(), 0);
    EXPECT_EQ(com1Block.owner, nullptr);
    EXPECT_EQ(com1Block.watcher, nullptr);
    EXPECT_EQ(com1Block.rxBuffer, 0u);
    EXPECT_EQ(com1Block.txBuffer, 0u);
    EXPECT_EQ(breakRecord.owner, nullptr);
    delete port;
    EXPECT_EQ(before, machine.snapshot()) << pcmodel::describeDifferences(before, machine.snapshot());
    for (pcmodel::FarAddress a : fillers)
        machine.releaseFar(a);

    txInterrupts = 0;
    SerialPort again(0, 96, 3, 0, 0, 64, 0, 0, 0);
    EXPECT_EQ(again.isOpen(), 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, FailedOpen,
                         ::testing::Values(FailureCase{"noWatcher", 0, 1, 0, false, 64},
                                           FailureCase{"noReceiveRing", 0, 0, 1, false, 64},
                                           FailureCase{"noTransmitRing", 1, 0, 0, true, 60000},
                                           FailureCase{"emptyRings", 0, 0, 0, false, 0}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
