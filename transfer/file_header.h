// What a sender says of a file before its data, in YMODEM's block 0 and ZMODEM's ZFILE subpacket:
// "name\0size mtime mode serial ...", the size in decimal and the time in octal seconds since 1970.
#ifndef TRANSFER_FILE_HEADER_H
#define TRANSFER_FILE_HEADER_H

#include <stdint.h>

#include "files.h"

namespace transfer {

// A header as read: the name as the sender gave it (empty for none: YMODEM's end of a batch) or, when
// it does not fit, what NameKeeper keeps of it; the size (unknownSize when none was given) and the time
// (0 when none was given).
struct FileHeader {
    char name[maxPath];
    uint32_t size;
    uint32_t unixTime;
    bool sizeUnusable;  // a size was given that no file here can have: not a number, or 4 GiB - 1 or more
};

// Reads the header in data[0, length). The size may be missing (unknownSize) or unusable (sizeUnusable);
// a time that is not a number is taken as not given. Never reads past length.
void parseFileHeader(const uint8_t* data, uint16_t length, FileHeader& header);

// What a receiver needs of a sender's name that may be longer than it has room for, kept a character at
// a time (the name can come in a stream longer than any buffer): all of it when it fits; else its last
// component (after '/', '\' or ':'), and of a component that does not fit, its start and its last
// extension, which is all that makes a DOS name.
class NameKeeper {
public:
    // out has room for room characters and a terminating zero (kept terminated).
    NameKeeper(char* out, uint16_t room) : out(out), room(room), length(0), cut(false) { out[0] = '\0'; }
    void add(char c);
    uint16_t size() const { return length; }

private:
    void put(char c);

    char* out;
    uint16_t room;
    uint16_t length;
    bool cut;  // the name did not fit: only its last component is kept
};

// Writes "name\0size mtime 100644 0" into out (capacity bytes, the rest zero) for the local file
// `path`: its last component in lower case (DOS names have no case, Unix ones do; a name too long for
// out is cut), the mode (octal) of a regular file that all may read and its owner write, serial 0. The
// length written, without the zero that ends it.
uint16_t encodeFileHeader(const char* path, uint32_t size, uint32_t unixTime, uint8_t* out, uint16_t capacity);

// value in base (8 or 10) at out, followed by a terminating zero; the end of the digits.
char* putNumber(char* out, uint32_t value, uint16_t base);

}  // namespace transfer

#endif
