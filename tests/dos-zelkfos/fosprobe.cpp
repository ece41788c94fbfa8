// FOSPROBE: what the DOSBox check of ZELKFOS looks at. Without arguments it prints the machine state the
// driver must put back (the vectors it hooks, both interrupt masks, DOS's largest free block, COM1's and
// COM2's UART registers);
// with FOSSIL it finds the driver as programs do (the signature at offset 6 of the INT 14h handler) and
// makes a few calls on port 0 (COM1, wired to an echoing peer).
#include <platform.h>
#include <stdio.h>
#include <string.h>

// A routine for the driver's tick chain: counts the ticks it is called on and returns far.
volatile uint16_t tickCalls;
extern "C" void tickCounter();
asm(".pushsection .text.tickCounter, \"ax\", @progbits\n"
    ".code16\n"
    "tickCounter:\n"
    "    incw %cs:tickCalls\n"
    "    lret\n"
    ".code16gcc\n"
    ".popsection\n");

namespace {

struct Call {
    uint16_t ax, bx, cx, dx, es, di;
};

// INT 14h with the registers in and out; ES is c.es, or DS (for the buffers) where c.es is 0.
void int14(Call& c)
{
    uint16_t es = c.es;
    if (es == 0)
        asm("movw %%ds, %0" : "=r"(es));
    asm volatile("pushw %%es\n\t"
                 "movw %w5, %%es\n\t"
                 "int $0x14\n\t"
                 "popw %%es"
                 : "+a"(c.ax), "+b"(c.bx), "+c"(c.cx), "+d"(c.dx), "+D"(c.di)
                 : "r"(es)
                 : "cc", "memory");
}

uint16_t call(uint16_t ax, uint16_t dx = 0)
{
    Call c = {ax, 0, 0, dx, 0, 0};
    int14(c);
    return c.ax;
}

void printUart(const char* name, uint16_t base)
{
    platform::disableInterrupts();
    uint8_t ier = platform::inByte(static_cast<uint16_t>(base + 1));
    uint8_t lcr = platform::inByte(static_cast<uint16_t>(base + 3));
    uint8_t mcr = platform::inByte(static_cast<uint16_t>(base + 4));
    platform::outByte(static_cast<uint16_t>(base + 3), static_cast<uint8_t>(lcr | 0x80));
    uint8_t dll = platform::inByte(base);
    uint8_t dlm = platform::inByte(static_cast<uint16_t>(base + 1));
    platform::outByte(static_cast<uint16_t>(base + 3), lcr);
    platform::enableInterrupts();
    printf("%s ier=%02X lcr=%02X mcr=%02X dll=%02X dlm=%02X\n", name, ier, lcr, mcr, dll, dlm);
}

void printState()
{
    static const uint8_t vectors[] = {0x0B, 0x0C, 0x14, 0x1B, 0x1C, 0x23};
    for (uint8_t vector : vectors) {
        platform::FarAddress v = platform::getVector(vector);
        printf("vector %02X %04X:%04X\n", vector, platform::farSegment(v), platform::farOffset(v));
    }
    printf("masks %02X %02X\n", platform::inByte(0x21), platform::inByte(0xA1));
    // DOS's largest free block, in paragraphs: asking for all of memory fails and says how much there is.
    uint16_t ax = 0x4800, paragraphs = 0xFFFF;
    asm volatile("int $0x21" : "+a"(ax), "+b"(paragraphs) : : "cc", "memory");
    printf("largest free block %u paragraphs\n", paragraphs);
    printUart("com1", 0x3F8);
    printUart("com2", 0x2F8);
}

// The BIOS tick count's low byte.
uint8_t tick() { return platform::farRead(platform::makeFar(0x0040, 0x006C), 0); }

void waitTicks(uint8_t ticks)
{
    uint8_t start = tick();
    while (static_cast<uint8_t>(tick() - start) < ticks) {
    }
}

void probeFossil()
{
    platform::FarAddress handler = platform::getVector(0x14);
    uint16_t signature =
        static_cast<uint16_t>(platform::farRead(handler, 6) | platform::farRead(handler, 7) << 8);
    printf("signature %04X highest %02X\n", signature, platform::farRead(handler, 8));
    Call init = {0x0400, 0, 0, 0, 0, 0};
    int14(init);
    printf("init %04X %04X\n", init.ax, init.bx);
    printf("rate %04X\n", call(0x00E3) & 0x0008);
    printf("send %04X\n", call(0x0B5A));
    // The peer echoes: the byte comes back within a second (18 BIOS ticks).
    const platform::FarAddress ticks = platform::makeFar(0x0040, 0x006C);
    uint8_t start = platform::farRead(ticks, 0);
    uint16_t peeked = 0xFFFF;
    while (peeked == 0xFFFF && static_cast<uint8_t>(platform::farRead(ticks, 0) - start) < 18)
        peeked = call(0x0C00);
    printf("peek %04X\n", peeked);
    printf("receive %04X\n", peeked != 0xFFFF ? call(0x0200) : 0xFFFF);
    printf("status %04X\n", call(0x0300) & 0x6108);
    uint8_t info[19];
    memset(info, 0, sizeof info);
    Call c = {0x1B00, 0, sizeof info, 0, 0, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(info))};
    int14(c);
    platform::FarAddress ident = platform::makeFar(static_cast<uint16_t>(info[6] | info[7] << 8),
                                                   static_cast<uint16_t>(info[4] | info[5] << 8));
    char name[8] = {};
    for (uint16_t i = 0; i < 7; ++i)
        name[i] = static_cast<char>(platform::farRead(ident, i));
    printf("info %u bytes, revision %u, ident %s, rings %u %u\n", c.ax, info[2], name, info[8] | info[9] << 8,
           info[12] | info[13] << 8);

    // A block out through ES:DI, back from the echoing peer into another.
    char out[] = "block of bytes", back[32];
    memset(back, 0, sizeof back);
    Call w = {0x1900, 0, sizeof out - 1, 0, 0, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(out))};
    int14(w);
    waitTicks(5);
    Call r = {0x1800, 0, sizeof back - 1, 0, 0, static_cast<uint16_t>(reinterpret_cast<uintptr_t>(back))};
    int14(r);
    printf("block %u out, %u back: %s\n", w.ax, r.ax, back);

    // The tick chain calls a routine from then on, and no more once it is taken out.
    uint16_t codeSegment;
    asm("movw %%cs, %0" : "=r"(codeSegment));
    const uint16_t routine = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(tickCounter));
    Call add = {0x1601, 0, 0, routine, codeSegment, 0};
    int14(add);
    waitTicks(4);
    Call remove = {0x1600, 0, 0, routine, codeSegment, 0};
    int14(remove);
    uint16_t counted = tickCalls;
    waitTicks(3);
    printf("tick chain %04X %04X, called %s, then %s\n", add.ax, remove.ax, counted >= 2 ? "on ticks" : "never",
           tickCalls == counted ? "no more" : "still");
    // The keyboard and the screen, through the BIOS: no key is waiting in a headless DOSBox, and the cursor
    // goes where 11h puts it (15h's character moves it one column on).
    printf("key %04X\n", call(0x0D00));
    Call cursor = {0x1100, 0, 0, 0x050A, 0, 0};
    int14(cursor);
    call(0x152E);
    Call where = {0x1200, 0, 0, 0, 0, 0};
    int14(where);
    printf("cursor %04X\n", where.dx);
    call(0x0500);
}

}  // namespace

int programMain(int argc, char* argv[])
{
    if (argc > 1 && strcmp(argv[1], "FOSSIL") == 0)
        probeFossil();
    else
        printState();
    return 0;
}
