// The interrupt service: empties every condition the UART has pending, then the entry sends one
// end-of-interrupt.
#include "port_control_block.h"
#include "uart_registers.h"

// The 8259 is edge-triggered: while any condition stays pending the UART's interrupt line stays high, and
// no new edge (so no new interrupt) can come. Hence the loop runs until IIR shows nothing pending, and the
// end-of-interrupt goes out only after that.
void serviceInterrupts(PortControlBlock& b)
{
    for (;;) {
        platform::disableInterrupts();
        uint8_t ident = platform::inByte(b.iir);
        settle();
        platform::enableInterrupts();
        if (ident & InterruptIdent::nonePending)
            return;

        switch (ident) {
        case InterruptIdent::lineStatus: {
            platform::disableInterrupts();
            uint8_t status = platform::inByte(b.lsr);
            settle();
            platform::enableInterrupts();
            b.lineEvent = 1;
            b.lastLineStatus = status;
            break;
        }
        case InterruptIdent::receivedData: {
            platform::disableInterrupts();
            uint8_t byte = platform::inByte(b.rbr);
            settle(2);
            uint16_t next = nextIndex(b.rxWrite, b.rxSize);
            if (next == b.rxRead) {
                // Full: the byte is read so the condition clears, and dropped so the unread ones survive.
                b.rxDropped = static_cast<uint16_t>(b.rxDropped + 1);
            } else {
                platform::farWrite(b.rxBuffer, b.rxWrite, byte);
                b.rxWrite = next;
            }
            platform::enableInterrupts();
            break;
        }
        case InterruptIdent::transmitterEmpty: {
            platform::disableInterrupts();
            uint16_t out = nextIndex(b.txOut, b.txSize);
            b.txOut = out;
            if (out == b.txIn) {
                platform::outByte(b.ier, InterruptEnable::receiveSide);
                settle();
                b.txActive = 0;
            } else {
                platform::outByte(b.thr, platform::farRead(b.txBuffer, out));
                settle();
            }
            platform::enableInterrupts();
            break;
        }
        case InterruptIdent::modemStatus:
        default: {
            platform::disableInterrupts();
            uint8_t status = platform::inByte(b.msr);
            settle();
            platform::enableInterrupts();
            b.modemEvent = 1;
            b.lastModemStatus = status;
            break;
        }
        }
    }
}

namespace {
// The entries' bodies: run the service on the port's own block, then, with interrupts disabled, the
// non-specific end-of-interrupt (no settling delay after it). The entry's return from the interrupt
// enables interrupts again; doing it earlier would let the next interrupt onto the entry's stack while
// it is still in use.
void serviceAndEndInterrupt(PortControlBlock& block)
{
    serviceInterrupts(block);
    platform::disableInterrupts();
    platform::outByte(Pic::commandPort, Pic::endOfInterrupt);
}
}  // namespace

extern "C" void com1Service() { serviceAndEndInterrupt(com1Block); }
extern "C" void com2Service() { serviceAndEndInterrupt(com2Block); }

PLATFORM_INTERRUPT_ENTRY(com1Interrupt, com1Service)
PLATFORM_INTERRUPT_ENTRY(com2Interrupt, com2Service)
