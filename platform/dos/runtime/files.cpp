// The file operations of the platform seam, by the DOS handle calls (INT 21h). Each returns the error code
// DOS leaves in AX when it sets the carry flag, or 0.
#include <platform.h>

namespace platform {

namespace {

// The calls that take a name in DS:DX and return a value in AX (a handle, or nothing).
uint16_t nameCall(uint16_t ax, const char* name, uint16_t cx, uint16_t& result)
{
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "+c"(cx), "=@ccc"(failed) : "d"(name) : "memory");
    result = ax;
    return failed ? ax : FileError::none;
}

uint16_t handleCall(uint16_t ax, FileHandle handle)
{
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "b"(handle) : "memory");
    return failed ? ax : FileError::none;
}

const uint16_t normalFile = 0x00;  // the attributes a created file gets
const uint16_t isDevice = 0x80;    // in the device information word (AX=4400h)

}  // namespace

uint16_t fileOpen(const char* name, FileAccess access, FileHandle& handle)
{
    return nameCall(static_cast<uint16_t>(0x3D00 | static_cast<uint8_t>(access)), name, 0, handle);
}

uint16_t fileCreate(const char* name, FileHandle& handle) { return nameCall(0x3C00, name, normalFile, handle); }

uint16_t fileRead(FileHandle handle, void* data, uint16_t count, uint16_t& got)
{
    uint16_t ax = 0x3F00;
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "b"(handle), "c"(count), "d"(data) : "memory");
    got = failed ? 0 : ax;
    return failed ? ax : FileError::none;
}

// A count of 0 would truncate the file at its position, so it is never passed on.
uint16_t fileWrite(FileHandle handle, const void* data, uint16_t count)
{
    if (count == 0) return FileError::none;
    uint16_t ax = 0x4000;
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "b"(handle), "c"(count), "d"(data) : "memory");
    if (failed) return ax;
    return ax < count ? FileError::diskFull : FileError::none;
}

uint16_t fileSeek(FileHandle handle, uint32_t offset, SeekFrom from, uint32_t& position)
{
    uint16_t ax = static_cast<uint16_t>(0x4200 | static_cast<uint8_t>(from));
    uint16_t dx = static_cast<uint16_t>(offset);
    bool failed;
    asm volatile("int $0x21"
                 : "+a"(ax), "+d"(dx), "=@ccc"(failed)
                 : "b"(handle), "c"(static_cast<uint16_t>(offset >> 16))
                 : "memory");
    if (failed) return ax;
    position = static_cast<uint32_t>(dx) << 16 | ax;
    return FileError::none;
}

uint16_t fileClose(FileHandle handle) { return handleCall(0x3E00, handle); }

uint16_t fileDelete(const char* name)
{
    uint16_t ignored;
    return nameCall(0x4100, name, 0, ignored);
}

// DS:DX names the file, ES:DI its new name; ES is DS in the tiny model.
uint16_t fileRename(const char* from, const char* to)
{
    uint16_t ax = 0x5600;
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "d"(from), "D"(to) : "memory");
    return failed ? ax : FileError::none;
}

uint16_t fileGetTime(FileHandle handle, FileTime& time)
{
    uint16_t ax = 0x5700;
    uint16_t cx, dx;
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=c"(cx), "=d"(dx), "=@ccc"(failed) : "b"(handle) : "memory");
    if (failed) return ax;
    time.time = cx;
    time.date = dx;
    return FileError::none;
}

uint16_t fileSetTime(FileHandle handle, FileTime time)
{
    uint16_t ax = 0x5701;
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "b"(handle), "c"(time.time), "d"(time.date) : "memory");
    return failed ? ax : FileError::none;
}

uint16_t fileAttributes(const char* name, uint16_t& attributes)
{
    uint16_t ax = 0x4300;
    uint16_t cx = 0;
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "+c"(cx), "=@ccc"(failed) : "d"(name) : "memory");
    attributes = failed ? 0 : cx;
    return failed ? ax : FileError::none;
}

uint16_t fileIsDevice(FileHandle handle, bool& device)
{
    uint16_t ax = 0x4400;
    uint16_t dx = 0;
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "+d"(dx), "=@ccc"(failed) : "b"(handle) : "memory");
    device = !failed && (dx & isDevice) != 0;
    return failed ? ax : FileError::none;
}

}  // namespace platform
