// The PC's two 8259 interrupt controllers, as the driver uses them: the first serves IRQ 0 to 7, the second
// IRQ 8 to 15, its output cascaded onto the first's IRQ 2.
#ifndef SERIAL_PIC_8259_H
#define SERIAL_PIC_8259_H

#include <stdint.h>

namespace Pic {
constexpr uint16_t commandPort = 0x20;   // W  OCW2
constexpr uint16_t maskPort = 0x21;      // RW IMR: bit n set masks IRQ n
constexpr uint8_t endOfInterrupt = 0x20; // non-specific EOI
constexpr uint16_t firstVector = 8;      // IRQ n raises interrupt n + 8
constexpr uint16_t secondCommandPort = 0xA0;  // W  OCW2 of the second
constexpr uint16_t secondMaskPort = 0xA1;     // RW IMR of the second: bit n set masks IRQ 8 + n
constexpr uint16_t secondVector = 0x70;       // IRQ 8 + n raises interrupt 70h + n
constexpr uint16_t cascadeIrq = 2;            // the first's input the second drives
// The ISA bus's IRQ 2 pin reaches the second controller's input 1 on every AT: a card set to IRQ 2
// interrupts as IRQ 9 (the BIOS's handler for 71h passes it on to 0Ah, for programs that hooked that).
constexpr uint16_t redirectedIrq2 = 9;
constexpr uint16_t firstIrqOfSecond = 8;
constexpr uint16_t lastIrq = 15;
}  // namespace Pic

#endif
