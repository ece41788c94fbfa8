// The FIFOs: identifying the UART and turning its FIFOs on at open. A program links this only when it
// can ask for them: by naming fifoTrigger, or through the constructor that takes PortSettings.
#include "port_control_block.h"
#include "port_features.h"
#include "uart_8250.h"

uint16_t fifoTrigger = 0;

namespace {

// The service reaches its part of the FIFOs only through a weak reference, which links nothing: this
// one links it wherever the open can turn FIFOs on. Never read: the DOS link drops it again.
__attribute__((used)) void (*const linksTheTimeout)(PortControlBlock&) = serviceCharacterTimeout;

// The FCR value for a requested receive trigger level, and the level in bytes.
uint8_t fifoControlFor(uint16_t trigger, uint16_t& level)
{
    uint8_t bits;
    switch (trigger) {
    case 1: bits = FifoControl::trigger1; break;
    case 4: bits = FifoControl::trigger4; break;
    case 14: bits = FifoControl::trigger14; break;
    default: trigger = 8; bits = FifoControl::trigger8; break;
    }
    level = trigger;
    return static_cast<uint8_t>(FifoControl::enable | FifoControl::clearReceive | FifoControl::clearTransmit | bits);
}

// The FIFO test leaves them on when there are any; the scratch register tells a 16450 from an 8250.
uint16_t identify(uint16_t base)
{
    uint16_t fifoControl = static_cast<uint16_t>(base + UartRegister::interruptIdent);
    uartWrite(fifoControl, FifoControl::enable);
    uint8_t fifos = static_cast<uint8_t>(uartRead(fifoControl) & InterruptIdent::fifoMask);
    if (fifos == InterruptIdent::fifosOn)
        return UartType::i16550A;
    if (fifos == InterruptIdent::fifosUnusable)
        return UartType::i16550;
    uint16_t scratch = static_cast<uint16_t>(base + UartRegister::scratch);
    uint8_t saved = static_cast<uint8_t>(uartRead(scratch));
    uartWrite(scratch, 0x55);
    bool holds = uartRead(scratch) == 0x55;
    uartWrite(scratch, 0xAA);
    holds = holds && uartRead(scratch) == 0xAA;
    uartWrite(scratch, saved);
    return holds ? UartType::i16450 : UartType::i8250;
}

}  // namespace

uint8_t openFifos(PortControlBlock& b, uint16_t base, uint16_t trigger)
{
    b.fifosFound = static_cast<uint8_t>(uartRead(b.iir) & InterruptIdent::fifoMask);
    b.uartType = identify(base);
    if (b.uartType != UartType::i16550A)
        return FifoControl::off;
    b.txBurst = FifoControl::transmitDepth;
    return fifoControlFor(trigger, b.rxBurst);
}

uint16_t identifyUart(uint16_t base)
{
    if (!uartPresent(base))
        return UartType::none;
    uint16_t fifoControl = static_cast<uint16_t>(base + UartRegister::interruptIdent);
    uint8_t found = static_cast<uint8_t>(uartRead(fifoControl) & InterruptIdent::fifoMask);
    uint16_t type = identify(base);
    if (type >= UartType::i16550)
        uartWrite(fifoControl, found != 0 ? FifoControl::enable | FifoControl::trigger14 : FifoControl::off);
    return type;
}
