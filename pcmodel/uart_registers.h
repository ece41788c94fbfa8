// The registers of the modelled 8250-family UART: offsets from the base address and their bits. Named as
// the driver names them (serial/uart_8250.h) but read from the datasheet on its own, so the two readings
// can be compared line by line.
#ifndef PCMODEL_UART_REGISTERS_H
#define PCMODEL_UART_REGISTERS_H

#include <stdint.h>

namespace pcmodel {
namespace uart {

// Offsets from the base address. R = read, W = written.
namespace UartRegister {
// With LCR's divisor-latch access bit (DLAB) clear:
constexpr uint8_t receiveBuffer = 0;    // R  RBR (clears received data)
constexpr uint8_t transmitHolding = 0;  // W  THR (clears a transmitter-empty interrupt)
constexpr uint8_t interruptEnable = 1;  // RW IER
// With DLAB set:
constexpr uint8_t divisorLow = 0;       // RW DLL: divisor latch, low byte
constexpr uint8_t divisorHigh = 1;      // RW DLM: divisor latch, high byte
// Either way:
constexpr uint8_t interruptIdent = 2;   // R  IIR (a read reporting THRE clears it)
constexpr uint8_t fifoControl = 2;      // W  FCR (16550A only; ignored by the older parts)
constexpr uint8_t lineControl = 3;      // RW LCR
constexpr uint8_t modemControl = 4;     // RW MCR
constexpr uint8_t lineStatus = 5;       // R  LSR (a read clears the error bits)
constexpr uint8_t modemStatus = 6;      // R  MSR (a read clears the delta bits)
constexpr uint8_t scratch = 7;          // RW SCR (not on the 8250)
}  // namespace UartRegister

namespace InterruptEnable {
constexpr uint8_t receivedData = 0x01;     // ERBFI: data available (and FIFO timeout)
constexpr uint8_t transmitterEmpty = 0x02; // ETBEI: transmit holding register empty
constexpr uint8_t lineStatus = 0x04;       // ELSI: overrun, parity, framing error, break
constexpr uint8_t modemStatus = 0x08;      // EDSSI: any MSR delta bit
constexpr uint8_t writable = 0x0F;         // bits 4-7 read 0
}  // namespace InterruptEnable

namespace InterruptIdent {
constexpr uint8_t nonePending = 0x01;
constexpr uint8_t modemStatus = 0x00;
constexpr uint8_t transmitterEmpty = 0x02;
constexpr uint8_t receivedData = 0x04;
constexpr uint8_t lineStatus = 0x06;
constexpr uint8_t characterTimeout = 0x0C;  // FIFO mode only
constexpr uint8_t fifosOn = 0xC0;           // both set while FCR's enable bit is set (16550A)
}  // namespace InterruptIdent

namespace FifoControl {
constexpr uint8_t enable = 0x01;
constexpr uint8_t clearReceive = 0x02;   // self-clearing
constexpr uint8_t clearTransmit = 0x04;  // self-clearing
constexpr uint8_t dmaMode = 0x08;
constexpr uint8_t triggerMask = 0xC0;    // receive trigger level: 1, 4, 8, 14 bytes
}  // namespace FifoControl

namespace LineControl {
constexpr uint8_t wordLengthMask = 0x03;  // 5 + value data bits
constexpr uint8_t stopBitsTwo = 0x04;     // 1.5 with 5 data bits
constexpr uint8_t parityEnable = 0x08;
constexpr uint8_t evenParity = 0x10;
constexpr uint8_t stickParity = 0x20;
constexpr uint8_t breakControl = 0x40;
constexpr uint8_t divisorLatchAccess = 0x80;
}  // namespace LineControl

namespace ModemControl {
constexpr uint8_t dtr = 0x01;
constexpr uint8_t rts = 0x02;
constexpr uint8_t out1 = 0x04;
constexpr uint8_t out2 = 0x08;      // on a PC, gates the UART's interrupt onto the IRQ line
constexpr uint8_t loopback = 0x10;
constexpr uint8_t writable = 0x1F;  // bits 5-7 read 0
}  // namespace ModemControl

namespace LineStatus {
constexpr uint8_t dataReady = 0x01;
constexpr uint8_t overrun = 0x02;
constexpr uint8_t parityError = 0x04;
constexpr uint8_t framingError = 0x08;
constexpr uint8_t breakInterrupt = 0x10;
constexpr uint8_t holdingEmpty = 0x20;      // transmit holding register empty
constexpr uint8_t transmitterEmpty = 0x40;  // holding and shift registers both empty
constexpr uint8_t fifoError = 0x80;         // FIFO mode: an error in some byte still in the receive FIFO
constexpr uint8_t errors = overrun | parityError | framingError | breakInterrupt;
}  // namespace LineStatus

namespace ModemStatus {
constexpr uint8_t deltaCts = 0x01;
constexpr uint8_t deltaDsr = 0x02;
constexpr uint8_t trailingRi = 0x04;  // RI went from on to off
constexpr uint8_t deltaDcd = 0x08;
constexpr uint8_t deltas = 0x0F;
constexpr uint8_t cts = 0x10;
constexpr uint8_t dsr = 0x20;
constexpr uint8_t ri = 0x40;
constexpr uint8_t dcd = 0x80;
}  // namespace ModemStatus

// The baud-rate generator's input divided by 16: the rate at divisor 1.
constexpr uint32_t divisorBase = 115200;

}  // namespace uart
}  // namespace pcmodel

#endif
