// The file header of YMODEM and ZMODEM, both ways.
#include "file_header.h"

#include <ctype.h>
#include <string.h>

#include "names.h"
#include "session.h"

namespace transfer {

namespace {

// The digits of a number in base, after any spaces; found says whether there were any.
const char* parseNumber(const char* p, const char* end, uint16_t base, uint32_t& value, bool& found)
{
    while (p < end && *p == ' ')
        ++p;
    value = 0;
    found = false;
    while (p < end && *p >= '0' && *p < static_cast<char>('0' + base)) {
        value = value * base + static_cast<uint32_t>(*p++ - '0');
        found = true;
    }
    return p;
}

// Room left after the name for " 4294967295 37777777777 100644 0" and a ZMODEM sender's two counts.
const uint16_t roomAfterName = 56;

}  // namespace

char* putNumber(char* out, uint32_t value, uint16_t base)
{
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % base);
        value /= base;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0';
    return out;
}

void parseFileHeader(const uint8_t* data, uint16_t length, FileHeader& header)
{
    const char* text = reinterpret_cast<const char*>(data);
    const char* end = text + length;
    uint16_t nameLength = 0;
    while (nameLength < length && text[nameLength] != '\0')
        ++nameLength;
    uint16_t copy = nameLength < sizeof header.name - 1 ? nameLength : static_cast<uint16_t>(sizeof header.name - 1);
    memcpy(header.name, text, copy);
    header.name[copy] = '\0';
    // A name that fills the data has no zero after it, and nothing else.
    const char* p = nameLength < length ? text + nameLength + 1 : end;
    bool hasSize, hasTime;
    p = parseNumber(p, end, 10, header.size, hasSize);
    parseNumber(p, end, 8, header.unixTime, hasTime);
    if (!hasSize)
        header.size = unknownSize;
    if (!hasTime)
        header.unixTime = 0;
}

uint16_t encodeFileHeader(const char* path, uint32_t size, uint32_t unixTime, uint8_t* out, uint16_t capacity)
{
    memset(out, 0, capacity);
    char* p = reinterpret_cast<char*>(out);
    const char* nameEnd = p + (capacity > roomAfterName ? capacity - roomAfterName : 0);
    for (const char* name = baseName(path); *name != '\0' && p < nameEnd; ++name)
        *p++ = static_cast<char>(tolower(static_cast<unsigned char>(*name)));
    *p++ = '\0';
    p = putNumber(p, size, 10);
    *p++ = ' ';
    p = putNumber(p, unixTime, 8);
    // A regular file readable by all and written by its owner: a receiver that takes the mode (Unix ones
    // do) would otherwise make one that only its owner may read.
    static const char modeAndSerial[] = " 100644 0";
    strcpy(p, modeAndSerial);
    return static_cast<uint16_t>(p + sizeof modeAndSerial - 1 - reinterpret_cast<char*>(out));
}

}  // namespace transfer
