// The host's primitives of the platform seam (the rest is declared in platform.h): every operation acts on
// the current PC model machine (pcmodel::Machine::current()), and interrupt entries are plain functions
// that the model's CPU calls. Included by platform.h; nothing else includes it.
#ifndef PLATFORM_HOST_PLATFORM_TARGET_H
#define PLATFORM_HOST_PLATFORM_TARGET_H

#include <stdint.h>

namespace platform {

uint8_t inByte(uint16_t port);
void outByte(uint16_t port, uint8_t value);
void disableInterrupts();
void enableInterrupts();

FarAddress getVector(uint8_t number);
void setVector(uint8_t number, FarAddress to);
FarAddress entryAddress(InterruptEntry entry);

void raiseInterrupt(uint8_t number);
template <uint8_t number>
inline void softwareInterrupt()
{
    raiseInterrupt(number);
}

uint8_t farRead(FarAddress block, uint16_t offset);
void farWrite(FarAddress block, uint16_t offset, uint8_t value);
inline uint16_t farReadWord(FarAddress block, uint16_t offset)
{
    return static_cast<uint16_t>(farRead(block, offset) | farRead(block, static_cast<uint16_t>(offset + 1)) << 8);
}
inline uint32_t farReadDoubleWord(FarAddress block, uint16_t offset)
{
    return farReadWord(block, offset) |
           static_cast<uint32_t>(farReadWord(block, static_cast<uint16_t>(offset + 2))) << 16;
}
void selectFar(FarAddress block);
void farWriteSelected(uint16_t offset, uint8_t value);
uint8_t farReadSelected(uint16_t offset);

// What a PLATFORM_INTERRUPT_ENTRY_FOR entry hands its body, in place of ESI on DOS.
extern void* entryObject;
// The block selectFar chose, in place of FS on DOS: every entry keeps it for the code it interrupted.
extern FarAddress selectedBlock;

// The model's CPU calls entries on the host's own stack: an entry's frame and stack are only names here.
struct EntryFrame {
};
inline void prepareEntryFrame(EntryFrame&, uint32_t*) {}

}  // namespace platform

// The model's CPU clears the interrupt flag on entry and restores it after the entry returns, which is
// the IRET; there are no registers or stacks to switch on the host.
#define PLATFORM_INTERRUPT_ENTRY(entry, body)                    \
    extern "C" void body();                                      \
    extern "C" void entry()                                      \
    {                                                            \
        platform::FarAddress selected = platform::selectedBlock; \
        body();                                                  \
        platform::selectedBlock = selected;                      \
    }

#define PLATFORM_ENTRY_STACK(stack) static uint32_t* const stack = nullptr
#define PLATFORM_ENTRY_STACKS(stacks, count, bytes) \
    static_assert((count) > 0 && (bytes) % 4 == 0, "an entry's stack is whole 32-bit words")
#define PLATFORM_ENTRY_STACK_TOP(stacks, index) static_cast<uint32_t*>(nullptr)
#define PLATFORM_INTERRUPT_ENTRY_ON_STACK(entry, body, stack) PLATFORM_INTERRUPT_ENTRY(entry, body)

#define PLATFORM_INTERRUPT_ENTRY_FOR(entry, body, object, stack) \
    extern "C" void entry()                                      \
    {                                                            \
        void* previous = platform::entryObject;                  \
        platform::FarAddress selected = platform::selectedBlock; \
        platform::entryObject = &(object);                       \
        body();                                                  \
        platform::selectedBlock = selected;                      \
        platform::entryObject = previous;                        \
    }
#define PLATFORM_ENTRY_REST(body, Type, frame) \
    static_assert(__builtin_offsetof(Type, frame) < sizeof(Type), "the body's objects have the frame")
#define PLATFORM_ENTRY_OBJECT(Type, name) Type* name = static_cast<Type*>(platform::entryObject)

#define PLATFORM_COUNTING_ENTRY(entry, counter) \
    extern "C" void entry() { ++(counter); }

#endif
