// Stand-ins for the keyboard and the clock in the terminal's DOSBox tests, where DOSBox raises neither
// INT 1Bh nor INT 23h from the keyboard, and the handshake and the clock those tests time against.
//   DTSHIM CONNECT     waits (at most 20 s) for the peer's hello byte (16h) on COM1 and takes it, so the
//                      next program finds DOSBox connected to the peer and nothing left to read
//   DTSHIM KEYS TEXT   puts TEXT in the BIOS keyboard buffer as if typed; ^M is Enter, ^C is Ctrl-C
//   DTSHIM BREAK TICKS stays resident and raises INT 1Bh once, TICKS timer ticks (55 ms each) later,
//                      inside the timer interrupt as the BIOS raises it inside the keyboard's
//   DTSHIM STREAM      stays resident and sends bytes on COM2 back to back at 4800 baud (one every
//                      2.08 ms), driven by its transmitter-empty interrupt: the first byte after each
//                      timer tick has bit 7 set, the rest count up in bits 6-0. The host times the bytes
//                      as they come, which maps its clock onto DOSBox's emulated one.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pic_8259.h>
#include <platform.h>
#include <uart_8250.h>

extern "C" char bss_end[];

namespace {

constexpr uint8_t userTimerVector = 0x1C;
constexpr uint16_t com1 = 0x3F8;
constexpr uint16_t com2 = 0x2F8;
constexpr uint8_t com2Irq = 3;
constexpr uint8_t peerHello = 0x16;
constexpr uint16_t connectTimeoutMs = 20000;
constexpr uint16_t divisor4800 = 24;
constexpr uint8_t eightDataBits = 0x03;
constexpr uint8_t tickMark = 0x80;
// The BIOS's count of timer ticks, its low byte at 0040:006C.
constexpr uint16_t biosTickSegment = 0x0040;
constexpr uint16_t biosTickOffset = 0x006C;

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

// Written only by streamEntry: the timer tick of the last byte sent (the low byte of the BIOS's count) and
// the count of bytes since it.
volatile uint8_t streamTick;
volatile uint8_t streamCount;

}  // namespace

// COM2's interrupt, with only the transmitter-empty interrupt enabled: reading IIR takes it and writing
// THR starts the next, so nothing is left pending when end-of-interrupt goes out (the controller is
// edge-triggered). A handful of instructions, touching memory through CS: the stream runs under the
// programs being timed and must take as little of their time as it can.
extern "C" __attribute__((naked, used)) void streamEntry()
{
    asm volatile(".code16\n\t"
                 "pushw %%ax\n\t"
                 "pushw %%dx\n\t"
                 "pushw %%ds\n\t"
                 "movw %[biosSegment], %%ax\n\t"
                 "movw %%ax, %%ds\n\t"
                 "movb %c[tickOffset], %%ah\n\t"
                 "popw %%ds\n\t"
                 "movw %[iir], %%dx\n\t"
                 "inb %%dx, %%al\n\t"
                 "cmpb %%ah, %%cs:%c[tick]\n\t"
                 "je 1f\n\t"
                 "movb %%ah, %%cs:%c[tick]\n\t"
                 "movb %%ah, %%al\n\t"
                 "orb %[mark], %%al\n\t"
                 "jmp 2f\n"
                 "1:\n\t"
                 "incb %%cs:%c[count]\n\t"
                 "movb %%cs:%c[count], %%al\n\t"
                 "andb %[notMark], %%al\n"
                 "2:\n\t"
                 "movw %[thr], %%dx\n\t"
                 "outb %%al, %%dx\n\t"
                 "movb %[eoi], %%al\n\t"
                 "outb %%al, %[pic]\n\t"
                 "popw %%dx\n\t"
                 "popw %%ax\n\t"
                 "iret\n\t"
                 ".code16gcc"
                 :
                 : [biosSegment] "i"(biosTickSegment), [tickOffset] "i"(biosTickOffset),
                   [iir] "i"(com2 + UartRegister::interruptIdent), [thr] "i"(com2 + UartRegister::transmitHolding),
                   [tick] "i"(&streamTick), [count] "i"(&streamCount), [mark] "i"(tickMark),
                   [notMark] "i"(static_cast<uint8_t>(~tickMark)), [eoi] "i"(Pic::endOfInterrupt),
                   [pic] "i"(Pic::commandPort));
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

[[noreturn]] void stayResident()
{
    fflush(stdout);
    // Function 31h keeps the program's code and data, counted in paragraphs from the PSP.
    uint16_t paragraphs = static_cast<uint16_t>((reinterpret_cast<uintptr_t>(bss_end) + 15) >> 4);
    asm volatile("int $0x21" : : "a"(static_cast<uint16_t>(0x3100)), "d"(paragraphs) : "memory");
    __builtin_unreachable();
}

[[noreturn]] void breakLater(int ticks)
{
    ticksToBreak = static_cast<uint16_t>(ticks);
    previousTick = platform::getVector(userTimerVector);
    platform::setVector(userTimerVector, platform::entryAddress(tickEntry));
    stayResident();
}

// Polls rather than taking COM1's interrupt: the program that runs next finds the UART as DOS left it.
int awaitPeer()
{
    uint16_t lineControl = platform::inByte(com1 + UartRegister::lineControl);
    platform::outByte(com1 + UartRegister::lineControl, lineControl & LineControl::withoutDivisorLatch);
    for (uint16_t ms = 0; ms < connectTimeoutMs; ++ms) {
        if (platform::inByte(com1 + UartRegister::lineStatus) & LineStatus::dataReady) {
            uint8_t byte = platform::inByte(com1 + UartRegister::receiveBuffer);
            if (byte == peerHello) return 0;
            printf("DTSHIM: COM1 received %02x, not the peer's hello\n", byte);
            return 1;
        }
        platform::waitMilliseconds(1);
    }
    printf("DTSHIM: no hello from the peer on COM1 within %u ms\n", connectTimeoutMs);
    return 1;
}

[[noreturn]] void streamOnCom2()
{
    uint8_t irqBit = static_cast<uint8_t>(1 << com2Irq);
    platform::outByte(Pic::maskPort, platform::inByte(Pic::maskPort) | irqBit);  // mask before the vector changes
    platform::setVector(Pic::firstVector + com2Irq, platform::entryAddress(streamEntry));
    platform::outByte(com2 + UartRegister::lineControl, LineControl::divisorLatchAccess);
    platform::outByte(com2 + UartRegister::divisorLow, divisor4800 & 0xFF);
    platform::outByte(com2 + UartRegister::divisorHigh, divisor4800 >> 8);
    platform::outByte(com2 + UartRegister::lineControl, eightDataBits);
    platform::outByte(com2 + UartRegister::interruptIdent, FifoControl::off);
    platform::outByte(com2 + UartRegister::modemControl, ModemControl::open);
    platform::outByte(com2 + UartRegister::interruptEnable, InterruptEnable::transmitterEmpty);
    platform::outByte(Pic::maskPort, platform::inByte(Pic::maskPort) & ~irqBit);
    // The first byte's leaving the holding register raises the first interrupt.
    platform::outByte(com2 + UartRegister::transmitHolding, 0);
    stayResident();
}

}  // namespace

int programMain(int argc, char* argv[])
{
    if (argc == 2 && strcmp(argv[1], "CONNECT") == 0)
        return awaitPeer();
    if (argc == 3 && strcmp(argv[1], "KEYS") == 0)
        return typeKeys(argv[2]);
    if (argc == 3 && strcmp(argv[1], "BREAK") == 0 && atol(argv[2]) > 0)
        breakLater(static_cast<int>(atol(argv[2])));
    if (argc == 2 && strcmp(argv[1], "STREAM") == 0)
        streamOnCom2();
    printf("usage: DTSHIM CONNECT | KEYS TEXT | BREAK TICKS | STREAM\n");
    return 255;
}
