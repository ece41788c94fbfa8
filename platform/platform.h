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

// Each target's <platform_target.h> defines the primitives, inline where it can (real-mode code on DOS):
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
//   uint8_t farRead(FarAddress block, uint16_t offset);
//   uint16_t farReadWord(FarAddress block, uint16_t offset);        the word at offset, low byte first
//   uint32_t farReadDoubleWord(FarAddress block, uint16_t offset);  the same for 32 bits
//   void farWrite(FarAddress block, uint16_t offset, uint8_t value);
//   void selectFar(FarAddress block);               makes `block` (offset 0, as allocateFar gives) the one
//                                                   farWriteSelected writes to and farReadSelected reads
//   void farWriteSelected(uint16_t offset, uint8_t value);   from, until the next selectFar, farRead or
//   uint8_t farReadSelected(uint16_t offset);       farWrite (the rings' accesses); an interrupt entry
//                                                   keeps the selection of the code it interrupts
//
//   template <uint8_t number>
//   void softwareInterrupt();                       INT number, as a program raises one (the driver's
//                                                   self-test raises INT 1Bh as the BIOS does for Ctrl-Break)
//
// and the two macros that make interrupt entries, described below. The operations declared in this
// header are out of line on both targets.

// Far storage outside the program's segment, offset 0; 0 when there is none (or bytes is 0).
FarAddress allocateFar(uint16_t bytes);
// Gives back what allocateFar returned (0 is given back as nothing).
void releaseFar(FarAddress block);

// At least ms milliseconds, CPU interrupts enabled throughout (they are enabled on entry if they were not).
void waitMilliseconds(uint16_t ms);
// A clock in milliseconds from an arbitrary start, for timeouts, elapsed times and rates: it never goes
// backwards (until it wraps at 2^32) and runs on across midnight, when the BIOS's tick count starts again.
uint32_t milliseconds();
// Flushes console output and ends the program.
[[noreturn]] void exitProgram(uint8_t status);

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
//   PLATFORM_ENTRY_STACK(stack);
//   PLATFORM_INTERRUPT_ENTRY_ON_STACK(entry, body, stack)
//       the same entry on a private stack defined apart, so that entries of which at most one is ever
//       on a vector (a port's entries for the first controller, the second and a shared line) share one.
//
//   PLATFORM_ENTRY_REST(body, T, frame);
//   PLATFORM_INTERRUPT_ENTRY_FOR(entry, body, object, frame)
//       the same running `void body()`, which takes the static `object` the entry names with
//       PLATFORM_ENTRY_OBJECT(T, name) as its first statement: one body serves the entries of several
//       objects, and the part of them after the object is named is one for the body, defined once with
//       PLATFORM_ENTRY_REST before its entries in the same file (T the objects' type).
//       `frame` is the object's platform::EntryFrame member, which names the entry's stack:
//       prepareEntryFrame(object.frame, top) before the entry goes on a vector, `top` the top of one of
//       the stacks PLATFORM_ENTRY_STACKS defines:
//
//         PLATFORM_ENTRY_STACKS(stacks, count, bytes);    `count` stacks of `bytes` each
//         PLATFORM_ENTRY_STACK_TOP(stacks, index)         the top of the one at `index`
//
//       (on the host, whose entries run on the host's stack, no storage and null tops). Entries of one
//       object share its stack, as above.
//
//   PLATFORM_COUNTING_ENTRY(entry, counter)
//       defines `extern "C" void entry()`, an interrupt entry that adds 1 to the 16-bit lvalue `counter`
//       (a static object of the program) with interrupts disabled and returns from the interrupt. It calls
//       nothing and never chains to another handler.

// Files, by the DOS handle calls on DOS and on the host's own files on the host. Names are DOS names,
// '\\' separating folders (the host turns it into its own separator). Every operation returns a DOS
// error code, FileError::none (0) on success; fileErrorMessage() says what a code means.
typedef uint16_t FileHandle;

namespace FileError {
const uint16_t none = 0x00;
const uint16_t invalidFunction = 0x01;
const uint16_t fileNotFound = 0x02;
const uint16_t pathNotFound = 0x03;
const uint16_t tooManyOpenFiles = 0x04;
const uint16_t accessDenied = 0x05;
const uint16_t invalidHandle = 0x06;
const uint16_t invalidAccess = 0x0C;
const uint16_t invalidDrive = 0x0F;
const uint16_t writeProtected = 0x13;
const uint16_t driveNotReady = 0x15;
const uint16_t readFault = 0x1E;
const uint16_t generalFailure = 0x1F;
const uint16_t sharingViolation = 0x20;
const uint16_t diskFull = 0x27;  // a write that wrote less than asked (DOS reports it only by the count)
const uint16_t fileExists = 0x50;
}  // namespace FileError

// A file's date and time as DOS keeps them. date: bits 15-9 year - 1980, 8-5 month, 4-0 day; time: bits
// 15-11 hours, 10-5 minutes, 4-0 seconds / 2. DOS has no time zone; the host keeps these times as UTC.
struct FileTime {
    uint16_t date;
    uint16_t time;
};

enum class FileAccess : uint8_t { read = 0, write = 1, readWrite = 2 };
enum class SeekFrom : uint8_t { start = 0, current = 1, end = 2 };

// File attributes (fileAttributes): the ones a program deciding where to write needs.
namespace FileAttribute {
const uint16_t readOnly = 0x01;
const uint16_t directory = 0x10;
}  // namespace FileAttribute

// INT 21h AH=3Dh.
uint16_t fileOpen(const char* name, FileAccess access, FileHandle& handle);
// AH=3Ch: created, or emptied if it is there.
uint16_t fileCreate(const char* name, FileHandle& handle);
// AH=3Fh: got is 0 at the end of the file.
uint16_t fileRead(FileHandle handle, void* data, uint16_t count, uint16_t& got);
// AH=40h, count > 0: FileError::diskFull when fewer bytes were written.
uint16_t fileWrite(FileHandle handle, const void* data, uint16_t count);
// AH=42h.
uint16_t fileSeek(FileHandle handle, uint32_t offset, SeekFrom from, uint32_t& position);
uint16_t fileClose(FileHandle handle);                            // AH=3Eh
uint16_t fileDelete(const char* name);                            // AH=41h
uint16_t fileRename(const char* from, const char* to);            // AH=56h
uint16_t fileGetTime(FileHandle handle, FileTime& time);          // AX=5700h
uint16_t fileSetTime(FileHandle handle, FileTime time);           // AX=5701h, takes effect at the close
uint16_t fileAttributes(const char* name, uint16_t& attributes);  // AX=4300h
// AX=4400h: device set when the handle is a device (bit 7 of the device information), not a disk file.
// A name a driver claims as a device opens that device, whatever its extension and folder.
uint16_t fileIsDevice(FileHandle handle, bool& device);

const char* fileErrorMessage(uint16_t code);

}  // namespace platform

int programMain(int argc, char* argv[]);

#include <platform_target.h>

#endif
