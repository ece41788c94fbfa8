// Comparing and printing machine states.
#include "machine_state.h"

#include <algorithm>
#include <sstream>

#include "fault.h"

namespace pcmodel {

bool operator==(const MachineState& a, const MachineState& b)
{
    for (int port = 0; port < MachineState::ports; ++port)
        if (a.uartFitted[port] != b.uartFitted[port] || (a.uartFitted[port] && a.com[port] != b.com[port]))
            return false;
    return a.imr == b.imr && a.isr == b.isr && a.secondImr == b.secondImr && a.secondIsr == b.secondIsr &&
           std::equal(a.vectors, a.vectors + 256, b.vectors) && a.farBlocks == b.farBlocks;
}

std::string describeDifferences(const MachineState& expected, const MachineState& actual)
{
    std::ostringstream out;
    auto field = [&](const std::string& name, unsigned e, unsigned a) {
        if (e != a)
            out << name << ": expected " << format("0x%02X", e) << ", is " << format("0x%02X", a) << "\n";
    };
    for (int port = 0; port < MachineState::ports; ++port) {
        const UartState& e = expected.com[port];
        const UartState& a = actual.com[port];
        std::string p = "COM" + std::to_string(port + 1) + " ";
        if (expected.uartFitted[port] != actual.uartFitted[port]) {
            out << p << "UART: expected " << (expected.uartFitted[port] ? "one" : "none") << ", is "
                << (actual.uartFitted[port] ? "one" : "none") << "\n";
            continue;
        }
        if (!expected.uartFitted[port])
            continue;
        forEachField(e, a, [&](const char* label, unsigned inE, unsigned inA, bool) { field(p + label, inE, inA); });
    }
    field("8259 IMR", expected.imr, actual.imr);
    field("8259 ISR", expected.isr, actual.isr);
    field("second 8259 IMR", expected.secondImr, actual.secondImr);
    field("second 8259 ISR", expected.secondIsr, actual.secondIsr);
    for (int v = 0; v < 256; ++v)
        if (expected.vectors[v] != actual.vectors[v])
            out << format("vector %02Xh: expected %04X:%04X, is %04X:%04X\n", v, segmentOf(expected.vectors[v]),
                          offsetOf(expected.vectors[v]), segmentOf(actual.vectors[v]), offsetOf(actual.vectors[v]));
    field("far blocks in use", expected.farBlocks, actual.farBlocks);
    return out.str();
}

void PrintTo(const MachineState& state, std::ostream* out)
{
    for (int port = 0; port < MachineState::ports; ++port) {
        const UartState& s = state.com[port];
        if (!state.uartFitted[port]) {
            *out << format("COM%d no UART; ", port + 1);
            continue;
        }
        *out << format("COM%d", port + 1);
        forEachField(s, s, [&](const char* label, unsigned value, unsigned, bool isRegister) {
            *out << " " << label << " " << format(isRegister ? "%02X" : "%u", value);
        });
        *out << "; ";
    }
    *out << format("IMR %02X ISR %02X, second IMR %02X ISR %02X, far blocks %u; vectors 08h-0Fh", state.imr,
                   state.isr, state.secondImr, state.secondIsr, state.farBlocks);
    for (int v = 8; v < 16; ++v)
        *out << format(" %04X:%04X", segmentOf(state.vectors[v]), offsetOf(state.vectors[v]));
    *out << ", 70h-77h";
    for (int v = 0x70; v < 0x78; ++v)
        *out << format(" %04X:%04X", segmentOf(state.vectors[v]), offsetOf(state.vectors[v]));
    *out << format(", 1Bh %04X:%04X, 23h %04X:%04X", segmentOf(state.vectors[0x1B]), offsetOf(state.vectors[0x1B]),
                   segmentOf(state.vectors[0x23]), offsetOf(state.vectors[0x23]));
}

}  // namespace pcmodel
