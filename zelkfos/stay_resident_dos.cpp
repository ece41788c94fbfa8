// Going resident on DOS: what the install keeps and the call that keeps it. Transient, like the installer.
#include <stdio.h>

#include "fossil.h"

// The bounds of the code and constants of either part, from the linker script (the start-up's code apart,
// which may write itself).
extern "C" char start_end[];
extern "C" char resident_constants_end[];
extern "C" char transient_text_begin[];
extern "C" char transient_constants_end[];
// The ports' interrupt stacks (int14_dos.cpp), the last of the resident part, and the tops the open takes.
extern "C" uint32_t portStackSlots[PortStacks::ports][portStackBytes / 4];
extern uint32_t* portEntryStackTops[PortStacks::ports];

// Every instance of the program has the same code and constants, which nothing writes: the stamp of the
// resident (taken at the install) is this one's exactly when it is the same build.
uint32_t buildStamp()
{
    return stampOf(transient_text_begin, transient_constants_end, stampOf(start_end, resident_constants_end, 0));
}

// DOS's extended Ctrl-C checking (BREAK=ON) is off while the work runs: the close's own DOS calls (vectors,
// freeing the rings) would otherwise let a Ctrl-C end this program half way, on the resident's stack, with
// the removal half done. Console calls are checked either way, and the work makes none.
namespace {
uint8_t extendedBreakChecking(uint8_t setTo, bool set)
{
    uint16_t ax = set ? 0x3301 : 0x3300;
    uint16_t dx = setTo;
    asm volatile("int $0x21" : "+a"(ax), "+d"(dx) : : "cc", "memory");
    return static_cast<uint8_t>(dx);
}

uint16_t onResidentStack(uint16_t segment, ResidentWork work, uint16_t argument, platform::FarAddress to);
}  // namespace

uint16_t onResident(uint16_t segment, ResidentWork work, uint16_t argument, platform::FarAddress to)
{
    uint8_t breakChecking = extendedBreakChecking(0, false);
    extendedBreakChecking(0, true);
    uint16_t done = onResidentStack(segment, work, argument, to);
    extendedBreakChecking(breakChecking, true);
    return done;
}

namespace {
// The resident's level-0 frame keeps this program's SS:ESP (offset 20 and 24 of the frame, as the INT 14h
// entry keeps the caller's); the work's code is this program's own, at the offset the resident has it too.
uint16_t onResidentStack(uint16_t segment, ResidentWork work, uint16_t argument, platform::FarAddress to)
{
    uint32_t result = argument;
    uint32_t scratch;
    asm volatile(".code16\n\t"
                 "pushfw\n\t"
                 "pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "cli\n\t"
                 "movw %%bx, %%ds\n\t"
                 "cmpb $0, int14Depth\n\t"
                 "jne 1f\n\t"
                 "incb int14Depth\n\t"
                 "movl %%esp, int14Frames+20\n\t"
                 "movw %%ss, int14Frames+24\n\t"
                 "movw %%bx, %%es\n\t"
                 "movw %%bx, %%ss\n\t"
                 "movl $int14Stacks+%c5, %%esp\n\t"
                 "calll *%%edi\n\t"
                 "cli\n\t"
                 "lssl int14Frames+20, %%esp\n\t"
                 "decb int14Depth\n\t"
                 "jmp 2f\n"
                 "1:\n\t"
                 "movw $0xFFFF, %%ax\n"
                 "2:\n\t"
                 "popw %%es\n\t"
                 "popw %%ds\n\t"
                 "popfw\n\t"
                 ".code16gcc"
                 : "+a"(result), "+d"(to), "=c"(scratch)
                 : "b"(segment), "D"(work), "i"(ZELKFOS_CALL_STACK_BYTES)
                 : "cc", "memory");
    return static_cast<uint16_t>(result);
}
}  // namespace

// The slots after those of the ports served are not kept: the end of the last one given is the end.
uint16_t residentBytes(uint16_t ports)
{
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(portStackSlots + ports) - 0x100);
}

void assignPortStack(uint16_t port, uint16_t slot)
{
    portEntryStackTops[port] = PLATFORM_ENTRY_STACK_TOP(portStackSlots, slot);
}

uint16_t programSegment()
{
    uint16_t segment;
    asm("movw %%cs, %0" : "=r"(segment));
    return segment;
}

void stayResident(uint8_t status)
{
    fflush(stdout);
    // The environment's segment is at 002Ch of the program segment prefix.
    uint16_t environment;
    asm volatile("movw 0x2C, %0" : "=r"(environment));
    if (environment != 0) {
        platform::releaseFar(platform::makeFar(environment, 0));
        asm volatile("movw $0, 0x2C" : : : "memory");
    }
    // The program segment prefix and the resident part, up to the end of the last port's stack.
    uint16_t paragraphs = static_cast<uint16_t>((0x100u + resident.residentBytes + 15) >> 4);
    uint16_t ax = static_cast<uint16_t>(0x3100 | status);
    asm volatile("int $0x21" : : "a"(ax), "d"(paragraphs) : "memory");
    __builtin_unreachable();
}

void allocateFromTheTop(bool on)
{
    static uint16_t previous;
    uint16_t ax = 0x5800;
    uint16_t bx = 0;
    if (on) {
        asm volatile("int $0x21" : "+a"(ax) : : "cc");
        previous = ax;
        ax = 0x5801;
        bx = 0x0002;  // last fit
    } else {
        ax = 0x5801;
        bx = previous;
    }
    asm volatile("int $0x21" : "+a"(ax), "+b"(bx) : : "cc");
}
