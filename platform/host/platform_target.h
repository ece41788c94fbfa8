// The host side of the platform seam: every operation acts on the current PC model machine
// (pcmodel::Machine::current()), and interrupt entries are plain functions that the model's CPU calls.
#ifndef PLATFORM_HOST_PLATFORM_TARGET_H
#define PLATFORM_HOST_PLATFORM_TARGET_H

#include <stdint.h>

namespace platform {

uint8_t inByte(uint16_t port);
void outByte(uint16_t port, uint8_t value);
void disableInterrupts();
void enableInterrupts();

FarAddress getVector(uint8_t number);
void setVector(uint8_t number, FarAddress to);
FarAddress entryAddress(InterruptEntry entry);

void raiseInterrupt(uint8_t number);
template <uint8_t number>
inline void softwareInterrupt()
{
    raiseInterrupt(number);
}

FarAddress allocateFar(uint16_t bytes);
void releaseFar(FarAddress block);
uint8_t farRead(FarAddress block, uint16_t offset);
void farWrite(FarAddress block, uint16_t offset, uint8_t value);
void selectFar(FarAddress block);
void farWriteSelected(uint16_t offset, uint8_t value);

void waitMilliseconds(uint16_t ms);
uint32_t milliseconds();
[[noreturn]] void exitProgram(uint8_t status);

// Files (platform.h describes them).
uint16_t fileOpen(const char* name, FileAccess access, FileHandle& handle);
uint16_t fileCreate(const char* name, FileHandle& handle);
uint16_t fileCreateNew(const char* name, FileHandle& handle);
uint16_t fileRead(FileHandle handle, void* data, uint16_t count, uint16_t& got);
uint16_t fileWrite(FileHandle handle, const void* data, uint16_t count);
uint16_t fileSeek(FileHandle handle, uint32_t offset, SeekFrom from, uint32_t& position);
uint16_t fileClose(FileHandle handle);
uint16_t fileDelete(const char* name);
uint16_t fileRename(const char* from, const char* to);
uint16_t fileGetTime(FileHandle handle, FileTime& time);
uint16_t fileSetTime(FileHandle handle, FileTime time);
uint16_t fileAttributes(const char* name, uint16_t& attributes);
// For tests: the bytes that writes may still add to the disk (unlimited by default). A write beyond them
// writes what fits and reports FileError::diskFull, as DOS does on a full disk.
void setDiskSpace(uint64_t bytes);
const uint64_t unlimitedDiskSpace = ~0ull;
uint32_t clockMilliseconds();

}  // namespace platform

// The model's CPU clears the interrupt flag on entry and restores it after the entry returns, which is
// the IRET; there are no registers or stacks to switch on the host.
#define PLATFORM_INTERRUPT_ENTRY(entry, body) \
    extern "C" void body();                   \
    extern "C" void entry() { body(); }

#define PLATFORM_COUNTING_ENTRY(entry, counter) \
    extern "C" void entry() { ++(counter); }

#endif
