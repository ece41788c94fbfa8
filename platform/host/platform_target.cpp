// The platform operations on the current PC model machine, and the interrupt points of the library's code.
#include <platform.h>

#include "pcmodel/machine.h"
#include "tick_clock.h"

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

void raiseInterrupt(uint8_t number) { machine().raiseInterrupt(number); }

FarAddress allocateFar(uint16_t bytes) { return machine().allocateFar(bytes); }
void releaseFar(FarAddress block) { machine().releaseFar(block); }
uint8_t farRead(FarAddress block, uint16_t offset) { return machine().farRead(block, offset); }
void farWrite(FarAddress block, uint16_t offset, uint8_t value) { machine().farWrite(block, offset, value); }

FarAddress selectedBlock;
void selectFar(FarAddress block) { selectedBlock = block; }

void* entryObject;
void farWriteSelected(uint16_t offset, uint8_t value) { machine().farWrite(selectedBlock, offset, value); }
uint8_t farReadSelected(uint16_t offset) { return machine().farRead(selectedBlock, offset); }

void waitMilliseconds(uint16_t ms) { machine().waitMilliseconds(ms); }
// The clock's state is the program's, and each machine is a PC of its own whose program starts afresh.
uint32_t milliseconds()
{
    static TickClock clock;
    static uint64_t clockMachine = 0;
    if (machine().id() != clockMachine) {
        clock = TickClock();
        clockMachine = machine().id();
    }
    return clock.read();
}
void exitProgram(uint8_t status) { machine().exitProgram(status); }

}  // namespace platform

// The host build of the driver and the watcher carries the compiler's thread-sanitizer instrumentation
// with volatile accesses told apart (see CMakeLists.txt). There is no sanitizer runtime: these are the
// calls it makes, before each access. An access to a volatile field, state shared with an interrupt
// service, is a step of the machine, so that an interrupt can land between any two of them as it can on
// the CPU; every other access is the foreground's own and costs nothing. In the sanitizer build, which
// cannot carry that instrumentation, each basic block of the library is a step instead.
namespace {
void sharedAccess()
{
    if (pcmodel::Machine* machine = pcmodel::Machine::currentOrNull())
        machine->step();
}
}  // namespace

#define SHARED_ACCESS_HOOK(name) \
    extern "C" void name(void*) { sharedAccess(); }
#define PLAIN_ACCESS_HOOK(name) \
    extern "C" void name(void*) {}

SHARED_ACCESS_HOOK(__tsan_volatile_read1)
SHARED_ACCESS_HOOK(__tsan_volatile_read2)
SHARED_ACCESS_HOOK(__tsan_volatile_read4)
SHARED_ACCESS_HOOK(__tsan_volatile_read8)
SHARED_ACCESS_HOOK(__tsan_volatile_read16)
SHARED_ACCESS_HOOK(__tsan_volatile_write1)
SHARED_ACCESS_HOOK(__tsan_volatile_write2)
SHARED_ACCESS_HOOK(__tsan_volatile_write4)
SHARED_ACCESS_HOOK(__tsan_volatile_write8)
SHARED_ACCESS_HOOK(__tsan_volatile_write16)
PLAIN_ACCESS_HOOK(__tsan_read1)
PLAIN_ACCESS_HOOK(__tsan_read2)
PLAIN_ACCESS_HOOK(__tsan_read4)
PLAIN_ACCESS_HOOK(__tsan_read8)
PLAIN_ACCESS_HOOK(__tsan_read16)
PLAIN_ACCESS_HOOK(__tsan_write1)
PLAIN_ACCESS_HOOK(__tsan_write2)
PLAIN_ACCESS_HOOK(__tsan_write4)
PLAIN_ACCESS_HOOK(__tsan_write8)
PLAIN_ACCESS_HOOK(__tsan_write16)
PLAIN_ACCESS_HOOK(__tsan_unaligned_read2)
PLAIN_ACCESS_HOOK(__tsan_unaligned_read4)
PLAIN_ACCESS_HOOK(__tsan_unaligned_read8)
PLAIN_ACCESS_HOOK(__tsan_unaligned_read16)
PLAIN_ACCESS_HOOK(__tsan_unaligned_write2)
PLAIN_ACCESS_HOOK(__tsan_unaligned_write4)
PLAIN_ACCESS_HOOK(__tsan_unaligned_write8)
PLAIN_ACCESS_HOOK(__tsan_unaligned_write16)
PLAIN_ACCESS_HOOK(__tsan_vptr_read)

extern "C" void __tsan_init() {}
extern "C" void __tsan_vptr_update(void*, void*) {}
extern "C" void __tsan_read_range(void*, long) {}
extern "C" void __tsan_write_range(void*, long) {}
#ifndef ZELK_FUZZ_COVERAGE
extern "C" void __sanitizer_cov_trace_pc() { sharedAccess(); }
#endif
