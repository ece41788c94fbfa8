// What a test sets in the host's platform that no program can: the disk's free space.
#ifndef PLATFORM_HOST_TEST_SUPPORT_H
#define PLATFORM_HOST_TEST_SUPPORT_H

#include <stdint.h>

namespace platform {

// The bytes that writes may still add to the disk (unlimited by default). A write beyond them writes what
// fits and reports FileError::diskFull, as DOS does on a full disk.
void setDiskSpace(uint64_t bytes);
const uint64_t unlimitedDiskSpace = ~0ull;

}  // namespace platform

#endif
