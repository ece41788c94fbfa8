// The platform operations on the current PC model machine.
#include <platform.h>

#include "pcmodel/machine.h"

namespace platform {

namespace {
pcmodel::Machine& machine() { return pcmodel::Machine::current(); }
}  // namespace

uint8_t inByte(uint16_t port) { return machine().in(port); }
void outByte(uint16_t port, uint8_t value) { machine().out(port, value); }
void disableInterrupts() { machine().disableInterrupts(); }
void enableInterrupts() { machine().enableInterrupts(); }

FarAddress getVector(uint8_t number) { return machine().dosGetVector(number); }
void setVector(uint8_t number, FarAddress to) { machine().dosSetVector(number, to); }
FarAddress entryAddress(InterruptEntry entry) { return pcmodel::hostEntryAddress(entry); }

FarAddress allocateFar(uint16_t bytes) { return machine().allocateFar(bytes); }
void releaseFar(FarAddress block) { machine().releaseFar(block); }
uint8_t farRead(FarAddress block, uint16_t offset) { return machine().farRead(block, offset); }
void farWrite(FarAddress block, uint16_t offset, uint8_t value) { machine().farWrite(block, offset, value); }

namespace {
FarAddress selectedBlock;
}
void selectFar(FarAddress block) { selectedBlock = block; }
void farWriteSelected(uint16_t offset, uint8_t value) { machine().farWrite(selectedBlock, offset, value); }

void waitMilliseconds(uint16_t ms) { machine().waitMilliseconds(ms); }
void exitProgram(uint8_t status) { machine().exitProgram(status); }

}  // namespace platform
