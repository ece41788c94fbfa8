// The DOS services the runtime itself calls (INT 21h), each with every register it changes declared.
#ifndef DOS_RUNTIME_DOS_CALLS_H
#define DOS_RUNTIME_DOS_CALLS_H

#include <stdint.h>

namespace dos {

// Function 40h: writes count bytes to a handle; the count written, or -1.
inline int write(uint16_t handle, const void* data, uint16_t count)
{
    uint16_t ax = 0x4000;
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "b"(handle), "c"(count), "d"(data) : "memory");
    return failed ? -1 : ax;
}

// Function 3Fh: reads up to count bytes from a handle; 0 at end of file, -1 on error. The console device
// returns one edited line ending in CR LF; a redirected file returns raw bytes.
inline int read(uint16_t handle, void* data, uint16_t count)
{
    uint16_t ax = 0x3F00;
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "b"(handle), "c"(count), "d"(data) : "memory");
    return failed ? -1 : ax;
}

// Function 44h, subfunction 00h: the device information word of a handle; 0 when the call fails.
inline uint16_t deviceInformation(uint16_t handle)
{
    uint16_t ax = 0x4400;
    uint16_t dx = 0;
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "+d"(dx), "=@ccc"(failed) : "b"(handle) : "memory");
    return failed ? 0 : dx;
}
constexpr uint16_t deviceIsCharacterDevice = 0x80;
constexpr uint16_t deviceIsConsoleInput = 0x01;

// Function 4Ch: ends the program with an exit status.
[[noreturn]] inline void terminate(uint8_t status)
{
    asm volatile("int $0x21" : : "a"(static_cast<uint16_t>(0x4C00 | status)) : "memory");
    __builtin_unreachable();
}

}  // namespace dos

#endif
