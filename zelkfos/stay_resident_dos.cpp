// Going resident on DOS: what the install keeps and the call that keeps it. Transient, like the installer.
#include <stdio.h>

#include "fossil.h"

// The end of the resident part, from the linker script (a paragraph boundary).
extern "C" char resident_end[];

uint16_t residentBytes() { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(resident_end) - 0x100); }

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
    uint16_t paragraphs = static_cast<uint16_t>((reinterpret_cast<uintptr_t>(resident_end) + 15) >> 4);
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
