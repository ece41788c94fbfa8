// The second interrupt controller's part of the driver: its entries (in interrupt_service.cpp, kept only
// where this is) and the cascade input on the first controller. A program carries it only where a
// constructor call may open a port on one of its lines (serial_port.h, secondControllerLines).
#include "serial_port.h"

#include "port_control_block.h"
#include "port_features.h"

namespace {

// Whether an open port other than `b` has its IRQ on the second controller.
bool secondControllerInUse(const PortControlBlock& b)
{
    for (PortControlBlock* other : portBlocks)
        if (other != &b && other->owner != nullptr && other->second != nullptr)
            return true;
    return false;
}

// The cascade input on the first controller, as the first port on the second controller found it:
// unmasked while any port uses the second, put back when the last of them closes.
uint8_t cascadeFoundMasked;
constexpr uint8_t cascadeBit = 1u << Pic::cascadeIrq;

void openCascade(const PortControlBlock& b)
{
    if (secondControllerInUse(b))
        return;
    uint8_t mask = static_cast<uint8_t>(uartRead(Pic::maskPort));
    cascadeFoundMasked = mask & cascadeBit;
    if (cascadeFoundMasked)
        uartWrite(Pic::maskPort, static_cast<uint8_t>(mask & ~cascadeBit));
}

void closeCascade(const PortControlBlock& b)
{
    if (secondControllerInUse(b) || !cascadeFoundMasked)
        return;
    uartWrite(Pic::maskPort, static_cast<uint8_t>(uartRead(Pic::maskPort) | cascadeBit));
}

const SecondControllerFeature secondControllerFeature = {secondControllerEntries, openCascade, closeCascade};

}  // namespace

const SecondControllerFeature* secondControllerLines() { return &secondControllerFeature; }
