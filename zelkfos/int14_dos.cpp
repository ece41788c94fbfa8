// ZELKFOS's entries on DOS: INT 14h with the signature programs look for, the timer tick and Ctrl-Break,
// and the far calls to other handlers. The entries arrive on whatever stack the caller had (SS need not be
// ours, and ESP's upper half may hold anything) and run the compiled code on stacks of their own.
#include <port_stacks.h>

#include "fossil.h"

namespace {

// INT 14h calls may nest (a timer hook's call arriving while the foreground's is under way): each level
// has its frame and its stack. A call past the last level is answered at once with AX = FFFFh.
constexpr uint16_t callLevels = 2;
// Each stack is the deepest use measured (tools/bench/fossil_count.py, which runs every function that
// does not wait or reboot on the path that goes deepest: 200 bytes for a call, 60 for the tick with a
// break handed on, the watchdog and a routine of the chain) and 256 bytes more for what runs on it that is
// not measured: the BIOS's video and keyboard services a call makes, the interrupts that nest on it (the
// first pushes of a port's entry before it switches, the BIOS's timer and keyboard handlers, the INT 1Ch
// handlers before ZELKFOS's), and on the tick's the routines of the tick chain. A call's
// (ZELKFOS_CALL_STACK_BYTES) is in fossil.h, for ZELKFOS /S and /U, which run their work on the first
// level's as such a call would (onResident), through fewer frames than a call's dispatch.
#define ZELKFOS_TICK_STACK_BYTES 320
#define ZELKFOS_TEXT(x) #x
#define ZELKFOS_NUMBER(x) ZELKFOS_TEXT(x)
constexpr uint16_t callStackBytes = ZELKFOS_CALL_STACK_BYTES;
constexpr uint16_t tickStackBytes = ZELKFOS_TICK_STACK_BYTES;

struct CallFrame {
    Registers registers;    // offsets 0 to 17, as Registers
    uint16_t spare;
    uint32_t savedEsp;      // offset 20
    uint16_t savedSs;       // offset 24
    uint16_t pad[3];
};
static_assert(sizeof(CallFrame) == 32, "the entry steps through the frames 32 bytes at a time");
static_assert(callLevels == 2, "the INT 14h entry has the number of levels written in");
// The entries address the registers by offset: AX 0, BX 2, CX 4, DX 6, SI 8, DS 10, DI 12, ES 14, FLAGS 16.
static_assert(__builtin_offsetof(Registers, dx) == 6 && __builtin_offsetof(Registers, ds) == 10 &&
                  __builtin_offsetof(Registers, di) == 12 && __builtin_offsetof(Registers, es) == 14 &&
                  __builtin_offsetof(Registers, flags) == 16,
              "the entries' offsets of the registers");
// The entries address these fields of the resident record by offset.
static_assert(__builtin_offsetof(Resident, previousTimer) == 4, "timerEntry chains through resident+4");
static_assert(__builtin_offsetof(Resident, previousBreak) == 8, "breakEntry chains through resident+8");
static_assert(__builtin_offsetof(Resident, keyboardBreaks) == 34, "breakEntry counts at resident+34");

}  // namespace

// The ports' interrupt stacks, sized as the ones below: the deepest use measured and 256 bytes for what
// nests on them unmeasured (port_stacks.h), in place of the library's 512. They are one region, the last of
// the resident part (the linker script puts .port_stacks just before resident_end), a slot a port served:
// the install gives the k-th port it serves the k-th slot (assignPortStack, through the table the open
// reads, which only the install uses) and keeps the resident part up to the end of the last slot given.
static_assert(portStackBytes >= PortStacks::smallest && portStackBytes % 16 == 0,
              "a port's interrupt stack takes at least PortStacks::smallest bytes, whole paragraphs");
extern "C" {
__attribute__((section(".port_stacks"))) uint32_t portStackSlots[PortStacks::ports][portStackBytes / 4];
}
uint32_t* portEntryStackTops[PortStacks::ports];

extern "C" {
CallFrame int14Frames[callLevels];
uint32_t int14Stacks[callLevels][callStackBytes / 4];
volatile uint8_t int14Depth;
uint32_t tickStack[tickStackBytes / 4];
volatile uint8_t tickBusy;
uint32_t tickSaved[2];
}

// The saved registers on the caller's stack, from SP after the pushes below: FS 0, ES 2, DS 4, then
// PUSHAD's EDI 6, ESI 10, EBP 14, ESP 18, EBX 22, EDX 26, ECX 30, EAX 34, and the INT's IP 38, CS 40,
// FLAGS 42.
asm(".pushsection .text.int14Entry, \"ax\", @progbits\n"
    ".code16\n"
    ".globl int14Entry\n"
    "int14Entry:\n"
    "    jmp 1f\n"
    "    .byte 0x90, 0x90, 0x90, 0x90\n"
    // Offset 6: the word and the highest function that programs read to find a FOSSIL driver.
    "    .word 0x1954\n"
    "    .byte 0x1B\n"
    "1:  pushal\n"
    "    pushw %ds\n"
    "    pushw %es\n"
    "    pushw %fs\n"
    // This level's frame in BP (whose own value is saved above), through CS: the call's registers go
    // into it as they came, FLAGS from the INT's frame.
    "    movzbw %cs:int14Depth, %bp\n"
    "    cmpw $2, %bp\n"
    "    jae 8f\n"
    "    incb %cs:int14Depth\n"
    "    shlw $5, %bp\n"
    "    addw $int14Frames, %bp\n"
    "    movw %ax, %cs:0(%bp)\n"
    "    movw %bx, %cs:2(%bp)\n"
    "    movw %cx, %cs:4(%bp)\n"
    "    movw %dx, %cs:6(%bp)\n"
    "    movw %si, %cs:8(%bp)\n"
    "    movw %ds, %cs:10(%bp)\n"
    "    movw %di, %cs:12(%bp)\n"
    "    movw %es, %cs:14(%bp)\n"
    "    movw %sp, %si\n"
    "    movw %ss:42(%si), %ax\n"
    "    movw %ax, %cs:16(%bp)\n"
    "    movl %esp, %cs:20(%bp)\n"
    "    movw %ss, %cs:24(%bp)\n"
    // dispatchCall(the frame's registers, the level as the calls under way), with interrupts disabled, on
    // this level's stack: int14Stacks + (level + 1) * callStackBytes. SI, the frame, outlives the call.
    "    movw %cs, %ax\n"
    "    movw %ax, %ds\n"
    "    movw %ax, %es\n"
    "    movw %bp, %si\n"
    "    movzbl int14Depth, %edx\n"
    "    imulw $" ZELKFOS_NUMBER(ZELKFOS_CALL_STACK_BYTES) ", %dx, %bx\n"
    "    addw $int14Stacks, %bx\n"
    "    decw %dx\n"
    "    movw %ax, %ss\n"
    "    movzwl %bx, %esp\n"
    "    movzwl %si, %eax\n"
    "    cld\n"
    "    calll dispatchCall\n"
    "    cli\n"
    "    lssl 20(%si), %esp\n"
    "    decb int14Depth\n"
    "    popw %fs\n"
    "    popw %es\n"
    "    popw %ds\n"
    "    popal\n"
    // The frame's registers, as the call left them, over the caller's (their upper halves stay). The
    // frame is found again from the level, which no other call can take before the IRET.
    "    pushw %bp\n"
    "    movzbw %cs:int14Depth, %bp\n"
    "    shlw $5, %bp\n"
    "    addw $int14Frames, %bp\n"
    "    movw %cs:0(%bp), %ax\n"
    "    movw %cs:2(%bp), %bx\n"
    "    movw %cs:4(%bp), %cx\n"
    "    movw %cs:6(%bp), %dx\n"
    "    movw %cs:8(%bp), %si\n"
    "    movw %cs:10(%bp), %ds\n"
    "    movw %cs:12(%bp), %di\n"
    "    movw %cs:14(%bp), %es\n"
    "    popw %bp\n"
    "    iret\n"
    "8:  popw %fs\n"
    "    popw %es\n"
    "    popw %ds\n"
    "    popal\n"
    "    movw $0xFFFF, %ax\n"
    "    iret\n"
    ".code16gcc\n"
    ".popsection\n");

// The timer tick: the previous handler first, as INT would call it, then the driver's work on a stack of
// its own. A tick that comes while that work is under way (a routine of the chain enabled interrupts)
// goes to the previous handler only.
asm(".pushsection .text.timerEntry, \"ax\", @progbits\n"
    ".code16\n"
    ".globl timerEntry\n"
    "timerEntry:\n"
    "    pushfw\n"
    "    lcall *%cs:resident+4\n"
    "    cli\n"
    "    cmpb $0, %cs:tickBusy\n"
    "    jne 1f\n"
    "    movb $1, %cs:tickBusy\n"
    "    pushal\n"
    "    pushw %ds\n"
    "    pushw %es\n"
    "    pushw %fs\n"
    "    movw %cs, %ax\n"
    "    movw %ax, %ds\n"
    "    movw %ax, %es\n"
    "    movl %esp, tickSaved\n"
    "    movw %ss, tickSaved+4\n"
    "    movw %ax, %ss\n"
    "    movl $tickStack+" ZELKFOS_NUMBER(ZELKFOS_TICK_STACK_BYTES) ", %esp\n"
    "    cld\n"
    "    calll timerTick\n"
    "    cli\n"
    "    lssl %cs:tickSaved, %esp\n"
    "    popw %fs\n"
    "    popw %es\n"
    "    popw %ds\n"
    "    popal\n"
    "    movb $0, %cs:tickBusy\n"
    "1:  iret\n"
    ".code16gcc\n"
    ".popsection\n");

// Ctrl-Break: counted for the ports' Ctrl-C flags (handed on at the next tick), then the previous handler.
asm(".pushsection .text.breakEntry, \"ax\", @progbits\n"
    ".code16\n"
    ".globl breakEntry\n"
    "breakEntry:\n"
    "    incw %cs:resident+34\n"
    "    ljmp *%cs:resident+8\n"
    ".code16gcc\n"
    ".popsection\n");

// callHandler(frame in EAX, handler in EDX): after the pushes, frame at 0(%bp), handler at 2(%bp), the
// caller's ES 6, DS 8.
asm(".pushsection .text.callHandlerEntry, \"ax\", @progbits\n"
    ".code16\n"
    ".globl callHandlerEntry\n"
    "callHandlerEntry:\n"
    "    pushal\n"
    "    pushw %ds\n"
    "    pushw %es\n"
    "    pushl %edx\n"
    "    pushw %ax\n"
    "    movw %sp, %bp\n"
    "    movw %ax, %si\n"
    "    movw 14(%si), %es\n"
    "    movw 0(%si), %ax\n"
    "    movw 2(%si), %bx\n"
    "    movw 4(%si), %cx\n"
    "    movw 6(%si), %dx\n"
    "    movw 12(%si), %di\n"
    "    pushw 10(%si)\n"
    "    movw 8(%si), %si\n"
    "    popw %ds\n"
    "    pushfw\n"
    "    lcall *2(%bp)\n"
    "    pushfw\n"
    "    pushw %ds\n"
    "    pushw %si\n"
    "    movw %ss, %si\n"
    "    movw %si, %ds\n"
    "    movw 0(%bp), %si\n"
    "    popw 8(%si)\n"
    "    popw 10(%si)\n"
    "    popw 16(%si)\n"
    "    movw %ax, 0(%si)\n"
    "    movw %bx, 2(%si)\n"
    "    movw %cx, 4(%si)\n"
    "    movw %dx, 6(%si)\n"
    "    movw %di, 12(%si)\n"
    "    movw %es, 14(%si)\n"
    "    addw $6, %sp\n"
    "    popw %es\n"
    "    popw %ds\n"
    "    popal\n"
    "    retl\n"
    ".code16gcc\n"
    ".popsection\n");

extern "C" void callHandlerEntry(Registers* r, platform::FarAddress handler);

void callHandler(uint8_t, platform::FarAddress handler, Registers& r) { callHandlerEntry(&r, handler); }

// LCALLW: the 16-bit far call a routine's RETF returns from (the compiler's .code16gcc would make it a
// 32-bit one).
void callFar(platform::FarAddress routine)
{
    asm volatile("pushal\n\t"
                 "pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "pushl %%edx\n\t"
                 "movw %%sp, %%bp\n\t"
                 "lcallw *(%%bp)\n\t"
                 "addw $4, %%sp\n\t"
                 "popw %%es\n\t"
                 "popw %%ds\n\t"
                 "popal"
                 :
                 : "d"(routine)
                 : "memory", "cc");
}

void reboot(bool warm)
{
    // The BIOS's reset flag at 0040:0072: 1234h skips the memory test.
    const uint16_t flag = warm ? 0x1234 : 0;
    asm volatile(".code16\n\t"
                 "movw %w0, %%fs\n\t"
                 "movw %w1, %%fs:0x72\n\t"
                 "ljmp $0xFFFF, $0x0000\n\t"
                 ".code16gcc"
                 :
                 : "r"(0x0040), "r"(flag)
                 : "memory");
    __builtin_unreachable();
}

// The table's entry is the offset, then the segment: a far address as it is laid out.
platform::FarAddress vectorInTable(uint8_t number)
{
    platform::FarAddress vector;
    asm volatile("movw %w1, %%fs\n\t"
                 "movl %%fs:(%2), %0"
                 : "=r"(vector)
                 : "r"(0), "r"(static_cast<uint32_t>(number) * 4)
                 : "memory");
    return vector;
}

// String moves: DS:SI to ES:DI, CX bytes, the direction flag clear as every entry leaves it.
void copyToFar(platform::FarAddress to, uint16_t at, const void* from, uint16_t count)
{
    uint16_t offset = static_cast<uint16_t>(platform::farOffset(to) + at);
    asm volatile("pushw %%es\n\t"
                 "movw %w3, %%es\n\t"
                 "rep movsb\n\t"
                 "popw %%es"
                 : "+S"(from), "+D"(offset), "+c"(count)
                 : "r"(platform::farSegment(to))
                 : "memory");
}

void copyFromFar(void* to, platform::FarAddress from, uint16_t at, uint16_t count)
{
    uint16_t offset = static_cast<uint16_t>(platform::farOffset(from) + at);
    asm volatile("pushw %%ds\n\t"
                 "movw %w3, %%ds\n\t"
                 "rep movsb\n\t"
                 "popw %%ds"
                 : "+S"(offset), "+D"(to), "+c"(count)
                 : "r"(platform::farSegment(from))
                 : "memory");
}

uint16_t signatureAt(platform::FarAddress handler)
{
    return platform::farReadWord(handler, 6);
}

// As the BIOS keeps it: columns at 0040:004A, the last row at 0040:0084 (0 on BIOSes older than the EGA's).
uint16_t screenSize()
{
    uint16_t kept;  // the columns, then the last row
    asm volatile("movw %w1, %%fs\n\t"
                 "movb %%fs:0x4A, %%al\n\t"
                 "movb %%fs:0x84, %%ah"
                 : "=a"(kept)
                 : "r"(0x0040)
                 : "memory");
    if (high(kept) == 0)
        kept = static_cast<uint16_t>(kept | 24 << 8);
    return static_cast<uint16_t>(kept + 0x100);  // the rows, one more than the last
}
