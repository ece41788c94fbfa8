// The driver's optional features, each in a file of its own, and how the open reaches them without linking
// them into every program: a program carries a feature only when it can ask for it.
#ifndef SERIAL_PORT_FEATURES_H
#define SERIAL_PORT_FEATURES_H

#include <stdint.h>

#include <platform.h>
#include <serial_port.h>

struct PortControlBlock;
struct FlowControlFeature;

// Records what the UART at base is and how its FIFOs were found (uartType, fifosFound), and on a 16550A
// sets the bursts for trigger (1, 4, 8 or 14; anything else 8): the FCR value the open is to write,
// FifoControl::off where there are no usable FIFOs. The IRQ is masked; the rest of the block is as the
// open has set it so far.
uint8_t openFifos(PortControlBlock& b, uint16_t base, uint16_t trigger);

// The interrupt service's part of the FIFOs (fifo_service.cpp), reached through a weak reference and
// linked with openFifos: a character timeout takes the bytes below the trigger level. Interrupts enabled.
void serviceCharacterTimeout(PortControlBlock& b);
// The service's received data byte by byte (service_conditions.cpp), `count` of them, into the ring or
// through flow control. Interrupts disabled.
void receiveWithFlowControl(PortControlBlock& b, uint16_t count);

// Flow control (flow_control.cpp), beside flowControl's definition: the block's flowOps while the
// port has it.
extern const FlowControlFeature flowControlFeature;

// The interrupt service's part of RTS/CTS (flow_control.cpp), reached through a weak reference: a modem
// status interrupt on a port with RTS/CTS in force holds or resumes sending for the CTS in `modemStatus`.
// Interrupts enabled.
void followClearToSend(PortControlBlock& b, uint8_t modemStatus);

// The run paths of read and write (run_paths.cpp), beside blockTransfers' definition: the block's runs
// while the port moves runs of bytes, null while read and write go byte by byte through getChar and
// putChar (which they do on an object that overrides either, whatever the block says: the sealed form has
// no such object).
struct RunPathsFeature {
#if !defined(ZELK_SEALED_PORT)
    // Notes SerialPort's own getChar and putChar, from an object being constructed as a SerialPort.
    void (*noteOwnOperations)(SerialPort& object);
#endif
    // read and write on an object whose getChar and putChar are SerialPort's own, as those byte by byte
    // would do them: read's count (0 to 65535), write true; on any other object, having done nothing,
    // read -1 and write false.
    int32_t (*read)(SerialPort& object, PortControlBlock& b, char* buffer, uint16_t length, uint16_t timeout);
    bool (*write)(SerialPort& object, PortControlBlock& b, const char* buffer, uint16_t length);
};
extern const RunPathsFeature runPathsFeature;

// The second interrupt controller's part (second_controller.cpp): the block's second while its port is on
// an IRQ of the second controller. secondControllerLines gives it to the constructors that may need it.
struct SecondControllerFeature {
    // The entry of a port alone on its line of the second controller, by port index.
    const platform::InterruptEntry* entries;
    // The cascade input on the first controller, unmasked by the first port on the second and put back
    // by the last, after the port's own open and before its close go on.
    void (*openCascade)(const PortControlBlock& b);
    void (*closeCascade)(const PortControlBlock& b);
};

// The features an open may use; a null member is one the program has not linked. The constructor that
// takes PortSettings links them all, since its settings are known only when it runs. The other reads the
// library-wide settings, and reaches a feature only through a weak reference, which links nothing: a
// feature is there when the program names its setting, whose definition sits in the feature's file
// (fifoTrigger beside openFifos, flowControl beside flowControlFeature, blockTransfers beside
// runPathsFeature). A program that never names a setting cannot have changed it from its initial "off",
// and so never needs the feature. The run paths are in force when runPaths is not null: the library-wide
// constructor leaves it null unless blockTransfers is set.
struct PortFeatures {
    uint8_t (*openFifos)(PortControlBlock& b, uint16_t base, uint16_t trigger);
    const FlowControlFeature* flowControl;
    const RunPathsFeature* runPaths;
    const SecondControllerFeature* secondController;  // null: the open fails for a port on IRQ 8 to 15
};

#include "port_control_block.h"

// The settings and features of the open a constructor asks for, set by the constructor just before its
// common part (start) and read by openPort: at fixed addresses, which 16-bit code reaches in fewer bytes
// than through references to the constructor's stack. One open at a time.
extern PortSettings openSettings;
extern PortFeatures openFeatures;

// The constructors' common part, in each constructor's own code: most programs use one of the two.
inline void SerialPort::start(uint16_t bufferSize, int16_t ignoreBreakArgument, int16_t irq, uint16_t baseAddress)
{
    block = port >= 0 && port < static_cast<int16_t>(portCount) ? portBlocks[port] : nullptr;
#if !defined(ZELK_SEALED_PORT)
    if (openFeatures.runPaths != nullptr)
        openFeatures.runPaths->noteOwnOperations(*this);
#endif
    if (block != nullptr && block->owner == nullptr) {
        ignoreBreak = ignoreBreakArgument;
        openPort(*this, bufferSize, irq, baseAddress);
    }
}

#endif
