// Stand-ins for the keyboard and the clock in the terminal's DOSBox tests, where DOSBox raises neither
// INT 1Bh nor INT 23h from the keyboard.
//   DTSHIM WAIT MS     waits MS milliseconds
//   DTSHIM KEYS TEXT   puts TEXT in the BIOS keyboard buffer as if typed; ^M is Enter, ^C is Ctrl-C
//   DTSHIM BREAK TICKS stays resident and raises INT 1Bh once, TICKS timer ticks (55 ms each) later,
//                      inside the timer interrupt as the BIOS raises it inside the keyboard's
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <platform.h>

extern "C" char bss_end[];

namespace {

constexpr uint8_t userTimerVector = 0x1C;

// Counted down by tickEntry; it raises INT 1Bh when the count reaches 0 and then only chains.
volatile uint16_t ticksToBreak;
platform::FarAddress previousTick;

}  // namespace

// Runs inside the BIOS timer interrupt on whatever stack that has, so it touches only the flags and
// memory through CS, and chains to the handler it replaced.
extern "C" __attribute__((naked, used)) void tickEntry()
{
    asm volatile(".code16\n\t"
                 "cmpw $0, %%cs:%c0\n\t"
                 "je 1f\n\t"
                 "decw %%cs:%c0\n\t"
                 "jnz 1f\n\t"
                 "int $0x1b\n\t"
                 "1: ljmpw *%%cs:%c1\n\t"
                 ".code16gcc"
                 :
                 : "i"(&ticksToBreak), "i"(&previousTick));
}

namespace {

// INT 16h function 05h: stores a keystroke (scan code, character) at the end of the BIOS buffer.
bool pushKey(uint8_t scanCode, char character)
{
    uint16_t ax = 0x0500;
    uint16_t cx = static_cast<uint16_t>(scanCode << 8 | static_cast<uint8_t>(character));
    asm volatile("int $0x16" : "+a"(ax) : "c"(cx) : "cc", "memory");
    return (ax & 0xFF) == 0;
}

int typeKeys(const char* text)
{
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        uint8_t scanCode = 0;
        if (c == '^' && p[1] != '\0') {
            ++p;
            c = static_cast<char>(*p & 0x1F);
            scanCode = *p == 'M' ? 0x1C : *p == 'C' ? 0x2E : 0;
        }
        if (!pushKey(scanCode, c)) {
            printf("DTSHIM: the keyboard buffer is full\n");
            return 1;
        }
    }
    return 0;
}

[[noreturn]] void stayResident(int ticks)
{
    ticksToBreak = static_cast<uint16_t>(ticks);
    previousTick = platform::getVector(userTimerVector);
    platform::setVector(userTimerVector, platform::entryAddress(tickEntry));
    fflush(stdout);
    // Function 31h keeps the program's code and data, counted in paragraphs from the PSP.
    uint16_t paragraphs = static_cast<uint16_t>((reinterpret_cast<uintptr_t>(bss_end) + 15) >> 4);
    asm volatile("int $0x21" : : "a"(static_cast<uint16_t>(0x3100)), "d"(paragraphs) : "memory");
    __builtin_unreachable();
}

}  // namespace

int programMain(int argc, char* argv[])
{
    if (argc == 3 && strcmp(argv[1], "WAIT") == 0) {
        platform::waitMilliseconds(static_cast<uint16_t>(atol(argv[2])));
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "KEYS") == 0)
        return typeKeys(argv[2]);
    if (argc == 3 && strcmp(argv[1], "BREAK") == 0 && atol(argv[2]) > 0)
        stayResident(static_cast<int>(atol(argv[2])));
    printf("usage: DTSHIM WAIT MS | KEYS TEXT | BREAK TICKS\n");
    return 255;
}
