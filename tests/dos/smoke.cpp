// SMOKE.COM: proves the DOS platform on the target itself. It prints a transcript that the host compares
// byte for byte (so a broken conversion or CR LF shows), then one "ok"/"FAIL" line per check, and exits with
// the number of failed checks. COM1 must be wired to the echoing peer. Lines that start with "time:" carry
// measured durations, which differ from run to run.
//
//   SMOKE               every check
//   SMOKE status N      only the argument and input transcript, then exitProgram(N)
#include <new>
#include <pic_8259.h>
#include <platform.h>
#include <serial_port.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uart_8250.h>

using namespace platform;

namespace {

int failures;

void check(bool passed, const char* name, const char* detailFormat = "", long detail = 0)
{
    if (passed) {
        printf("ok %s\n", name);
        return;
    }
    ++failures;
    printf("FAIL %s: ", name);
    printf(detailFormat, detail);
    printf("\n");
}

void printConversions()
{
    printf("[%d] [%i] [%u] [%x] [%X]\n", -123, 45, 4000000000u, 0xabcdefu, 0xabcdefu);
    printf("[%ld] [%lu] [%lx] [%lX] [%ld]\n", -2147483647L - 1, 4294967295ul, 0x12345678ul, 0xdeadbeeful, 0L);
    printf("[%5d] [%-5d] [%05d] [%05d] [%-3d] [%2d]\n", 42, 42, 42, -42, 7, 12345);
    printf("[%8lx] [%08lX] [%5u] [%05u] [%*d] [%-*d]\n", 0xbeeful, 0xbeeful, 65535u, 9u, 4, 9, 4, 9);
    printf("[%s] [%6s] [%-6s] [%.2s] [%c] [%3c] [%-3c] [%%]\n", "abc", "abc", "abc", "abc", 'x', 'y', 'z');
    // A double the runtime cannot print still takes its eight bytes: the next argument must come out right.
    printf("[%o] [%#x] [%+d] [%.3d] [%p] [%f] [%d]\n", 8u, 255u, 5, 7, reinterpret_cast<void*>(0x1234), 1.5, 9);
    printf("two\nlines\n");
    char small[6];
    int wanted = snprintf(small, sizeof small, "%d", 1234567);
    printf("snprintf [%s] %d\n", small, wanted);
}

void printNumbers()
{
    static const char* const texts[] = {" \t\n\v\f\r42", "-17abc", "+8", "--5", "- 5", "2147483647",
                                        "-2147483648", "", "12 34", "0x1F", "007"};
    printf("atol:");
    for (const char* text : texts) printf(" %ld", atol(text));
    printf("\n");
}

void printArguments(int argc, char* argv[])
{
    printf("args: %d", argc);
    for (int i = 1; i < argc; ++i) printf(" [%s]", argv[i]);
    printf("\n");
}

void printVisible(const char* s)
{
    for (; *s != '\0'; ++s) {
        if (*s == '\n')
            printf("\\n");
        else if (*s == '\r')
            printf("\\r");
        else if (*s < ' ')
            printf("\\x%02x", static_cast<uint8_t>(*s));
        else
            printf("%c", *s);
    }
}

// Every line of standard input, through a buffer shorter than some lines.
void printInput()
{
    char line[32];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        printf("in: \"");
        printVisible(line);
        printf("\"\n");
    }
    printf("in: end\n");
    check(fgets(line, sizeof line, stdin) == nullptr, "input stays at its end");
}

struct Polymorphic {
    virtual ~Polymorphic() {}
    char payload[100];
};

struct Huge {
    Huge() { memset(bytes, 0x55, sizeof bytes); }
    char bytes[60000];
};

void checkHeap()
{
    // Fill the heap, give it all back, fill it again: free must merge the blocks to get them all back.
    void* blocks[64];
    int first = 0;
    while (first < 64 && (blocks[first] = malloc(1000)) != nullptr) ++first;
    for (int i = 0; i < first; ++i) memset(blocks[i], i, 1000);
    bool intact = true;
    for (int i = 0; i < first; ++i)
        for (int j = 0; j < 1000; ++j) intact = intact && static_cast<uint8_t*>(blocks[i])[j] == i;
    for (int i = 0; i < first; i += 2) free(blocks[i]);
    for (int i = 1; i < first; i += 2) free(blocks[i]);
    void* big = malloc(40000);
    check(big != nullptr, "heap merges freed blocks into one of 40000 bytes");
    free(big);
    int second = 0;
    while (second < 64 && (blocks[second] = malloc(1000)) != nullptr) ++second;
    for (int i = 0; i < second; ++i) free(blocks[i]);
    check(intact && first > 30 && first < 64 && second == first, "heap gives back every block", "%ld blocks",
          first);

    check(malloc(60000) == nullptr, "malloc beyond the heap is null");
    check(new (std::nothrow) char[60000] == nullptr, "nothrow new beyond the heap is null");
    Huge* huge = new Huge;
    check(huge == nullptr, "plain new beyond the heap is null before any constructor runs");
    Polymorphic* object = new Polymorphic;
    check(object != nullptr, "new and virtual delete of an object");
    delete object;
}

void checkFarStorage()
{
    check(allocateFar(0) == 0, "no far storage for 0 bytes");
    FarAddress a = allocateFar(32768);
    FarAddress b = allocateFar(32768);
    FarAddress program = entryAddress(nullptr);
    // Outside the program's own 64 KiB segment.
    bool outside = a != 0 && b != 0 && farOffset(a) == 0 && farOffset(b) == 0 &&
                   farSegment(a) >= farSegment(program) + 0x1000 && farSegment(b) >= farSegment(program) + 0x1000;
    check(outside, "far storage is two blocks above the program", "segment %lx", farSegment(a));
    if (!outside) return;
    for (uint16_t i = 0; i < 32768; ++i) farWrite(a, i, static_cast<uint8_t>(i * 7 + (i >> 8)));
    for (uint16_t i = 0; i < 32768; ++i) farWrite(b, i, static_cast<uint8_t>(~i));
    long wrong = 0;
    for (uint16_t i = 0; i < 32768; ++i) {
        wrong += farRead(a, i) != static_cast<uint8_t>(i * 7 + (i >> 8));
        wrong += farRead(b, i) != static_cast<uint8_t>(~i);
    }
    check(wrong == 0, "32 KiB of far storage read back", "%ld bytes differ", wrong);
    releaseFar(b);
    releaseFar(a);
    FarAddress again = allocateFar(32768);
    check(again == a, "released far storage is given out again");
    releaseFar(again);
}

// Vector 60h is free for user programs; INT 1Ch is the BIOS's hook on every timer tick.
const uint8_t userVector = 0x60;
const uint8_t timerTickVector = 0x1C;

volatile uint16_t softwareCount;  // written by softwareCounter, read here after the INTs
volatile uint16_t timerTicks;     // written by tickCounter at every tick while hooked

}  // namespace

PLATFORM_COUNTING_ENTRY(softwareCounter, softwareCount)
PLATFORM_COUNTING_ENTRY(tickCounter, timerTicks)

namespace {

void checkVectorsAndCounting()
{
    FarAddress saved = getVector(userVector);
    setVector(userVector, entryAddress(softwareCounter));
    check(getVector(userVector) == entryAddress(softwareCounter), "vector replaced");
    for (int i = 0; i < 5; ++i) asm volatile("int $0x60" : : : "memory");
    check(softwareCount == 5, "counting entry counts software interrupts", "count %ld", softwareCount);
    setVector(userVector, saved);
    check(getVector(userVector) == saved, "vector restored");
}

// COM1 at 9600 baud, 8N1, on IRQ 4; the registers are named as the driver names them.
const uint16_t com1 = 0x3F8;
const uint8_t com1Irq = 4;
const uint8_t com1Vector = Pic::firstVector + com1Irq;
const uint8_t com1IrqBit = 1 << com1Irq;
const uint16_t smokeDivisor = divisorFor(9600);

// The timer: channel 0 of the PIT, which the BIOS runs with the full reload of 65536 input clocks and
// whose output is IRQ 0, counted by INT 1Ch.
namespace Pit {
const uint16_t channel0 = 0x40;
const uint16_t command = 0x43;
const uint8_t latchChannel0 = 0x00;    // counter latch command for channel 0
const uint8_t readBackStatus0 = 0xE2;  // read-back command: latch channel 0's status (bits 3-1: the mode)
const uint32_t clocksPerTick = 65536;
}  // namespace Pit

volatile uint16_t received;      // written by com1Service, read by the foreground
volatile uint8_t lastReceived;   // written by com1Service with received
volatile uint16_t stackFaults;   // written by com1Service when its stack is not addressed by DS

// Writes through DS what the caller then reads through SS: they differ unless SS = DS.
__attribute__((noinline)) void storeThrough(volatile uint32_t* where, uint32_t value) { *where = value; }

}  // namespace

PLATFORM_INTERRUPT_ENTRY(com1Entry, com1Service)

extern "C" void com1Service()
{
    volatile uint32_t probe = 0;
    storeThrough(&probe, 0x1234ABCD);
    if (probe != 0x1234ABCD) ++stackFaults;
    // The interrupt controller is edge-triggered: leave nothing pending, or no new edge comes.
    for (;;) {
        uint8_t iir = inByte(com1 + UartRegister::interruptIdent);
        if (iir & InterruptIdent::nonePending) break;
        switch (iir & InterruptIdent::conditionMask) {
        case InterruptIdent::lineStatus:
            inByte(com1 + UartRegister::lineStatus);
            break;
        case InterruptIdent::receivedData:
            lastReceived = inByte(com1 + UartRegister::receiveBuffer);
            received = static_cast<uint16_t>(received + 1);
            break;
        case InterruptIdent::modemStatus:
            inByte(com1 + UartRegister::modemStatus);
            break;
        default:  // transmitter empty: reading IIR cleared it
            break;
        }
    }
    outByte(Pic::commandPort, Pic::endOfInterrupt);
}

namespace {

bool send(uint8_t byte)
{
    for (long spins = 0; spins < 100000; ++spins) {
        if (inByte(com1 + UartRegister::lineStatus) & LineStatus::holdingEmpty) {
            outByte(com1 + UartRegister::transmitHolding, byte);
            return true;
        }
    }
    return false;
}

bool awaitReceived(uint16_t count)
{
    for (int ms = 0; ms < 1000 && received < count; ++ms) waitMilliseconds(1);
    return received >= count;
}

// Spins with interrupts enabled on a stack that is not the program's: SS = stackSegment, junk in the upper
// half of ESP, as when an interrupt arrives inside DOS. Returns once `received` moves past `before`, or after
// a bounded number of spins.
void spinOnForeignStack(uint16_t stackSegment, uint16_t before)
{
    uint32_t spins = 3000000;
    asm volatile("movw %%ss, %%si\n\t"
                 "movl %%esp, %%edi\n\t"
                 "cli\n\t"
                 "movw %w1, %%ss\n\t"
                 "movl $0x5A5A7FF0, %%esp\n\t"
                 "sti\n"
                 "1:\n\t"
                 "cmpw %w2, %%cs:%c3\n\t"
                 "jne 2f\n\t"
                 "decl %0\n\t"
                 "jnz 1b\n"
                 "2:\n\t"
                 "cli\n\t"
                 "movw %%si, %%ss\n\t"
                 "movl %%edi, %%esp\n\t"
                 "sti"
                 : "+c"(spins)
                 : "r"(stackSegment), "r"(before), "i"(&received)
                 : "esi", "edi", "cc", "memory");
}

uint16_t pitCount()
{
    outByte(Pit::command, Pit::latchChannel0);
    uint8_t low = inByte(Pit::channel0);
    uint8_t high = inByte(Pit::channel0);
    return static_cast<uint16_t>(high << 8 | low);
}

// Runs of the count per timer tick: in mode 3 (square wave) it runs down from the reload twice, two counts
// per input clock; in mode 2 once, one count per clock.
uint16_t countRunsPerTick()
{
    outByte(Pit::command, Pit::readBackStatus0);
    return ((inByte(Pit::channel0) >> 1) & 0x03) == 3 ? 2 : 1;
}

// The wait under test counts the PIT's input clocks; the check measures it by the timer interrupts instead,
// which DOSBox raises in emulated time (so the host's clock, which drifts from DOSBox's under load, plays no
// part): the wait starts at a tick, and the clocks from its end to the next tick are counted as the wait
// counts them, over less than a tick. Both ends are taken as a tick is seen, so the delay in seeing one
// falls out. (Placing the ends by the count's value instead went wrong under load, where DOSBox can raise
// the interrupt just before the count wraps.)
bool tickPassed(uint16_t tick)
{
    for (uint32_t spins = 0; spins < 3000000; ++spins)
        if (timerTicks != tick) return true;
    return false;
}

uint16_t atNextTick()
{
    tickPassed(timerTicks);
    return timerTicks;
}

// Sets tick to the last tick seen and returns the input clocks from now to the next one.
int32_t clocksToNextTick(uint16_t& tick, uint16_t runs)
{
    disableInterrupts();
    tick = timerTicks;
    uint16_t last = pitCount();
    enableInterrupts();
    uint32_t counts = 0;
    for (uint32_t spins = 0; spins < 3000000 && timerTicks == tick; ++spins) {
        uint16_t count = pitCount();
        counts += static_cast<uint16_t>(last - count);
        last = count;
    }
    return static_cast<int32_t>(counts / runs);
}

// Tenths of a millisecond, at 11932 clocks to 10 ms (11931.82: 0.03 ms off in 2000).
long tenthsOfMs(int32_t clocks) { return static_cast<long>(clocks * 100 / 11932); }

struct UartState {
    uint8_t ier, lcr, mcr, dll, dlm, picMask;
    FarAddress vector;
};

UartState openCom1()
{
    UartState saved;
    saved.picMask = inByte(Pic::maskPort);
    outByte(Pic::maskPort, saved.picMask | com1IrqBit);  // mask the IRQ before the vector changes
    saved.vector = getVector(com1Vector);
    saved.ier = inByte(com1 + UartRegister::interruptEnable);
    saved.lcr = inByte(com1 + UartRegister::lineControl);
    saved.mcr = inByte(com1 + UartRegister::modemControl);
    outByte(com1 + UartRegister::lineControl, saved.lcr | LineControl::divisorLatchAccess);
    saved.dll = inByte(com1 + UartRegister::divisorLow);
    saved.dlm = inByte(com1 + UartRegister::divisorHigh);
    outByte(com1 + UartRegister::divisorLow, smokeDivisor & 0xFF);
    outByte(com1 + UartRegister::divisorHigh, smokeDivisor >> 8);
    outByte(com1 + UartRegister::lineControl,
            LineSettings::dataBits8 | LineSettings::parityNone | LineSettings::stopBits1);
    setVector(com1Vector, entryAddress(com1Entry));
    outByte(com1 + UartRegister::interruptEnable, InterruptEnable::receivedData);
    outByte(com1 + UartRegister::modemControl, ModemControl::open);
    // Clear whatever is pending so the first interrupt brings a fresh edge.
    inByte(com1 + UartRegister::lineStatus);
    inByte(com1 + UartRegister::receiveBuffer);
    inByte(com1 + UartRegister::interruptIdent);
    inByte(com1 + UartRegister::modemStatus);
    outByte(Pic::maskPort, saved.picMask & ~com1IrqBit);
    return saved;
}

void closeCom1(const UartState& saved)
{
    outByte(Pic::maskPort, inByte(Pic::maskPort) | com1IrqBit);
    outByte(com1 + UartRegister::interruptEnable, saved.ier);
    outByte(com1 + UartRegister::modemControl, saved.mcr);
    outByte(com1 + UartRegister::lineControl, saved.lcr | LineControl::divisorLatchAccess);
    outByte(com1 + UartRegister::divisorLow, saved.dll);
    outByte(com1 + UartRegister::divisorHigh, saved.dlm);
    outByte(com1 + UartRegister::lineControl, saved.lcr);
    setVector(com1Vector, saved.vector);
    outByte(Pic::maskPort, saved.picMask);
}

// The peer echoes every byte and logs it; the host checks the log for A (once or more), B, T, U.
void checkInterruptsAndWait()
{
    UartState saved = openCom1();

    // DOSBox connects to the peer about half a second after it starts; in case the program got here first,
    // A is repeated until its echo comes back.
    bool echoed = false;
    for (int attempt = 0; attempt < 5 && !echoed; ++attempt) echoed = send('A') && awaitReceived(1);
    check(echoed && lastReceived == 'A', "UART interrupt taken through the entry", "%ld bytes received", received);

    uint16_t before = received;
    FarAddress foreignStack = allocateFar(0x8000);
    if (foreignStack != 0) {
        send('B');
        spinOnForeignStack(farSegment(foreignStack), before);
        releaseFar(foreignStack);
    }
    check(foreignStack != 0 && received == before + 1 && lastReceived == 'B' && stackFaults == 0,
          "entry switches to its own stack from a foreign one", "stack faults %ld", stackFaults);

    before = received;
    FarAddress savedTick = getVector(timerTickVector);
    setVector(timerTickVector, entryAddress(tickCounter));
    uint16_t runs = countRunsPerTick();
    uint16_t startTick = atNextTick();
    disableInterrupts();  // the wait must turn them back on
    send('T');
    waitMilliseconds(2000);
    uint16_t ticks = static_cast<uint16_t>(timerTicks - startTick);
    uint16_t echoes = static_cast<uint16_t>(received - before);
    uint8_t echo = lastReceived;
    uint16_t endTick;
    int32_t rest = clocksToNextTick(endTick, runs);
    send('U');
    setVector(timerTickVector, savedTick);
    // 2000 ms is 36.4 timer ticks of 54.9 ms; the wait starts at a tick.
    check(ticks >= 36 && ticks <= 37, "timer ticks counted during the 2000 ms wait", "%ld ticks", ticks);
    // The wait adds 1/256 of the time asked (7 ms) for DOSBox's lead over the host's clock.
    long tenths = tenthsOfMs(static_cast<uint16_t>(endTick + 1 - startTick) * static_cast<int32_t>(Pit::clocksPerTick) -
                             rest);
    printf("time: the 2000 ms wait took %ld.%ld ms of emulated time\n", tenths / 10, tenths % 10);
    check(tenths >= 20000 && tenths <= 20200, "the 2000 ms wait lasts 2000 to 2020 ms of emulated time");
    check(echoes == 1 && echo == 'T', "UART interrupt taken during the wait", "%ld bytes", echoes);
    awaitReceived(static_cast<uint16_t>(before + 2));

    closeCom1(saved);
    check(getVector(com1Vector) == saved.vector && inByte(Pic::maskPort) == saved.picMask,
          "COM1 vector and mask restored");
}

}  // namespace

int programMain(int argc, char* argv[])
{
    printConversions();
    printNumbers();
    printArguments(argc, argv);
    printInput();
    if (argc == 3 && strcmp(argv[1], "status") == 0) exitProgram(static_cast<uint8_t>(atol(argv[2])));
    checkHeap();
    checkFarStorage();
    checkVectorsAndCounting();
    checkInterruptsAndWait();
    printf("%d failed\n", failures);
    return failures;
}
