// The bits of the UART's line status, modem status and modem control registers: what a program passes to
// SerialPort::lineStatus, modemStatus and setModemControl, and what it reads back from them. Masks combine
// bits of one namespace with |: lineStatus takes LineStatus bits, modemStatus ModemStatus bits,
// setModemControl ModemControl bits; lineStatusEvent and modemStatusEvent report LineStatus and
// ModemStatus bits.
#ifndef SERIAL_UART_BITS_H
#define SERIAL_UART_BITS_H

#include <stdint.h>

// MCR, the outputs: what setModemControl sets or clears. The open sets `open`; the close puts back the
// value found.
// MCR bits by their datasheet mnemonics (DTR, RTS, OUT1, OUT2, LOOP); `open` is not a bit but the driver's
// choice of them.
namespace ModemControl {
constexpr uint8_t dtr = 0x01;        // DTR
constexpr uint8_t rts = 0x02;        // RTS: driven by the service too while RTS/CTS flow control is on
constexpr uint8_t out1 = 0x04;       // OUT1
constexpr uint8_t out2 = 0x08;       // OUT2: gates the UART's interrupt output onto the bus
constexpr uint8_t loopback = 0x10;   // LOOP

// What the open sets: data terminal ready, request to send, and the interrupt output on the bus.
constexpr uint8_t open = dtr | rts | out2;   // 0x0B
}  // namespace ModemControl

// LSR: lineStatus's mask and result, lineStatusEvent's status.
namespace LineStatus {
constexpr uint8_t dataReady = 0x01;        // DR
constexpr uint8_t overrun = 0x02;          // OE
constexpr uint8_t parityError = 0x04;      // PE
constexpr uint8_t framingError = 0x08;     // FE
constexpr uint8_t breakInterrupt = 0x10;   // BI
constexpr uint8_t holdingEmpty = 0x20;     // THRE: THR empty, the next byte may be written
constexpr uint8_t transmitterEmpty = 0x40; // TEMT: THR and shift register both empty
constexpr uint8_t errors = overrun | parityError | framingError | breakInterrupt;  // cleared by reading LSR
}  // namespace LineStatus

// MSR: modemStatus's mask and result, modemStatusEvent's status. The four change bits are cleared by
// reading MSR.
namespace ModemStatus {
constexpr uint8_t deltaCts = 0x01;    // DCTS
constexpr uint8_t deltaDsr = 0x02;    // DDSR
constexpr uint8_t trailingRi = 0x04;  // TERI: RI has just ended
constexpr uint8_t deltaDcd = 0x08;    // DDCD
constexpr uint8_t cts = 0x10;         // CTS
constexpr uint8_t dsr = 0x20;         // DSR
constexpr uint8_t ri = 0x40;          // RI
constexpr uint8_t dcd = 0x80;         // DCD
}  // namespace ModemStatus

#endif
