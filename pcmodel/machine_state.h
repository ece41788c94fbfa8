// The record of "the machine as it was": what a test snapshots before a program and compares after it.
#ifndef PCMODEL_MACHINE_STATE_H
#define PCMODEL_MACHINE_STATE_H

#include <stdint.h>

#include <ostream>
#include <string>

#include "far_address.h"
#include "uart.h"

namespace pcmodel {

// Which ports have a UART and those UARTs' registers (divisor latches and FIFO state included), the
// 8259's mask and in-service registers, the whole vector table and the far blocks in use. The registers
// of a port without a UART are all zero and never compared.
struct MachineState {
    bool uartFitted[2];
    UartState com[2];
    uint8_t imr;
    uint8_t isr;
    FarAddress vectors[256];
    unsigned farBlocks;
};
bool operator==(const MachineState& a, const MachineState& b);
inline bool operator!=(const MachineState& a, const MachineState& b) { return !(a == b); }
// The fields that differ, one a line ("" when equal); gtest prints states through PrintTo.
std::string describeDifferences(const MachineState& expected, const MachineState& actual);
void PrintTo(const MachineState& state, std::ostream* out);

}  // namespace pcmodel

#endif
