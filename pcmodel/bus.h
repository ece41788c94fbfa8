// The modelled ISA I/O bus: address decoding to the two 8259s, the timer and the UARTs, and the log of
// every access.
#ifndef PCMODEL_BUS_H
#define PCMODEL_BUS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "cpu.h"
#include "event_loop.h"
#include "far_address.h"
#include "pic.h"
#include "recent_log.h"
#include "timer.h"
#include "uart.h"

namespace pcmodel {

enum class AccessKind : uint8_t {
    port,       // an IN, or an OUT (isWrite)
    getVector,  // DOS get vector: `vector` is what it returned
    setVector,  // DOS set vector (isWrite): `vector` is what it stored
};

// One entry of the machine's access log: an IN or OUT on the bus, or a DOS vector call, in the order
// the program made them.
struct PortAccess {
    Microseconds at;
    uint16_t port;  // the I/O address; 0 for a vector call
    uint8_t value;
    bool isWrite;
    bool interruptsEnabled;  // the CPU's interrupt flag as the access was made
    AccessKind kind = AccessKind::port;
    uint8_t number = 0;     // the vector of a vector call
    FarAddress vector = 0;  // the address a vector call read or stored
};
bool operator==(const PortAccess& a, const PortAccess& b);

class Bus {
public:
    static const Microseconds accessTime = 1;  // one ISA bus cycle, rounded up

    // The log keeps the last `logLimit` entries.
    Bus(Cpu& cpu, EventLoop& loop, Pic& pic, Pic& second, Timer& timer, size_t logLimit);

    // Puts a UART's eight registers at base..base+7.
    void fitUart(uint16_t base, Uart& uart);

    // Each access is a step of the program's code, is logged, and takes accessTime. An address nothing
    // decodes floats high.
    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t value);
    // DOS's vector calls go into the same log, in order with the port accesses.
    void logVectorCall(AccessKind kind, uint8_t number, FarAddress address);

    // The accesses since the last clear (fails loudly if older ones went).
    const std::vector<PortAccess>& log() const { return log_.entries(); }
    // The port accesses to addresses first..last.
    std::vector<PortAccess> accesses(uint16_t first, uint16_t last) const;
    void clearLog() { log_.clear(); }

private:
    struct UartWindow {
        uint16_t base;
        Uart* uart;
    };
    const UartWindow* uartAt(uint16_t port) const;
    void countHandlerAccess();

    Cpu& cpu_;
    EventLoop& loop_;
    Pic* picAt(uint16_t port);

    Pic& pic_;
    Pic& second_;
    Timer& timer_;
    std::vector<UartWindow> uarts_;
    RecentLog<PortAccess> log_;
};

}  // namespace pcmodel

#endif
