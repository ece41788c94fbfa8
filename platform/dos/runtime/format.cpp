// The printf family's conversions: integers, characters, strings and pointers, with flags, width,
// precision and length modifiers; plain C with no calls, so that the host can build it for its tests.
#include "format.h"

#include <stddef.h>
#include <stdint.h>

namespace runtime {

namespace {

struct Output {
    CharacterSink sink;
    void* context;
    int count;

    void put(char c)
    {
        sink(context, c);
        ++count;
    }
    void repeat(char c, int n)
    {
        while (n-- > 0) put(c);
    }
    void text(const char* s, int length)
    {
        for (int i = 0; i < length; ++i) put(s[i]);
    }
};

struct Conversion {
    bool left;
    bool zeroPad;
    bool plus;
    bool space;
    bool alternate;
    int width;
    int precision;  // -1: none given
    char length;    // 0, 'h', 'H' (hh), 'l', 'q' (ll), 'L', 'z', 'j', 't'
};

// One field: the prefix (a sign, "0x"), then leading zeros, then the body, padded to the width.
void putField(Output& out, const Conversion& c, const char* prefix, int prefixLength, int zeros, const char* body,
              int bodyLength)
{
    int padding = c.width - prefixLength - zeros - bodyLength;
    if (!c.left && !c.zeroPad) out.repeat(' ', padding);
    out.text(prefix, prefixLength);
    if (!c.left && c.zeroPad) out.repeat('0', padding);
    out.repeat('0', zeros);
    out.text(body, bodyLength);
    if (c.left) out.repeat(' ', padding);
}

// The argument of an integer conversion, as its length modifier says it was passed. Where long and size_t
// are as wide as int (on DOS), one read serves them all and the choice costs no code.
unsigned long integerArgument(const Conversion& c, bool isSigned, va_list& args)
{
    bool isLong = c.length == 'l' && sizeof(long) != sizeof(int);
    bool isSize = (c.length == 'z' || c.length == 't') && sizeof(size_t) != sizeof(int);
    if (isLong || isSize) return va_arg(args, unsigned long);
    unsigned value = va_arg(args, unsigned);
    long signedValue = static_cast<int>(value);
    if (c.length == 'h') {
        value = static_cast<unsigned short>(value);
        signedValue = static_cast<short>(value);
    } else if (c.length == 'H') {
        value = static_cast<unsigned char>(value);
        signedValue = static_cast<signed char>(value);
    }
    return isSigned ? static_cast<unsigned long>(signedValue) : value;
}

// d i u o x X p. The precision is the least number of digits (and none for a 0 at precision 0); it turns
// the '0' flag off, as in C.
void putInteger(Output& out, Conversion& c, char conversion, va_list& args)
{
    unsigned long value;
    char prefix[2];
    int prefixLength = 0;
    if (conversion == 'd' || conversion == 'i') {
        value = integerArgument(c, true, args);
        if (static_cast<long>(value) < 0) {
            value = 0ul - value;
            prefix[prefixLength++] = '-';
        } else if (c.plus) {
            prefix[prefixLength++] = '+';
        } else if (c.space) {
            prefix[prefixLength++] = ' ';
        }
    } else if (conversion == 'p') {
        // The address as a near pointer's offset: at least four upper-case digits.
        value = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(va_arg(args, void*)));
        conversion = 'X';
        if (c.precision < 4) c.precision = 4;
    } else {
        value = integerArgument(c, false, args);
    }
    unsigned base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X') ? 16 : 10;
    const char* symbols = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    if (c.alternate && base == 16 && value != 0) {
        prefix[0] = '0';
        prefix[1] = conversion;
        prefixLength = 2;
    }
    char digits[24];  // an unsigned long in octal, 64 bits on the host
    int n = sizeof digits;
    for (unsigned long v = value; v != 0; v /= base) digits[--n] = symbols[v % base];
    int digitCount = static_cast<int>(sizeof digits) - n;
    int zeros = c.precision > digitCount ? c.precision - digitCount : 0;
    // A 0 is one digit unless precision 0 says none; without a precision the '0' flag still pads it.
    if (c.precision < 0 && digitCount == 0) zeros = 1;
    if (c.alternate && base == 8 && zeros == 0) zeros = 1;  // '#' makes an octal number start with 0
    if (c.precision >= 0) c.zeroPad = false;
    putField(out, c, prefix, prefixLength, zeros, digits + n, digitCount);
}

// Skips the argument of a conversion the runtime does not offer, where its size is known, and shows it.
void putUnsupported(Output& out, const Conversion& c, char conversion, va_list& args)
{
    switch (conversion) {
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        if (c.length == 'L')
            (void)va_arg(args, long double);
        else
            (void)va_arg(args, double);
        break;
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':  // long long, intmax_t: no 64-bit division here
        (void)va_arg(args, long long);
        break;
    default:
        break;
    }
    out.put('%');
    out.put('?');
    out.put(conversion);
}

// Reads flags, width, precision and length modifier from f into c; where the conversion's letter is.
const char* readConversion(const char* f, Conversion& c, va_list& args)
{
    c = Conversion{false, false, false, false, false, 0, -1, 0};
    for (;; ++f) {
        if (*f == '-') c.left = true;
        else if (*f == '0') c.zeroPad = true;
        else if (*f == '+') c.plus = true;
        else if (*f == ' ') c.space = true;
        else if (*f == '#') c.alternate = true;
        else break;
    }
    if (*f == '*') {
        c.width = va_arg(args, int);
        if (c.width < 0) {
            c.left = true;
            c.width = -c.width;
        }
        ++f;
    }
    while (*f >= '0' && *f <= '9') c.width = c.width * 10 + (*f++ - '0');
    if (*f == '.') {
        ++f;
        c.precision = 0;
        if (*f == '*') {
            c.precision = va_arg(args, int);  // a negative one counts as none
            if (c.precision < 0) c.precision = -1;
            ++f;
        }
        while (*f >= '0' && *f <= '9') c.precision = c.precision * 10 + (*f++ - '0');
    }
    if (c.left) c.zeroPad = false;
    if ((f[0] == 'h' && f[1] == 'h') || (f[0] == 'l' && f[1] == 'l')) {
        c.length = f[0] == 'h' ? 'H' : 'q';
        f += 2;
    } else if (*f == 'h' || *f == 'l' || *f == 'L' || *f == 'z' || *f == 'j' || *f == 't') {
        c.length = *f++;
    }
    return f;
}

}  // namespace

int formatText(CharacterSink sink, void* context, const char* f, va_list args)
{
    Output out = {sink, context, 0};
    va_list rest;
    va_copy(rest, args);
    while (*f != '\0') {
        if (*f != '%') {
            out.put(*f++);
            continue;
        }
        Conversion c;
        f = readConversion(f + 1, c, rest);
        char conversion = *f;
        if (conversion == '\0') break;
        ++f;
        bool wide = c.length == 'q' || c.length == 'j' || c.length == 'L';
        switch (conversion) {
        case '%':
            out.put('%');
            break;
        case 'c': {
            char ch = static_cast<char>(va_arg(rest, int));
            c.zeroPad = false;
            putField(out, c, "", 0, 0, &ch, 1);
            break;
        }
        case 's': {
            const char* s = va_arg(rest, const char*);
            if (s == nullptr) s = "(null)";
            int length = 0;
            while (s[length] != '\0' && (c.precision < 0 || length < c.precision)) ++length;
            c.zeroPad = false;
            putField(out, c, "", 0, 0, s, length);
            break;
        }
        case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
            if (wide)
                putUnsupported(out, c, conversion, rest);
            else
                putInteger(out, c, conversion, rest);
            break;
        default:
            putUnsupported(out, c, conversion, rest);
            break;
        }
    }
    va_end(rest);
    return out.count;
}

}  // namespace runtime
