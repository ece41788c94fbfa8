// The registers of the modelled 8250-family UART: offsets from the base address and their bits.
#ifndef PCMODEL_UART_REGISTERS_H
#define PCMODEL_UART_REGISTERS_H

#include <stdint.h>

namespace pcmodel {
namespace uart {

// Offsets from the base address. With LCR's divisor-latch access bit (DLAB) clear:
const uint8_t rbrOffset = 0;  // read: receive buffer (clears received data)
const uint8_t thrOffset = 0;  // write: transmit holding (clears a transmitter-empty interrupt)
const uint8_t ierOffset = 1;  // read/write: interrupt enable
// With DLAB set:
const uint8_t dllOffset = 0;  // read/write: divisor latch, low byte
const uint8_t dlmOffset = 1;  // read/write: divisor latch, high byte
// Either way:
const uint8_t iirOffset = 2;  // read: interrupt identification (a read reporting THRE clears it)
const uint8_t fcrOffset = 2;  // write: FIFO control (16550A only; ignored by the older parts)
const uint8_t lcrOffset = 3;  // read/write: line control
const uint8_t mcrOffset = 4;  // read/write: modem control
const uint8_t lsrOffset = 5;  // read: line status (a read clears the error bits)
const uint8_t msrOffset = 6;  // read: modem status (a read clears the delta bits)
const uint8_t scrOffset = 7;  // read/write: scratch (not on the 8250)

namespace Ier {
const uint8_t receivedData = 0x01;     // ERBFI: data available (and FIFO timeout)
const uint8_t transmitterEmpty = 0x02; // ETBEI: transmit holding register empty
const uint8_t lineStatus = 0x04;       // ELSI: overrun, parity, framing error, break
const uint8_t modemStatus = 0x08;      // EDSSI: any MSR delta bit
const uint8_t writable = 0x0F;         // bits 4-7 read 0
}  // namespace Ier

namespace Iir {
const uint8_t nonePending = 0x01;
const uint8_t modemStatus = 0x00;
const uint8_t transmitterEmpty = 0x02;
const uint8_t receivedData = 0x04;
const uint8_t lineStatus = 0x06;
const uint8_t characterTimeout = 0x0C;  // FIFO mode only
const uint8_t fifosEnabled = 0xC0;      // both set while FCR's enable bit is set (16550A)
}  // namespace Iir

namespace Fcr {
const uint8_t enable = 0x01;
const uint8_t clearReceive = 0x02;   // self-clearing
const uint8_t clearTransmit = 0x04;  // self-clearing
const uint8_t dmaMode = 0x08;
const uint8_t triggerMask = 0xC0;    // receive trigger level: 1, 4, 8, 14 bytes
}  // namespace Fcr

namespace Lcr {
const uint8_t wordLengthMask = 0x03;  // 5 + value data bits
const uint8_t twoStopBits = 0x04;     // 1.5 with 5 data bits
const uint8_t parityEnable = 0x08;
const uint8_t evenParity = 0x10;
const uint8_t stickParity = 0x20;
const uint8_t setBreak = 0x40;
const uint8_t divisorLatchAccess = 0x80;
}  // namespace Lcr

namespace Mcr {
const uint8_t dtr = 0x01;
const uint8_t rts = 0x02;
const uint8_t out1 = 0x04;
const uint8_t out2 = 0x08;      // on a PC, gates the UART's interrupt onto the IRQ line
const uint8_t loopback = 0x10;
const uint8_t writable = 0x1F;  // bits 5-7 read 0
}  // namespace Mcr

namespace Lsr {
const uint8_t dataReady = 0x01;
const uint8_t overrunError = 0x02;
const uint8_t parityError = 0x04;
const uint8_t framingError = 0x08;
const uint8_t breakInterrupt = 0x10;
const uint8_t transmitterHoldingEmpty = 0x20;
const uint8_t transmitterEmpty = 0x40;
const uint8_t fifoError = 0x80;  // FIFO mode: an error in some byte still in the receive FIFO
const uint8_t errors = overrunError | parityError | framingError | breakInterrupt;
}  // namespace Lsr

namespace Msr {
const uint8_t deltaCts = 0x01;
const uint8_t deltaDsr = 0x02;
const uint8_t trailingEdgeRi = 0x04;  // RI went from on to off
const uint8_t deltaDcd = 0x08;
const uint8_t deltas = 0x0F;
const uint8_t cts = 0x10;
const uint8_t dsr = 0x20;
const uint8_t ri = 0x40;
const uint8_t dcd = 0x80;
}  // namespace Msr

// The baud-rate generator's input divided by 16: the rate at divisor 1.
const uint32_t divisorBase = 115200;

}  // namespace uart
}  // namespace pcmodel

#endif
