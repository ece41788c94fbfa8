// ZELKFOS's resident part: the INT 14h interface (FOSSIL revision 5) on the library's ports, the state it
// keeps between calls, and the few machine operations it needs that differ between DOS and the host
// (int14_dos.cpp, int14_host.cpp).
#ifndef ZELKFOS_FOSSIL_H
#define ZELKFOS_FOSSIL_H

#include <platform.h>
#include <stdint.h>

#include <port_stacks.h>
#include <serial_port.h>

// The registers of one INT 14h call, as the entry saved them and writes them back. The layout is the
// DOS entry's (int14_dos.cpp addresses the fields by offset); DI and ES side by side are the far address
// ES:DI as memory holds one.
struct Registers {
    uint16_t ax;
    uint16_t bx;
    uint16_t cx;
    uint16_t dx;
    uint16_t si;
    uint16_t ds;
    uint16_t di;
    uint16_t es;
    uint16_t flags;
};

inline uint8_t high(uint16_t word) { return static_cast<uint8_t>(word >> 8); }
inline uint8_t low(uint16_t word) { return static_cast<uint8_t>(word & 0xFF); }

namespace Fossil {
constexpr uint16_t signature = 0x1954;   // AX after 04h; the word at offset 6 of the handler
constexpr uint8_t highestFunction = 0x1B;
constexpr uint8_t revision = 5;
constexpr uint16_t noPort = 0x00FF;     // DX for "no port": 00h to 03h do nothing
constexpr uint16_t ctrlCFlagKey = 0x4F50; // BX of 04h when ES:CX names the Ctrl-C flag byte
// ZELKFOS's own functions, for ZELKFOS /S and /U (numbers the interface leaves unused).
constexpr uint8_t identify = 0xD0;       // AX = residentKey, BX = resident bytes, CX = the locked divisor
                                         // (0: none), ES = the resident's segment, SI:DI its build stamp
constexpr uint16_t residentKey = 0x5A46;
}  // namespace Fossil

constexpr uint16_t servedPortCount = 4;
constexpr uint16_t tickChainSlots = 4;

// One port as the driver serves it. port is null for a port not served.
struct ServedPort {
    SerialPort* port;
    platform::FarAddress ctrlCFlag;  // 04h with BX=4F50h: the byte set on a keyboard break; 0 for none
    uint16_t rxSize;       // the bytes each ring holds (/R, /T); their rings have one place more
    uint16_t txSize;
    uint16_t base;
    uint8_t irq;
    uint8_t active;        // between 04h and 05h
    uint8_t ctrlCheck;     // 10h bit 0: ^C and ^K received are kept out of the input and reported
    uint8_t ctrlSeen;      // a keyboard break since the last 10h (the port notes ^C and ^K itself)
    uint8_t watchdog;      // 14h: reboot when carrier is lost
    uint8_t transmitOff;   // 10h bit 1
    uint16_t lastOverruns; // overruns and drops at the last 03h, to report new ones once
    uint16_t lastDropped;
    uint8_t vector;
    platform::FarAddress vectorEntry;  // what the install left in the IRQ's vector
};

// Everything the resident part keeps, one record.
struct Resident {
    platform::FarAddress previousInt14;
    platform::FarAddress previousTimer;
    platform::FarAddress previousBreak;
    platform::FarAddress tickChain[tickChainSlots];  // 16h: far routines called on every timer tick
    uint16_t psp;           // the resident's program segment
    uint16_t lockedDivisor; // /L: 00h keeps this divisor; 0 when the rate is not locked
    uint16_t residentBytes; // code and data kept resident, without the rings
    volatile uint16_t keyboardBreaks;  // Ctrl-Break presses counted by the break hook, not yet handed on
    ServedPort ports[servedPortCount];
    uint32_t buildStamp;    // buildStamp() of the program that installed
};

extern Resident resident;
// Where the install constructs the ports' SerialPort objects: resident, like everything they point to.
extern unsigned char portStorage[servedPortCount][sizeof(SerialPort)];

// Where the identification string lives (1Bh's pointer).
extern const char driverIdent[];

// What ZELKFOS /S shows of a port (describePort).
struct PortReport {
    uint16_t base;
    uint16_t irq;
    uint16_t divisor;
    uint16_t lineCode;    // data bits | parity | stop bits, as LineSettings codes
    uint16_t flow;        // FlowControl bits in force
    uint16_t uartType;
    uint16_t rxSize;
    uint16_t txSize;
    uint16_t rxWaiting;
    uint16_t txPending;
    uint16_t overruns;
    uint16_t parityErrors;
    uint16_t framingErrors;
    uint16_t breaks;
    uint16_t dropped;
    uint16_t active;
};

// The dispatcher: one INT 14h call on its registers, entered with interrupts disabled and run with them
// enabled (the entry disables them again for its way out). depth is how many calls were already under way when
// this one came (0 for a call from the foreground; 1 for one from, say, a timer hook that interrupted it).
// The DOS entries call this and timerTick by name.
extern "C" void dispatchCall(Registers& r, uint16_t depth);
// The timer tick's work (the INT 1Ch hook, after the previous handler): keyboard breaks handed to the
// ports' Ctrl-C flags, the carrier watchdog, the routines of the tick chain.
extern "C" void timerTick();
// Closes every port open (their destructors), as the removal and a failed install do.
void closePorts();

// What ZELKFOS /S and /U run themselves, on the resident's data (onResident): the resident part keeps none
// of this code. The removal: 0 done, every vector, both masks and the UARTs as found and the rings given
// back (the resident's own memory is the caller's to free); else 100h + the vector hooked after the driver.
uint16_t removeDriver(uint16_t, platform::FarAddress);
// The PortReport of a port into `to`: 1, or 0 for a port not served.
uint16_t describePort(uint16_t port, platform::FarAddress to);
using ResidentWork = uint16_t (*)(uint16_t, platform::FarAddress);
// Runs work(argument, to) on the data of the resident at `segment`, an instance of this very program (same
// buildStamp()), as an INT 14h call of the first level would run: on that level's stack, with a call that
// comes meanwhile taking the next. FFFFh, without running it, while a call is under way.
uint16_t onResident(uint16_t segment, ResidentWork work, uint16_t argument, platform::FarAddress to);
// On DOS, the bytes of each level's stack (int14_dos.cpp says what they are for).
#define ZELKFOS_CALL_STACK_BYTES 464
// On DOS, the bytes of a port's interrupt stack, a slot of the region at the resident part's end.
constexpr uint16_t portStackBytes = PortStacks::smallest;
// A value of the program's code and constants, alike only in the same build.
uint32_t buildStamp();
// The stamp of the bytes from `from` to `to` carried on from `stamp`: a 32-bit rotate-and-add sum.
uint32_t stampOf(const char* from, const char* to, uint32_t stamp);

// ---- the machine operations that differ between the targets -----------------------------------------

// Code and data that stay resident, without the rings, with `ports` ports served: what the install keeps of
// the program, up to the end of the last port's interrupt stack.
uint16_t residentBytes(uint16_t ports);
// Gives the port (by index) the slot-th of the ports' interrupt stacks, for its open to take: on DOS the
// install gives the ports it serves the first slots, in order, and keeps only those.
void assignPortStack(uint16_t port, uint16_t slot);
// While on, far storage comes from the top of memory (DOS's last-fit strategy), so that the rings do not
// sit above the part of the program the install gives back, leaving a hole.
void allocateFromTheTop(bool on);
// Ends the install: the environment given back, the resident part kept, the program ended with status.
[[noreturn]] void stayResident(uint8_t status);
// The program's own segment (the resident's, once installed).
uint16_t programSegment();

// The entries the vectors hold: INT 14h (its first bytes: a jump, then at offset 6 the signature word and
// the highest function), the timer tick (INT 1Ch) and Ctrl-Break (INT 1Bh).
extern "C" void int14Entry();
extern "C" void timerEntry();
extern "C" void breakEntry();
// Calls the interrupt handler at `handler`, one that vector `number` holds or held, as INT does (flags
// pushed, far call), with r's registers in and out: the previous INT 14h for ports the driver does not
// serve, the BIOS's keyboard and video, and the transient program's own INT 14h calls.
void callHandler(uint8_t number, platform::FarAddress handler, Registers& r);
// count bytes between near memory and far memory `at` bytes into a block (the caller's buffers of 18h,
// 19h and 1Bh, and the port report of /S).
void copyToFar(platform::FarAddress to, uint16_t at, const void* from, uint16_t count);
void copyFromFar(void* to, platform::FarAddress from, uint16_t at, uint16_t count);
// The vector as the table at 0000:0000 holds it, read without asking DOS.
platform::FarAddress vectorInTable(uint8_t number);
// The text screen: columns in the low byte, rows in the high byte.
uint16_t screenSize();
// The word at offset 6 of the interrupt handler at `handler`: Fossil::signature where a FOSSIL driver is.
uint16_t signatureAt(platform::FarAddress handler);
// A far call to a routine of the tick chain, which returns with RETF.
void callFar(platform::FarAddress routine);
// Jumps to the BIOS's reset entry: a cold start, or a warm one (the POST memory test skipped).
void reboot(bool warm);

#endif
