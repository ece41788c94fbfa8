// The shared fixture of the driver's host tests, and a heap whose nothrow allocations a test can fail.
#include "driver_fixture.h"

#include <cstdlib>
#include <new>

// A test program that never asks for FIFOs links no FIFO code, as a DOS program would not.
#pragma weak fifoTrigger

namespace {

unsigned heapFailures;

void* allocate(std::size_t size)
{
    return std::malloc(size == 0 ? 1 : size);
}

// The driver's statics as they stand before any test runs: the start-of-program values.
const PortControlBlock initialBlocks[portCount] = {com1Block, com2Block, com3Block, com4Block};

}  // namespace

// The program's heap: plain malloc underneath, so the sanitizers still see every block; nothrow
// allocations fail on request.
void* operator new(std::size_t size)
{
    void* p = allocate(size);
    if (p == nullptr)
        std::abort();
    return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    if (heapFailures != 0) {
        --heapFailures;
        return nullptr;
    }
    return allocate(size);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace testing_support {

void resetDriverState()
{
    for (uint16_t port = 0; port < portCount; ++port)
        *portBlocks[port] = initialBlocks[port];
    breakRecord = BreakRecord{0, 0, nullptr, 0};
    txInterrupts = 0;
    ignoreBreak = 0;
    if (&fifoTrigger != nullptr)
        fifoTrigger = 0;
    flowControl = FlowControl::none;
    blockTransfers = 0;
    residentDriver = 0;
    transmitRingSize = 0;
    heapFailures = 0;
}

void failNextHeapAllocations(unsigned count) { heapFailures = count; }

DriverTest::DriverTest()
{
    resetDriverState();
    machine.connect(0, device1);
    machine.connect(1, device2);
    machine.connect(2, device3);
    machine.connect(3, device4);
}

DriverTest::~DriverTest()
{
    // The default IRQ handlers send no end-of-interrupt (DOSBox's are a bare IRET): one that ran means an
    // interrupt reached the system while the driver's vector was not in place, and wedged its level.
    for (uint8_t irq = 0; irq < 16; ++irq)
        EXPECT_EQ(machine.defaultHandlerRuns(static_cast<uint8_t>(irq < 8 ? 0x08 + irq : 0x70 + irq - 8)), 0u)
            << "a stray IRQ " << unsigned(irq) << " reached the default handler";
    resetDriverState();
}

std::vector<std::string> DriverTest::uartAccesses(uint16_t base) const
{
    std::vector<std::string> items;
    for (const pcmodel::PortAccess& a : machine.portLog()) {
        if (a.port < base || a.port > base + 7)
            continue;
        char item[16];
        std::snprintf(item, sizeof item, "%s%u=%02X", a.isWrite ? "w" : "r", a.port - base, a.value);
        items.push_back(a.isWrite ? item : std::string(item, 2));
    }
    return items;
}

pcmodel::ScriptedDevice& DriverTest::device(int port)
{
    pcmodel::ScriptedDevice* devices[] = {&device1, &device2, &device3, &device4};
    return *devices[port];
}

std::string DriverTest::sentText(int port) const
{
    const pcmodel::ScriptedDevice* devices[] = {&device1, &device2, &device3, &device4};
    return devices[port]->receivedText();
}

void DriverTest::receive(int port, const std::string& bytes)
{
    PortControlBlock& block = *portBlocks[port];
    uint16_t target = static_cast<uint16_t>(ringCount(block) + bytes.size());
    device(port).sendAt(machine.now(), bytes);
    ASSERT_TRUE(machine.runUntil([&] { return ringCount(block) >= target; }, 2000 * ms))
        << "the bytes did not reach the receive ring";
}

uint16_t DriverTest::ringCount(const PortControlBlock& block) const
{
    if (block.rxRing.size == 0)
        return 0;
    return static_cast<uint16_t>((block.rxWrite + block.rxRing.size - block.rxRead) % block.rxRing.size);
}

}  // namespace testing_support
