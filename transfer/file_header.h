// What a sender says of a file before its data, in YMODEM's block 0 and ZMODEM's ZFILE subpacket:
// "name\0size mtime mode serial ...", the size in decimal and the time in octal seconds since 1970.
#ifndef TRANSFER_FILE_HEADER_H
#define TRANSFER_FILE_HEADER_H

#include <stdint.h>

#include "files.h"

namespace transfer {

// A header as read: the name as the sender gave it (cut to fit, empty for none: YMODEM's end of a batch),
// the size (unknownSize when none was given) and the time (0 when none was given).
struct FileHeader {
    char name[maxPath];
    uint32_t size;
    uint32_t unixTime;
};

// Reads the header in data[0, length). Anything after the name may be missing or malformed: what is
// not a number is taken as not given. Never reads past length.
void parseFileHeader(const uint8_t* data, uint16_t length, FileHeader& header);

// Writes "name\0size mtime 100644 0" into out (capacity bytes, the rest zero) for the local file
// `path`: its last component in lower case (DOS names have no case, Unix ones do; a name too long for
// out is cut), the mode (octal) of a regular file that all may read and its owner write, serial 0. The length written, without the zero that ends it.
uint16_t encodeFileHeader(const char* path, uint32_t size, uint32_t unixTime, uint8_t* out, uint16_t capacity);

// value in base (8 or 10) at out, followed by a terminating zero; the end of the digits.
char* putNumber(char* out, uint32_t value, uint16_t base);

}  // namespace transfer

#endif
