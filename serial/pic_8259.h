// The PC's master 8259 interrupt controller, as the driver uses it.
#ifndef SERIAL_PIC_8259_H
#define SERIAL_PIC_8259_H

#include <stdint.h>

namespace Pic {
constexpr uint16_t commandPort = 0x20;   // W  OCW2
constexpr uint16_t maskPort = 0x21;      // RW IMR: bit n set masks IRQ n
constexpr uint8_t endOfInterrupt = 0x20; // non-specific EOI
constexpr uint16_t firstVector = 8;      // IRQ n raises interrupt n + 8
}  // namespace Pic

#endif
