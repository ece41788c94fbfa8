// Registers and bits of the 8250/16450/16550A UART, as the driver uses them, each bit with its datasheet
// mnemonic. The bits of LSR, MSR and MCR, which programs see too, are in the public <uart_bits.h>. Which of
// them the driver sets is its policy, in port_control_block.h, not here.
#ifndef SERIAL_UART_8250_H
#define SERIAL_UART_8250_H

#include <stdint.h>

#include <uart_bits.h>

// Offsets from the UART's base I/O address. R = read, W = written.
namespace UartRegister {
// With the divisor-latch access bit clear:
constexpr uint16_t receiveBuffer = 0;     // R  RBR: reading takes the byte and clears received data
constexpr uint16_t transmitHolding = 0;   // W  THR: writing clears a transmitter-empty interrupt
constexpr uint16_t interruptEnable = 1;   // RW IER
// With the divisor-latch access bit set:
constexpr uint16_t divisorLow = 0;        // RW DLL
constexpr uint16_t divisorHigh = 1;       // RW DLM
// Either way:
constexpr uint16_t interruptIdent = 2;    // R  IIR: reading clears a transmitter-empty interrupt it reports
                                          // W  FCR on UARTs with FIFOs; 0x00 turns the FIFOs off
constexpr uint16_t lineControl = 3;       // RW LCR
constexpr uint16_t modemControl = 4;      // RW MCR
constexpr uint16_t lineStatus = 5;        // R  LSR: reading clears the error bits and the line-status interrupt
constexpr uint16_t modemStatus = 6;       // R  MSR: reading clears the delta bits and the modem-status interrupt
constexpr uint16_t scratch = 7;           // RW SCR: no function; the 8250 has none
}  // namespace UartRegister

// IER.
namespace InterruptEnable {
constexpr uint8_t receivedData = 0x01;      // ERBFI: received data available (and, with FIFOs, timeout)
constexpr uint8_t transmitterEmpty = 0x02;  // ETBEI: transmitter holding register empty
constexpr uint8_t lineStatus = 0x04;        // ELSI: receiver line status
constexpr uint8_t modemStatus = 0x08;       // EDSSI: modem status
constexpr uint8_t unusedBits = 0xF0;        // always read 0 on the 8250 family: no UART when set
}  // namespace InterruptEnable

// IIR: bit 0 and the condition code in bits 3-1; bits 7-6 say whether FIFOs are on, bits 5-4 always read 0.
namespace InterruptIdent {
constexpr uint8_t nonePending = 0x01;       // IIR0 ("interrupt pending" when 0): set when none is pending
constexpr uint8_t conditionMask = 0x0E;     // IIR1-3, the interrupt ID below; IIR3 only ever set with FIFOs on
constexpr uint8_t lineStatus = 0x06;        // receiver line status (LSR: OE, PE, FE, BI)
constexpr uint8_t receivedData = 0x04;      // received data available; with FIFOs: at least the trigger level
constexpr uint8_t characterTimeout = 0x0C;  // with FIFOs: bytes below the trigger level, the line quiet
constexpr uint8_t transmitterEmpty = 0x02;  // THRE
constexpr uint8_t modemStatus = 0x00;       // MSR: DCTS, DDSR, TERI, DDCD
constexpr uint8_t alwaysZero = 0x30;        // IIR4-5: a floating bus reads these as 1: no UART there
constexpr uint8_t fifoMask = 0xC0;          // IIR6-7, "FIFOs enabled"
constexpr uint8_t fifosOn = 0xC0;           // 16550A with FIFOs enabled
constexpr uint8_t fifosUnusable = 0x80;     // 16550: FIFOs enabled but unreliable
}  // namespace InterruptIdent

// FCR, written at the IIR's address on UARTs with FIFOs (ignored by the 8250 and 16450).
namespace FifoControl {
constexpr uint8_t off = 0x00;
constexpr uint8_t enable = 0x01;            // FIFO enable
constexpr uint8_t clearReceive = 0x02;      // RCVR FIFO reset
constexpr uint8_t clearTransmit = 0x04;     // XMIT FIFO reset
constexpr uint8_t trigger1 = 0x00;          // RCVR trigger level, in bits 7-6
constexpr uint8_t trigger4 = 0x40;
constexpr uint8_t trigger8 = 0x80;
constexpr uint8_t trigger14 = 0xC0;
constexpr uint8_t transmitDepth = 16;       // bytes the transmit FIFO takes after a transmitter-empty interrupt
constexpr uint8_t receiveDepth = 16;        // bytes the receive FIFO holds
}  // namespace FifoControl

// LCR. The word length (WLS1-0) is in bits 1-0: LineSettings::dataBits5 to dataBits8.
namespace LineControl {
constexpr uint8_t stopBitsTwo = 0x04;         // STB: two stop bits (1.5 with five data bits)
constexpr uint8_t parityOdd = 0x08;           // PEN: parity on, odd
constexpr uint8_t parityEven = 0x18;          // PEN | EPS: parity on, even
constexpr uint8_t breakControl = 0x40;        // set break: holds the line in the spacing (break) state
constexpr uint8_t divisorLatchAccess = 0x80;  // DLAB: offsets 0 and 1 are DLL and DLM while set
constexpr uint8_t withoutDivisorLatch = 0x7F;
}  // namespace LineControl

#endif
