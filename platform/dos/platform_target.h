// The primitives of the platform seam for DOS in real mode (the rest is declared in platform.h), tiny model
// (CS = DS = ES = SS, origin 0x100), built with g++ -m16. Included by platform.h; nothing else includes it.
//
// Code from g++ -m16 is 32-bit code with operand and address prefixes: it addresses the stack through ESP
// and assumes SS = DS = ES. Interrupt entries therefore never run compiled code on the stack they arrive on.
#ifndef PLATFORM_DOS_PLATFORM_TARGET_H
#define PLATFORM_DOS_PLATFORM_TARGET_H

#include <stdint.h>

namespace platform {

inline uint8_t inByte(uint16_t port)
{
    uint8_t value;
    asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

inline void outByte(uint16_t port, uint8_t value)
{
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

// "memory": no load or store of shared data may move across the change of the interrupt flag.
inline void disableInterrupts() { asm volatile("cli" : : : "memory"); }
inline void enableInterrupts() { asm volatile("sti" : : : "memory"); }

inline FarAddress getVector(uint8_t number)
{
    uint16_t segment, offset;
    uint16_t ax = static_cast<uint16_t>(0x3500 | number);
    // Function 35h returns the vector in ES:BX; compiled code relies on ES = DS, so ES is put back.
    asm volatile("pushw %%es\n\t"
                 "int $0x21\n\t"
                 "movw %%es, %%dx\n\t"
                 "popw %%es"
                 : "=b"(offset), "=d"(segment), "+a"(ax)
                 :
                 : "cc", "memory");
    return makeFar(segment, offset);
}

inline void setVector(uint8_t number, FarAddress to)
{
    uint16_t ax = static_cast<uint16_t>(0x2500 | number);
    // Function 25h takes the new vector in DS:DX.
    asm volatile("pushw %%ds\n\t"
                 "movw %%cx, %%ds\n\t"
                 "int $0x21\n\t"
                 "popw %%ds"
                 : "+a"(ax)
                 : "c"(farSegment(to)), "d"(farOffset(to))
                 : "cc", "memory");
}

// The entry's segment is the program's: DS, which is CS in the tiny model, and stays the program's where
// the code of another instance of the same binary runs on its data (ZELKFOS /U on the resident's).
inline FarAddress entryAddress(InterruptEntry entry)
{
    uint16_t programSegment;
    asm("movw %%ds, %0" : "=r"(programSegment));
    return makeFar(programSegment, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(entry)));
}

// The vector is part of the instruction, hence a template.
template <uint8_t number>
inline void softwareInterrupt()
{
    asm volatile("int %0" : : "i"(number) : "cc", "memory");
}

// FS is the scratch segment register for far access: compiled code never uses it and every interrupt entry
// saves and restores it. A byte, or the 16-bit or 32-bit word (low byte first) at offset, in one read: the
// register the compiler picks names the width.
template <typename Value>
inline Value farReadValue(FarAddress block, uint16_t offset)
{
    Value value;
    asm volatile("movw %w1, %%fs\n\t"
                 "mov %%fs:(%2), %0"
                 : "=q"(value)
                 : "r"(farSegment(block)), "r"(static_cast<uint32_t>(farOffset(block) + offset))
                 : "memory");
    return value;
}

inline uint8_t farRead(FarAddress block, uint16_t offset) { return farReadValue<uint8_t>(block, offset); }
inline uint16_t farReadWord(FarAddress block, uint16_t offset) { return farReadValue<uint16_t>(block, offset); }
inline uint32_t farReadDoubleWord(FarAddress block, uint16_t offset)
{
    return farReadValue<uint32_t>(block, offset);
}

inline void farWrite(FarAddress block, uint16_t offset, uint8_t value)
{
    asm volatile("movw %w0, %%fs\n\t"
                 "movb %2, %%fs:(%1)"
                 :
                 : "r"(farSegment(block)), "r"(static_cast<uint32_t>(farOffset(block) + offset)), "q"(value)
                 : "memory");
}

// The segment straight from the address's high word in memory: one instruction on the receive path.
inline void selectFar(const FarAddress& block)
{
    asm volatile("movw %0, %%fs" : : "m"(reinterpret_cast<const uint16_t*>(&block)[1]) : "memory");
}

// 16-bit addressing through DI: the offset needs no widening to a clean 32-bit register.
inline void farWriteSelected(uint16_t offset, uint8_t value)
{
    asm volatile("movb %1, %%fs:(%%di)" : : "D"(offset), "q"(value) : "memory");
}

inline uint8_t farReadSelected(uint16_t offset)
{
    uint8_t value;
    asm volatile("movb %%fs:(%%si), %0" : "=q"(value) : "S"(offset) : "memory");
    return value;
}

}  // namespace platform

// Bytes of private stack of a PLATFORM_INTERRUPT_ENTRY entry. Most of it is for what nests on it while the
// body has interrupts enabled: the timer's and the keyboard's handlers (the BIOS's and whatever other
// programs chain on them), and the entry of a higher IRQ until it switches to its own stack. DOS gives
// such handlers stacks of 128 bytes (STACKS=).
#define PLATFORM_ENTRY_STACK_BYTES 512

// The entry is written in .code16 with every operand size explicit and goes back to .code16gcc, the mode
// the compiler emits the rest of the file in. The stack the interrupt arrived on may belong to DOS, the BIOS
// or another program, with SS != DS and junk in the upper half of ESP; it carries only the saved registers.
// The body runs on the entry's own stack with SS = DS and ESP < 64 KiB. A single save slot per entry is
// enough: the entry is not re-entered before its IRET, because the body returns with interrupts disabled
// and its end-of-interrupt is the earliest point the same IRQ can come again. Each naked function ends
// in __builtin_unreachable(): its code never runs off its end, and without that the compiler puts a
// trap (UD2) there.
#define PLATFORM_ENTRY_STACK(stack) static uint32_t stack[PLATFORM_ENTRY_STACK_BYTES / 4]

// `count` stacks of `bytes` each (whole 32-bit words) for PLATFORM_INTERRUPT_ENTRY_FOR entries, an
// object of the program's with external linkage, and the top of the one at `index`, as prepareEntryFrame
// takes it.
#define PLATFORM_ENTRY_STACKS(stacks, count, bytes)                             \
    static_assert((bytes) % 4 == 0, "an entry's stack is whole 32-bit words"); \
    uint32_t stacks[count][(bytes) / 4]
#define PLATFORM_ENTRY_STACK_TOP(stacks, index) (stacks[index] + sizeof(stacks[index]) / 4)

// The entries' saves after PUSHAD, DS and ES made the program's (CS left in AX), and their
// restores from there to the IRET.
#define PLATFORM_ENTRY_SAVE_SEGMENTS \
    "pushw %%ds\n\t"                \
    "pushw %%es\n\t"                \
    "pushw %%fs\n\t"                \
    "movw %%cs, %%ax\n\t"           \
    "movw %%ax, %%ds\n\t"           \
    "movw %%ax, %%es\n\t"
#define PLATFORM_ENTRY_RESTORE_AND_RETURN \
    "popw %%fs\n\t"                      \
    "popw %%es\n\t"                      \
    "popw %%ds\n\t"                      \
    "popal\n\t"                          \
    "iret\n\t"

#define PLATFORM_INTERRUPT_ENTRY(entry, body) \
    PLATFORM_ENTRY_STACK(entry##_stack);      \
    PLATFORM_INTERRUPT_ENTRY_ON_STACK(entry, body, entry##_stack)

#define PLATFORM_INTERRUPT_ENTRY_ON_STACK(entry, body, stack)                                       \
    extern "C" void body();                                                                         \
    static struct {                                                                                 \
        uint32_t esp;                                                                               \
        uint16_t ss;                                                                                \
    } entry##_interrupted;                                                                          \
    extern "C" __attribute__((naked, used)) void entry()                                            \
    {                                                                                               \
        asm volatile(".code16\n\t"                                                                  \
                     "pushal\n\t"                                                                   \
                     PLATFORM_ENTRY_SAVE_SEGMENTS                                                   \
                     "movl %%esp, %c0\n\t"                                                          \
                     "movw %%ss, %c0+4\n\t"                                                         \
                     "movw %%ax, %%ss\n\t"                                                          \
                     "movl %1, %%esp\n\t"                                                           \
                     "cld\n\t"                                                                      \
                     "calll %c2\n\t"                                                                \
                     "lssl %c0, %%esp\n\t"                                                          \
                     PLATFORM_ENTRY_RESTORE_AND_RETURN                                              \
                     ".code16gcc"                                                                   \
                     :                                                                              \
                     : "i"(&entry##_interrupted), "i"(stack + PLATFORM_ENTRY_STACK_BYTES / 4),        \
                       "i"(&body));                                                                 \
        __builtin_unreachable();                                                                    \
    }

// The same entry running `body()` with the object's address in ESI, where the body takes it with
// PLATFORM_ENTRY_OBJECT, so that one body serves the entries of several objects. ESI rather than an
// argument register: EAX and EDX go to IN and OUT at once, and the copy out of them would cost the body
// an instruction on every interrupt. Each entry is only the save of the general registers and the
// object's address, then a jump to the rest, which is one for all the entries of a body: the object's
// EntryFrame member `frame` gives it the stack to switch to (the LSS that loads SS and ESP at once pays
// for the jump) and keeps the interrupted one. ESI outlives the call: the body's code preserves it.
// The entries and their rest share a section of their own (the link keeps or drops them together), so
// that the assembler makes each jump a short one.
#define PLATFORM_INTERRUPT_ENTRY_FOR(entry, body, object, frame)                                    \
    static_assert(__builtin_offsetof(decltype(object), frame) == body##_frame,                      \
                  "the entry's object keeps its frame where the body's rest looks for it");         \
    extern "C" __attribute__((naked, used, section(".text.entries." #body))) void entry()           \
    {                                                                                               \
        asm volatile(".code16\n\t"                                                                  \
                     "pushal\n\t"                                                                   \
                     "movl %0, %%esi\n\t"                                                           \
                     "jmp %c1\n\t"                                                                  \
                     ".code16gcc"                                                                   \
                     :                                                                              \
                     : "i"(&(object)), "i"(&body##_rest));                                          \
        __builtin_unreachable();                                                                    \
    }

// The part of PLATFORM_INTERRUPT_ENTRY_FOR's entries that follows their jump, with the general
// registers saved and the object in ESI: defined once for each body, in the file of its entries and
// before them, `frame` being the EntryFrame member of their objects' `Type`.
#define PLATFORM_ENTRY_REST(body, Type, frame)                                                      \
    constexpr uint16_t body##_frame = __builtin_offsetof(Type, frame);                              \
    __attribute__((naked, section(".text.entries." #body))) static void body##_rest()               \
    {                                                                                               \
        asm volatile(".code16\n\t"                                                                  \
                     PLATFORM_ENTRY_SAVE_SEGMENTS                                                   \
                     "movl %%esp, %c0(%%esi)\n\t"                                                   \
                     "movw %%ss, %c1(%%esi)\n\t"                                                    \
                     "lssl %c2(%%esi), %%esp\n\t"                                                   \
                     "cld\n\t"                                                                      \
                     "calll %c3\n\t"                                                                \
                     "lssl %c0(%%esi), %%esp\n\t"                                                   \
                     PLATFORM_ENTRY_RESTORE_AND_RETURN                                              \
                     ".code16gcc"                                                                   \
                     :                                                                              \
                     : "i"(body##_frame + __builtin_offsetof(platform::EntryFrame, interruptedEsp)), \
                       "i"(body##_frame + __builtin_offsetof(platform::EntryFrame, interruptedSs)),  \
                       "i"(body##_frame + __builtin_offsetof(platform::EntryFrame, top)), "i"(&body)); \
        __builtin_unreachable();                                                                    \
    }

namespace platform {

// The stack of a PLATFORM_INTERRUPT_ENTRY_FOR entry, in its object: SS:ESP of the empty stack, as LSS
// loads them, set by prepareEntryFrame from the stack's top (PLATFORM_ENTRY_STACK_TOP) before the entry
// goes on a vector; and the interrupted SS:ESP while the body runs.
struct EntryFrame {
    uint32_t top;
    uint16_t segment;
    uint32_t interruptedEsp;
    uint16_t interruptedSs;
} __attribute__((packed));

inline void prepareEntryFrame(EntryFrame& frame, uint32_t* top)
{
    uint16_t segment;
    asm("movw %%ds, %0" : "=r"(segment));
    frame.top = reinterpret_cast<uintptr_t>(top);
    frame.segment = segment;
}

}  // namespace platform

// The object a PLATFORM_INTERRUPT_ENTRY_FOR body was entered for, taken as the body's first statement.
#define PLATFORM_ENTRY_OBJECT(Type, name) \
    Type* name;                           \
    asm volatile("" : "=S"(name))

// Adds 1 to the 16-bit counter through CS (which equals DS in the tiny model, while DS on arrival need
// not) and returns; IRET restores the flags the increment changed.
#define PLATFORM_COUNTING_ENTRY(entry, counter)                                                     \
    extern "C" __attribute__((naked, used)) void entry()                                            \
    {                                                                                               \
        static_assert(sizeof(counter) == 2, "the counter is a 16-bit object");                      \
        asm volatile(".code16\n\t"                                                                  \
                     "incw %%cs:%c0\n\t"                                                            \
                     "iret\n\t"                                                                     \
                     ".code16gcc"                                                                   \
                     :                                                                              \
                     : "i"(&(counter)));                                                            \
        __builtin_unreachable();                                                                    \
    }

#endif
