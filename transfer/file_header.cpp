// The file header of YMODEM and ZMODEM, both ways.
#include "file_header.h"

#include <ctype.h>
#include <string.h>

#include "names.h"
#include "session.h"

namespace transfer {

namespace {

enum class Field : uint8_t { none, number, unusable };

// A number in base (8 or 10) up to the next space or zero, after any spaces: none when the field is
// empty, unusable when it is not a number of at most 4294967294.
const char* parseNumber(const char* p, const char* end, uint16_t base, uint32_t& value, Field& field)
{
    while (p < end && *p == ' ')
        ++p;
    value = 0;
    field = Field::none;
    for (; p < end && *p != ' ' && *p != '\0'; ++p) {
        uint32_t digit = static_cast<uint32_t>(static_cast<unsigned char>(*p)) - '0';
        if (*p < '0' || digit >= base || value > (0xFFFFFFFEul - digit) / base)
            field = Field::unusable;
        if (field == Field::unusable)
            continue;
        value = value * base + digit;
        field = Field::number;
    }
    return p;
}

bool isSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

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

void NameKeeper::add(char c)
{
    if (!cut && length < room) {
        out[length++] = c;
        out[length] = '\0';
        return;
    }
    if (!cut) {
        // From here on only the last component counts: the one in hand moves to the front.
        cut = true;
        uint16_t from = length;
        while (from > 0 && !isSeparator(out[from - 1]))
            --from;
        length = static_cast<uint16_t>(length - from);
        memmove(out, out + from, length);
        out[length] = '\0';
    }
    if (isSeparator(c)) {
        length = 0;
        out[0] = '\0';
        return;
    }
    put(c);
}

void NameKeeper::put(char c)
{
    // The start of a component too long to keep, and from its last '.' on, what fits after that.
    const uint16_t head = room > 16 ? static_cast<uint16_t>(room - 16) : 0;
    if (length >= head && c == '.')
        length = head;
    else if (length >= room)
        return;
    out[length++] = c;
    out[length] = '\0';
}

void parseFileHeader(const uint8_t* data, uint16_t length, FileHeader& header)
{
    const char* text = reinterpret_cast<const char*>(data);
    const char* end = text + length;
    NameKeeper name(header.name, sizeof header.name - 1);
    uint16_t nameLength = 0;
    while (nameLength < length && text[nameLength] != '\0')
        name.add(text[nameLength++]);
    // A name that fills the data has no zero after it, and nothing else.
    const char* p = nameLength < length ? text + nameLength + 1 : end;
    Field size, time;
    p = parseNumber(p, end, 10, header.size, size);
    parseNumber(p, end, 8, header.unixTime, time);
    header.sizeUnusable = size == Field::unusable;
    if (size != Field::number)
        header.size = unknownSize;
    if (time != Field::number)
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
