// The interrupt service: empties every condition the UART has pending, then the entry sends one
// end-of-interrupt. This file is the path of every received byte and is built for speed.
#include "pic_8259.h"
#include "port_control_block.h"
#include "uart_8250.h"

namespace {

// Passes of one interrupt. A sound UART has nothing left after a handful (a pass empties a whole FIFO);
// one that never stops asserting would otherwise hold the CPU for ever. Past the bound the entry sends
// its end-of-interrupt with the condition still pending: the port goes deaf instead of the machine.
constexpr uint16_t maxPasses = 32;

// Takes `count` bytes from RBR (two settling reads each) into the ring, interrupts disabled: the foreground
// cannot move rxRead meanwhile, so rxWrite is stored once, at the end. Where each byte goes is worked out
// before RBR is read, so that the byte goes from the register straight into the ring and the settling reads
// follow. The ring's storage starts at offset 0 of its segment.
inline void receiveBurst(PortControlBlock& b, uint16_t count)
{
    uint16_t write = b.rxWrite;
    const uint16_t read = b.rxRead;
    const uint16_t port = b.rbr;
    platform::selectFar(b.rxBuffer);
    do {
        uint16_t next = static_cast<uint16_t>(write + 1);
        if (next == b.rxSize)
            next = 0;
        uint8_t byte = platform::inByte(port);
        if (__builtin_expect(next != read, 1)) {
            platform::farWriteSelected(write, byte);
            write = next;
        } else {
            // Full: the byte is read so the condition clears, and dropped so the unread ones survive.
            b.rxDropped = static_cast<uint16_t>(b.rxDropped + 1);
        }
        settleAfterReceive();
    } while (--count != 0);
    b.rxWrite = write;
}

}  // namespace

// The 8259 is edge-triggered: while any condition stays pending the UART's interrupt line stays high, and
// no new edge (so no new interrupt) can come. Hence the loop runs until IIR shows nothing pending, and the
// end-of-interrupt goes out only after that. Only the condition bits are decoded: with FIFOs on, bits 7-6
// are set as well, and bit 3 marks the character timeout, which is received data. Inlined into each
// port's entry body, where the block's address is a constant. Returns with interrupts disabled.
__attribute__((always_inline)) inline bool service(PortControlBlock& b)
{
    uint16_t passes = maxPasses;
    bool served = false;
    do {
        platform::disableInterrupts();
        uint8_t ident = platform::inByte(b.iir);
        settle();
        if (ident & InterruptIdent::nonePending)
            return served;  // interrupts still disabled, for the end-of-interrupt
        served = true;
        uint8_t condition = ident & InterruptIdent::conditionMask;
        if (__builtin_expect(condition == b.fastCondition, 1)) {
            // Received data: at least rxBurst bytes are waiting (the trigger level, or the one byte
            // without FIFOs).
            receiveBurst(b, b.rxBurst);
            platform::enableInterrupts();
        } else if (condition == InterruptIdent::transmitterEmpty) {
            // The other condition of every byte at line rate: straight to the transmitter's work.
            feedTransmitter(b);
            platform::enableInterrupts();
        } else {
            b.ident = ident;
            platform::enableInterrupts();
            serviceCondition(b);
        }
    } while (--passes != 0);
    platform::disableInterrupts();
    return served;
}

bool serviceInterrupts(PortControlBlock& b)
{
    bool served = service(b);
    platform::enableInterrupts();
    return served;
}

namespace {
// A shared line stands high while any UART on it asserts, and the edge-triggered 8259 sees no new edge
// while it does: so every UART on the line is served until one round finds none with anything pending,
// and only then does the entry end the interrupt. The ports on the line are the first's and those after
// it (the first is the lowest index). Returns with interrupts disabled.
void serviceLine(const PortControlBlock& first)
{
    uint16_t rounds = maxPasses;
    bool busy;
    do {
        busy = false;
        for (uint16_t index = first.index; index < portCount; ++index) {
            PortControlBlock& b = *portBlocks[index];
            if (b.onLine && b.irq == first.irq && serviceInterrupts(b))
                busy = true;
        }
    } while (busy && --rounds != 0);
    platform::disableInterrupts();
}

void serviceLineAndEndInterrupt(const PortControlBlock& first)
{
    serviceLine(first);
    if (first.irq >= Pic::firstIrqOfSecond)
        platform::outByte(Pic::secondCommandPort, Pic::endOfInterrupt);
    platform::outByte(Pic::commandPort, Pic::endOfInterrupt);
}
}  // namespace

namespace {
// The entries' bodies: run the service on the port's own block, then, with interrupts disabled, the
// non-specific end-of-interrupt (no settling delay after it). The entry's return from the interrupt
// enables interrupts again; doing it earlier would let the next interrupt onto the entry's stack while
// it is still in use.
__attribute__((always_inline)) inline void serviceAndEndInterrupt(PortControlBlock& block)
{
    service(block);
    platform::outByte(Pic::commandPort, Pic::endOfInterrupt);
}
// On the second controller both are in service, the second's level and the cascade on the first: the
// second's first, so that a request it still holds makes a new edge on the cascade before the first
// can take one.
__attribute__((always_inline)) inline void serviceAndEndSecondInterrupt(PortControlBlock& block)
{
    service(block);
    platform::outByte(Pic::secondCommandPort, Pic::endOfInterrupt);
    platform::outByte(Pic::commandPort, Pic::endOfInterrupt);
}
}  // namespace

// A port is on one IRQ, so at most one of its three entries (the first controller's, the second's, a
// shared line's) is on a vector at a time: they share the port's stack.
PLATFORM_ENTRY_STACK(com1Stack);
PLATFORM_ENTRY_STACK(com2Stack);
PLATFORM_ENTRY_STACK(com3Stack);
PLATFORM_ENTRY_STACK(com4Stack);

extern "C" void com1Service() { serviceAndEndInterrupt(com1Block); }
extern "C" void com2Service() { serviceAndEndInterrupt(com2Block); }
extern "C" void com3Service() { serviceAndEndInterrupt(com3Block); }
extern "C" void com4Service() { serviceAndEndInterrupt(com4Block); }

PLATFORM_INTERRUPT_ENTRY_ON_STACK(com1Interrupt, com1Service, com1Stack)
PLATFORM_INTERRUPT_ENTRY_ON_STACK(com2Interrupt, com2Service, com2Stack)
PLATFORM_INTERRUPT_ENTRY_ON_STACK(com3Interrupt, com3Service, com3Stack)
PLATFORM_INTERRUPT_ENTRY_ON_STACK(com4Interrupt, com4Service, com4Stack)

const platform::InterruptEntry firstControllerEntries[portCount] = {com1Interrupt, com2Interrupt, com3Interrupt,
                                                                    com4Interrupt};

extern "C" void com1SecondService() { serviceAndEndSecondInterrupt(com1Block); }
extern "C" void com2SecondService() { serviceAndEndSecondInterrupt(com2Block); }
extern "C" void com3SecondService() { serviceAndEndSecondInterrupt(com3Block); }
extern "C" void com4SecondService() { serviceAndEndSecondInterrupt(com4Block); }

PLATFORM_INTERRUPT_ENTRY_ON_STACK(com1SecondInterrupt, com1SecondService, com1Stack)
PLATFORM_INTERRUPT_ENTRY_ON_STACK(com2SecondInterrupt, com2SecondService, com2Stack)
PLATFORM_INTERRUPT_ENTRY_ON_STACK(com3SecondInterrupt, com3SecondService, com3Stack)
PLATFORM_INTERRUPT_ENTRY_ON_STACK(com4SecondInterrupt, com4SecondService, com4Stack)

const platform::InterruptEntry secondControllerEntries[portCount] = {com1SecondInterrupt, com2SecondInterrupt,
                                                                     com3SecondInterrupt, com4SecondInterrupt};

extern "C" void com1LineService() { serviceLineAndEndInterrupt(com1Block); }
extern "C" void com2LineService() { serviceLineAndEndInterrupt(com2Block); }
extern "C" void com3LineService() { serviceLineAndEndInterrupt(com3Block); }
extern "C" void com4LineService() { serviceLineAndEndInterrupt(com4Block); }

PLATFORM_INTERRUPT_ENTRY_ON_STACK(com1LineInterrupt, com1LineService, com1Stack)
PLATFORM_INTERRUPT_ENTRY_ON_STACK(com2LineInterrupt, com2LineService, com2Stack)
PLATFORM_INTERRUPT_ENTRY_ON_STACK(com3LineInterrupt, com3LineService, com3Stack)
PLATFORM_INTERRUPT_ENTRY_ON_STACK(com4LineInterrupt, com4LineService, com4Stack)

const platform::InterruptEntry sharedLineEntries[portCount] = {com1LineInterrupt, com2LineInterrupt, com3LineInterrupt,
                                                               com4LineInterrupt};
