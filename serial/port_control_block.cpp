// The per-port records, the constant tables and the register-access primitives.
#include "port_control_block.h"

#include "uart_8250.h"

// A closed block is all zeros (no owner, no rings, off its line), so the four take no room in the program
// file; the open fills in the rest, its index among it.
PortControlBlock com1Block;
PortControlBlock com2Block;
PortControlBlock com3Block;
PortControlBlock com4Block;
PortControlBlock* const portBlocks[portCount] = {&com1Block, &com2Block, &com3Block, &com4Block};

const uint8_t irqMasks[8] = {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F};
const uint8_t defaultIrq[portCount] = {4, 3, 4, 3};
const uint16_t defaultBase[portCount] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

uint16_t portBase(uint16_t index)
{
    // The BIOS's table of serial ports: one word per port, COM1 first, 0 where it found none.
    const platform::FarAddress biosComTable = platform::makeFar(0x0040, 0x0000);
    uint16_t listed = platform::farReadWord(biosComTable, static_cast<uint16_t>(2 * index));
    return listed != 0 ? listed : defaultBase[index];
}

int16_t txInterrupts = 0;
int16_t ignoreBreak = 0;
int16_t residentDriver = 0;
uint16_t transmitRingSize = 0;

void uartOut(uint8_t value, uint16_t port)
{
    platform::outByte(port, value);
    settle();
}

uint16_t uartRead(uint16_t port)
{
    uint16_t value = platform::inByte(port);
    settle();
    return value;
}

void writeRegister(const PortControlBlock& b, uint16_t offset, uint8_t value) { uartWrite(uartPort(b, offset), value); }
uint16_t readRegister(const PortControlBlock& b, uint16_t offset) { return uartRead(uartPort(b, offset)); }

void writeDivisor(const PortControlBlock& b, uint8_t lineControl, uint16_t divisor)
{
    writeRegister(b, UartRegister::lineControl, lineControl | LineControl::divisorLatchAccess);
    writeRegister(b, UartRegister::divisorLow, static_cast<uint8_t>(divisor & 0xFF));
    writeRegister(b, UartRegister::divisorHigh, static_cast<uint8_t>(divisor >> 8));
    writeRegister(b, UartRegister::lineControl, lineControl);
}
