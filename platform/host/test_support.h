// What a test sets in the host's platform that no program can: the disk's free space, and the devices
// that drivers have loaded.
#ifndef PLATFORM_HOST_TEST_SUPPORT_H
#define PLATFORM_HOST_TEST_SUPPORT_H

#include <stdint.h>

namespace platform {

// The bytes that writes may still add to the disk (unlimited by default). A write beyond them writes what
// fits and reports FileError::diskFull, as DOS does on a full disk.
void setDiskSpace(uint64_t bytes);
const uint64_t unlimitedDiskSpace = ~0ull;

// Declares `name` (upper case, no extension, "EMMXXXX0") a device, as a loaded driver makes one on DOS:
// a name with that base, in any folder and with any extension, then opens and creates the device (which
// takes what is written and gives nothing to read) instead of a file; the name is no file to
// fileAttributes, fileRename or fileDelete. An empty name removes every device declared.
void declareDevice(const char* name);

}  // namespace platform

#endif
