// The interrupt service: empties every condition the UART has pending, then the entry sends one
// end-of-interrupt. This file is the path of every received byte and is built for speed.
#include "pic_8259.h"
#include "port_control_block.h"
#include "uart_8250.h"

namespace {

// Passes of one interrupt. A sound UART has nothing left after a handful (a pass empties a whole FIFO);
// one that never stops asserting, or a line that refills the FIFO as fast as the passes empty it, would
// otherwise hold the CPU for ever. Past the bound the entry ends the interrupt with the condition still
// pending, making a fresh edge for it (endInterruptStillPending): the interrupted code runs an
// instruction, and the port is served again.
constexpr uint16_t maxPasses = 32;

// Takes `count` bytes from RBR (two settling reads each) into the ring, interrupts disabled: the foreground
// cannot move rxRead meanwhile, so rxWrite is stored once, at the end. Where each byte goes is worked out
// before RBR is read, so that the byte goes from the register straight into the ring and the settling reads
// follow. The ring's storage starts at offset 0 of its segment.
inline void receiveBurst(PortControlBlock& b, uint16_t count)
{
    uint16_t write = b.rxWrite;
    const uint16_t read = b.rxRead;
    const uint16_t port = uartPort(b, UartRegister::receiveBuffer);
    platform::selectFar(b.rxBuffer);
    do {
        uint16_t next = b.rxRing.next(write);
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
// are set as well, and bit 3 marks the character timeout, which is received data. Inlined into the
// entries' bodies, each with its own end (End::nothingPending, End::outOfPasses): the end is on the path
// that leaves the loop, so an interrupt whose service empties the UART pays nothing for the bound.
// Returns with interrupts disabled.
template <typename End>
__attribute__((always_inline)) inline bool service(PortControlBlock& b)
{
    b.passesLeft = maxPasses;
    bool served = false;
    do {
        platform::disableInterrupts();
        uint8_t ident = platform::inByte(b.iir);
        settle();
        if (ident & InterruptIdent::nonePending) {
            End::nothingPending();  // interrupts still disabled, for the end-of-interrupt
            return served;
        }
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
            b.ident = condition;
            platform::enableInterrupts();
            serviceCondition(b);
        }
    } while (--b.passesLeft != 0);
    platform::disableInterrupts();
    End::outOfPasses(b);
    return served;
}

namespace {
// The ends of the entries' services. A port on a shared line leaves both to the line's entry.
struct EndOnFirst {
    static void nothingPending() { platform::outByte(Pic::commandPort, Pic::endOfInterrupt); }
    static void outOfPasses(PortControlBlock& b) { endInterruptStillPending(b); }
};
// On the second controller both are in service, the second's level and the cascade on the first: the
// second's first, so that a request it still holds makes a new edge on the cascade before the first
// can take one.
struct EndOnSecond {
    static void nothingPending()
    {
        platform::outByte(Pic::secondCommandPort, Pic::endOfInterrupt);
        platform::outByte(Pic::commandPort, Pic::endOfInterrupt);
    }
    static void outOfPasses(PortControlBlock& b) { endInterruptStillPending(b); }
};
struct EndOnLine {
    static void nothingPending() {}
    static void outOfPasses(PortControlBlock&) {}
};
}  // namespace

bool serviceInterrupts(PortControlBlock& b)
{
    bool served = service<EndOnLine>(b);
    platform::enableInterrupts();
    return served;
}

namespace {
// A shared line stands high while any UART on it asserts, and the edge-triggered 8259 sees no new edge
// while it does: so every UART on the line is served until one round finds none with anything pending,
// and only then does the entry end the interrupt. The ports on the line are the first's and those after
// it (the first is the lowest index). A round may take every pass of each port that never stops
// asserting, so the rounds are bounded: the first serves what asserted, the second sees whether more came
// meanwhile, and past that the entry ends the interrupt with every UART on the line taken low across it
// (endLineInterruptStillPending), so that the line falls and rises again and what is left asks afresh.
// Whether the rounds ran out; returns with interrupts disabled.
constexpr uint16_t maxRounds = 2;

bool serviceLine(const PortControlBlock& first)
{
    uint16_t rounds = maxRounds;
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
    return busy;
}

void serviceLineAndEndInterrupt()
{
    PLATFORM_ENTRY_OBJECT(PortControlBlock, line);
    const PortControlBlock& first = *line;
    if (__builtin_expect(serviceLine(first), 0)) {
        endLineInterruptStillPending(first);
        return;
    }
    if (first.irq >= Pic::firstIrqOfSecond)
        platform::outByte(Pic::secondCommandPort, Pic::endOfInterrupt);
    platform::outByte(Pic::commandPort, Pic::endOfInterrupt);
}

// The entries' bodies, one for each controller, each serving the block its entry names: the service
// ends with the controller's non-specific end-of-interrupt, interrupts disabled (no settling delay after
// it). The entry's return from the interrupt enables interrupts again; doing it earlier would let the
// next interrupt onto the entry's stack while it is still in use.
void serviceOnFirst()
{
    PLATFORM_ENTRY_OBJECT(PortControlBlock, block);
    service<EndOnFirst>(*block);
}
void serviceOnSecond()
{
    PLATFORM_ENTRY_OBJECT(PortControlBlock, block);
    service<EndOnSecond>(*block);
}
}  // namespace

// A port is on one IRQ, so at most one of its three entries (the first controller's, the second's, a
// shared line's) is on a vector at a time: they share the port's stack (port_stacks.cpp, or the
// program's own), which its block's entryFrame names. An entry is only the save of the registers and its
// block, then the jump to its body's rest of the switch to that stack and the call: the bodies are shared.
PLATFORM_ENTRY_REST(serviceOnFirst, PortControlBlock, entryFrame);
PLATFORM_ENTRY_REST(serviceOnSecond, PortControlBlock, entryFrame);
PLATFORM_ENTRY_REST(serviceLineAndEndInterrupt, PortControlBlock, entryFrame);
PLATFORM_INTERRUPT_ENTRY_FOR(com1Interrupt, serviceOnFirst, com1Block, entryFrame)
PLATFORM_INTERRUPT_ENTRY_FOR(com2Interrupt, serviceOnFirst, com2Block, entryFrame)
PLATFORM_INTERRUPT_ENTRY_FOR(com3Interrupt, serviceOnFirst, com3Block, entryFrame)
PLATFORM_INTERRUPT_ENTRY_FOR(com4Interrupt, serviceOnFirst, com4Block, entryFrame)

const platform::InterruptEntry firstControllerEntries[portCount] = {com1Interrupt, com2Interrupt, com3Interrupt,
                                                                    com4Interrupt};

PLATFORM_INTERRUPT_ENTRY_FOR(com1SecondInterrupt, serviceOnSecond, com1Block, entryFrame)
PLATFORM_INTERRUPT_ENTRY_FOR(com2SecondInterrupt, serviceOnSecond, com2Block, entryFrame)
PLATFORM_INTERRUPT_ENTRY_FOR(com3SecondInterrupt, serviceOnSecond, com3Block, entryFrame)
PLATFORM_INTERRUPT_ENTRY_FOR(com4SecondInterrupt, serviceOnSecond, com4Block, entryFrame)

const platform::InterruptEntry secondControllerEntries[portCount] = {com1SecondInterrupt, com2SecondInterrupt,
                                                                     com3SecondInterrupt, com4SecondInterrupt};

PLATFORM_INTERRUPT_ENTRY_FOR(com1LineInterrupt, serviceLineAndEndInterrupt, com1Block, entryFrame)
PLATFORM_INTERRUPT_ENTRY_FOR(com2LineInterrupt, serviceLineAndEndInterrupt, com2Block, entryFrame)
PLATFORM_INTERRUPT_ENTRY_FOR(com3LineInterrupt, serviceLineAndEndInterrupt, com3Block, entryFrame)

const platform::InterruptEntry sharedLineEntries[portCount - 1] = {com1LineInterrupt, com2LineInterrupt,
                                                                   com3LineInterrupt};
