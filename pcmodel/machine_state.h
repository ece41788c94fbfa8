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
// two 8259s' mask and in-service registers, the whole vector table and the far blocks in use. The registers
// of a port without a UART are all zero and never compared.
struct MachineState {
    static const int ports = 4;
    bool uartFitted[ports];
    UartState com[ports];
    uint8_t imr;  // the first controller's
    uint8_t isr;
    uint8_t secondImr;
    uint8_t secondIsr;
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
