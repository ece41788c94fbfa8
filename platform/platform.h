// The seam between the system and the machine: every operation the driver, the break watcher and the
// programs ask of the PC. Each target supplies <platform_target.h>: inline real-mode code on DOS, the PC
// model on the host. Nothing above this header knows which target it is built for.
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include <stdint.h>

namespace platform {

// A real-mode far address: segment in the high word, offset in the low word. Interrupt vectors hold
// exactly this form, and ring storage is addressed by it.
typedef uint32_t FarAddress;

inline FarAddress makeFar(uint16_t segment, uint16_t offset)
{
    return (static_cast<FarAddress>(segment) << 16) | offset;
}
inline uint16_t farSegment(FarAddress address) { return static_cast<uint16_t>(address >> 16); }
inline uint16_t farOffset(FarAddress address) { return static_cast<uint16_t>(address & 0xFFFF); }

// An interrupt entry: code the CPU enters through a vector (see PLATFORM_INTERRUPT_ENTRY below).
typedef void (*InterruptEntry)();

// Declared here, defined by the target (inline where it can be):
//
//   uint8_t inByte(uint16_t port);                  one IN from an I/O port
//   void outByte(uint16_t port, uint8_t value);     one OUT to an I/O port
//   void disableInterrupts();                       CLI
//   void enableInterrupts();                        STI
//
//   FarAddress getVector(uint8_t number);           DOS get vector (INT 21h AH=35h)
//   void setVector(uint8_t number, FarAddress to);  DOS set vector (INT 21h AH=25h)
//   FarAddress entryAddress(InterruptEntry entry);  the far address to put in a vector for an entry
//
//   FarAddress allocateFar(uint16_t bytes);         far storage outside the program's segment, offset 0;
//                                                   0 when there is none (or bytes is 0)
//   void releaseFar(FarAddress block);              gives back what allocateFar returned
//   uint8_t farRead(FarAddress block, uint16_t offset);
//   void farWrite(FarAddress block, uint16_t offset, uint8_t value);
//   void selectFar(FarAddress block);               makes `block` (offset 0, as allocateFar gives) the one
//                                                   farWriteSelected writes to, for a
//   void farWriteSelected(uint16_t offset, uint8_t value);   run of writes with CPU interrupts disabled
//                                                   (the interrupt service's burst into the receive ring)
//
//   template <uint8_t number>
//   void softwareInterrupt();                       INT number, as a program raises one (the driver's
//                                                   self-test raises INT 1Bh as the BIOS does for Ctrl-Break)
//
//   void waitMilliseconds(uint16_t ms);             at least ms milliseconds, CPU interrupts enabled
//                                                   throughout (they are enabled on entry if they were not)
//   uint32_t milliseconds();                        a clock in milliseconds from an arbitrary start, that
//                                                   never goes backwards (until it wraps at 2^32)
//   [[noreturn]] void exitProgram(uint8_t status);  flushes console output and ends the program
//
// Every program's entry point is
//
//   int programMain(int argc, char* argv[]);
//
// called by the DOS start-up code, or on the host by the PC model's program runner; its result is the
// exit status.
//
// Interrupt entries are made by two macros, used at namespace scope:
//
//   PLATFORM_INTERRUPT_ENTRY(entry, body)
//       defines `extern "C" void entry()`, an interrupt entry that saves every CPU register the program's
//       code can change (the general registers, DS, ES and FS; GS is never used), runs
//       `extern "C" void body()` on a stack of its own in the program's segment, restores the registers
//       and returns from the interrupt (which restores the interrupt flag the CPU cleared on entry).
//       `body` starts with CPU interrupts disabled and must leave them disabled when it returns: it may
//       enable them in between, but the entry's own stack is reused by the next interrupt through it, so
//       the end-of-interrupt that lets the next one in is sent with interrupts disabled.
//
//   PLATFORM_COUNTING_ENTRY(entry, counter)
//       defines `extern "C" void entry()`, an interrupt entry that adds 1 to the 16-bit lvalue `counter`
//       (a static object of the program) with interrupts disabled and returns from the interrupt. It calls
//       nothing and never chains to another handler.

}  // namespace platform

int programMain(int argc, char* argv[]);

#include <platform_target.h>

#endif
