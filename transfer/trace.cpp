// The frame trace, buffered, over the platform's file operations.
#include "trace.h"

#include <stdarg.h>
#include <stdio.h>

namespace transfer {

namespace {
const uint16_t longestLine = 96;
}

uint16_t Trace::open(const char* path)
{
    close();
    uint16_t error = platform::fileCreate(path, handle);
    open_ = error == platform::FileError::none;
    used = 0;
    return error;
}

void Trace::close()
{
    if (!open_)
        return;
    writeBuffer();
    if (open_)
        platform::fileClose(handle);
    open_ = false;
}

void Trace::writeBuffer()
{
    if (used > 0 && platform::fileWrite(handle, reinterpret_cast<const uint8_t*>(buffer), used) !=
                        platform::FileError::none) {
        platform::fileClose(handle);
        open_ = false;
    }
    used = 0;
}

void Trace::frame(bool sent, const char* format, ...)
{
    if (!open_)
        return;
    if (sizeof buffer - used < longestLine)
        writeBuffer();
    if (!open_)
        return;
    char* line = buffer + used;
    line[0] = sent ? '>' : '<';
    line[1] = ' ';
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line + 2, longestLine - 3, format, args);
    va_end(args);
    if (length < 0)
        length = 0;
    if (length > longestLine - 4)
        length = longestLine - 4;
    line[2 + length] = '\n';
    used = static_cast<uint16_t>(used + 3 + length);
}

}  // namespace transfer
