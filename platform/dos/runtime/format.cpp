// The printf family's conversions: integers, characters, strings and pointers, with flags, width,
// precision and length modifiers; plain C with no calls, so that the host can build it for its tests.
// Every conversion ends in one field (prefix, zeros, body, padding), put out in one place.
#include "format.h"

#include <stddef.h>
#include <stdint.h>

namespace runtime {

namespace {

// The text being formatted. A program formats one text at a time (no sink formats another), so the state
// lies at fixed addresses, which 16-bit code reaches in fewer bytes than the stack.
CharacterSink sink;
void* sinkContext;
int count;
const char* f;
va_list rest;
char digits[24];  // an unsigned long in octal, 64 bits on the host; or the character of %c
char prefix[2];   // a sign, or "0x"
// The conversion's precision, -1 for none: here, as the conversions test it often and registers are few.
int precision;

void put(char c)
{
    sink(sinkContext, c);
    ++count;
}

void repeat(char c, int n)
{
    for (; n > 0; --n) put(c);
}

void text(const char* s, int length)
{
    for (int i = 0; i < length; ++i) put(s[i]);
}

// The flags, one bit each in the order of their letters.
const char flagLetters[] = "-0+ #";
// The letters a length modifier starts with.
const char lengthLetters[] = "hlLzjt";
const unsigned leftAlign = 1, zeroPad = 2, plusSign = 4, spaceSign = 8, alternate = 16;

// A field width or precision: '*' takes it from the arguments, digits give it.
int number()
{
    const char* p = f;
    int n = 0;
    if (*p == '*') {
        n = va_arg(rest, int);
        ++p;
    } else {
        for (unsigned d; (d = static_cast<unsigned>(*p - '0')) < 10; ++p) n = n * 10 + static_cast<int>(d);
    }
    f = p;
    return n;
}

}  // namespace

int formatText(CharacterSink textSink, void* context, const char* format, va_list args)
{
    sink = textSink;
    sinkContext = context;
    count = 0;
    f = format;
    va_copy(rest, args);
    for (char conversion; (conversion = *f++) != '\0';) {
        if (conversion != '%') {
        literal:
            put(conversion);
            continue;
        }
        unsigned flags = 0;
        for (unsigned i = 0; flagLetters[i] != '\0';) {
            if (flagLetters[i] == *f) {
                flags |= 1u << i;
                ++f;
                i = 0;
            } else {
                ++i;
            }
        }
        int width = number();
        if (width < 0) {
            flags |= leftAlign;
            width = -width;
        }
        precision = -1;  // none given; a negative one from '*' counts as none
        if (*f == '.') {
            ++f;
            precision = number();
            if (precision < 0) precision = -1;
        }
        // 0, 'h', 'H' (hh), 'l', 'q' (ll), 'L', 'z', 'j', 't'
        char length = 0;
        const char* p = f;
        for (const char* m = lengthLetters; *m != '\0'; ++m)
            if (*m == *p) {
                length = *p++;
                if ((length == 'h' || length == 'l') && *p == length) {
                    length = length == 'h' ? 'H' : 'q';
                    ++p;
                }
                break;
            }
        conversion = *p;
        if (conversion == '\0') break;
        f = p + 1;
        bool wide = length == 'q' || length == 'j' || length == 'L';

        const char* body = digits;
        int bodyLength = 0;
        int prefixLength = 0;
        int zeros = 0;
        unsigned long value;
        switch (conversion) {
        case '%':
            goto literal;
        case 'c':
            digits[0] = static_cast<char>(va_arg(rest, int));
            bodyLength = 1;
            goto noZeros;
        case 's':
            body = va_arg(rest, const char*);
            if (body == nullptr) body = "(null)";
            while (body[bodyLength] != '\0' && (precision < 0 || bodyLength < precision)) ++bodyLength;
        noZeros:
            flags &= ~zeroPad;
            break;
        case 'p':
            if (wide) goto unsupported;
            // The address as a near pointer's offset: at least four upper-case digits.
            value = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(va_arg(rest, void*)));
            conversion = 'X';
            if (precision < 4) precision = 4;
            goto digitsOfValue;
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': {
            if (wide) {
                (void)va_arg(rest, long long);  // long long, intmax_t: no 64-bit division here
                goto unsupported;
            }
            bool isSigned = conversion == 'd' || conversion == 'i';
            // As the length modifier says it was passed. Where long and size_t are as wide as int (on DOS),
            // one read serves them all and the choice costs no code.
            if ((length == 'l' && sizeof(long) != sizeof(int)) ||
                ((length == 'z' || length == 't') && sizeof(size_t) != sizeof(int))) {
                value = va_arg(rest, unsigned long);
            } else {
                unsigned word = va_arg(rest, unsigned);
                long signedWord = static_cast<int>(word);
                if (length == 'h') {
                    word = static_cast<unsigned short>(word);
                    signedWord = static_cast<short>(word);
                } else if (length == 'H') {
                    word = static_cast<unsigned char>(word);
                    signedWord = static_cast<signed char>(word);
                }
                value = isSigned ? static_cast<unsigned long>(signedWord) : word;
            }
            if (isSigned) {
                if (static_cast<long>(value) < 0) {
                    value = 0ul - value;
                    prefix[prefixLength++] = '-';
                } else if (flags & plusSign) {
                    prefix[prefixLength++] = '+';
                } else if (flags & spaceSign) {
                    prefix[prefixLength++] = ' ';
                }
            }
        }
        digitsOfValue: {
            // The precision is the least number of digits (and none for a 0 at precision 0); it turns the
            // '0' flag off, as in C.
            unsigned base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X') ? 16 : 10;
            if ((flags & alternate) && base == 16 && value != 0) {
                prefix[0] = '0';
                prefix[1] = conversion;
                prefixLength = 2;
            }
            char* p = digits + sizeof digits;
            for (; value != 0; value /= base) {
                unsigned d = static_cast<unsigned>(value % base);
                // 'x' and 'X' are as far apart as 'a' and 'A'.
                *--p = static_cast<char>(d < 10 ? '0' + d : conversion - 'X' + 'A' - 10 + d);
            }
            body = p;
            bodyLength = static_cast<int>(digits + sizeof digits - p);
            if (precision > bodyLength) zeros = precision - bodyLength;
            // A 0 is one digit unless precision 0 says none; that digit is no precision given, so the '0'
            // flag still pads it ("%04X" of 0 is 0000).
            else if (precision < 0 && bodyLength == 0) zeros = 1;
            if ((flags & alternate) && base == 8 && zeros == 0) zeros = 1;  // '#' makes an octal number start with 0
            if (precision >= 0) flags &= ~zeroPad;
            break;
        }
        default:
            // The conversions the runtime does not offer: the argument skipped where its size is known.
            if ((conversion | 0x20) == 'f' || (conversion | 0x20) == 'e' || (conversion | 0x20) == 'g' ||
                (conversion | 0x20) == 'a') {
                if (length == 'L')
                    (void)va_arg(rest, long double);
                else
                    (void)va_arg(rest, double);
            }
        unsupported:
            text("%?", 2);
            put(conversion);
            continue;
        }
        // The field: the prefix, then leading zeros, then the body, padded to the width.
        int padding = width - prefixLength - zeros - bodyLength;
        if (padding < 0) padding = 0;
        if (!(flags & leftAlign)) {
            if (flags & zeroPad)
                zeros += padding;
            else
                repeat(' ', padding);
            padding = 0;
        }
        text(prefix, prefixLength);
        repeat('0', zeros);
        text(body, bodyLength);
        repeat(' ', padding);
    }
    va_end(rest);
    return count;
}

}  // namespace runtime
