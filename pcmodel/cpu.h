// The modelled CPU's side of interrupts: the interrupt flag, the interrupt points of the program's code,
// and INT taken through the vector table, nested on the host stack.
#ifndef PCMODEL_CPU_H
#define PCMODEL_CPU_H

#include <stdint.h>

#include <functional>
#include <map>

#include "dos_memory.h"
#include "line.h"
#include "pic.h"

namespace pcmodel {

class Cpu {
public:
    // More port accesses than this in one interrupt, not counting those of interrupts nested in it, are a
    // ModelFault. A heavy sound service, a 16550A's full receive FIFO drained with a line-status read and
    // a settling delay around every byte and its transmit FIFO filled, makes 261; a service that loops on
    // a condition it never clears reaches the bound within a few milliseconds of virtual time.
    static const unsigned handlerAccessLimit = 2000;

    // `clock` is the machine's; `pic` is the first interrupt controller and `second` the one cascaded on
    // its IRQ 2, whose inputs raise vectors 70h to 77h; the vector table is read from `memory`;
    // `defaultHandler` does what a default vector's handler does beyond returning (see defaultVector),
    // after its run is counted.
    Cpu(const Microseconds& clock, Pic& pic, Pic& second, const DosMemory& memory,
        std::function<void(uint8_t)> defaultHandler);
    static const uint8_t secondVectors = 0x70;

    bool interruptsEnabled() const { return interruptsEnabled_; }
    void disableInterrupts() { interruptsEnabled_ = false; }
    void enableInterrupts();  // an interrupt point
    // Sets the flag without an interrupt point: DOS starting a program, the BIOS waiting for a key.
    void setInterruptFlag(bool on) { interruptsEnabled_ = on; }
    // Takes what is pending: a Ctrl-Break, then the 8259's request, while the flag is set.
    void interruptPoint();
    // INT number: the flag is cleared, the vector followed, the flag restored on return.
    void raiseInterrupt(uint8_t number);
    unsigned interruptDepth() const { return depth_; }
    unsigned defaultHandlerRuns(uint8_t number) const { return defaultRuns_[number]; }
    void pressCtrlBreak() { ctrlBreakPending_ = true; }  // INT 1Bh at the next interrupt point

    // Steps of the program's code (see Machine::step): counted, with actions a test sets at chosen ones.
    uint64_t steps() const { return steps_; }
    void atStep(uint64_t step, std::function<void()> action);
    void cancelStepActions() { stepActions_.clear(); }
    void step();

    // Counts a port access of the interrupt being handled (none outside one); true once that handler
    // has made more than handlerAccessLimit.
    bool countHandlerAccess();
    uint8_t handlerNumber() const { return handler_.number; }
    unsigned handlerAccesses() const { return handler_.portAccesses; }

private:
    void dispatch(uint8_t number);

    const Microseconds& now_;
    Pic& pic_;
    Pic& second_;
    const DosMemory& memory_;
    std::function<void(uint8_t)> defaultHandler_;

    bool interruptsEnabled_ = true;
    unsigned depth_ = 0;
    struct Handler {  // the innermost interrupt being handled
        uint8_t number;
        unsigned portAccesses;
    };
    Handler handler_ = {0, 0};
    bool ctrlBreakPending_ = false;
    unsigned defaultRuns_[256] = {};
    uint64_t steps_ = 0;
    std::multimap<uint64_t, std::function<void()>> stepActions_;
};

}  // namespace pcmodel

#endif
