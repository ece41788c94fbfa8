// The driver's optional features, each in a file of its own, and how the open reaches them without linking
// them into every program: a program carries a feature only when it can ask for it.
#ifndef SERIAL_PORT_FEATURES_H
#define SERIAL_PORT_FEATURES_H

#include <stdint.h>

struct PortControlBlock;
struct FlowControlFeature;

// Records what the UART at base is and how its FIFOs were found (uartType, fifosFound), and on a 16550A
// sets the bursts for trigger (1, 4, 8 or 14; anything else 8): the FCR value the open is to write,
// FifoControl::off where there are no usable FIFOs. The IRQ is masked; the rest of the block is as the
// open has set it so far.
uint8_t openFifos(PortControlBlock& b, uint16_t base, uint16_t trigger);

// Flow control (flow_control.cpp), beside flowControl's definition: the block's flowOps while the
// port has it.
extern const FlowControlFeature flowControlFeature;

// The features an open may use; a null member is one the program has not linked. The constructor that
// takes PortSettings links them all, since its settings are known only when it runs. The other reads the
// library-wide settings, and reaches a feature only through a weak reference, which links nothing: a
// feature is there when the program names its setting, whose definition sits in the feature's file
// (fifoTrigger beside openFifos, flowControl beside flowControlFeature). A program that never names a setting cannot have changed it from
// its initial "off", and so never needs the feature.
struct PortFeatures {
    uint8_t (*openFifos)(PortControlBlock& b, uint16_t base, uint16_t trigger);
    const FlowControlFeature* flowControl;
};

#endif
