// Number conversion, program exit and the C++ support the compiler calls.
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "dos_calls.h"

namespace {

// The value of c as a digit of bases up to 36, or 36 or more for a character that is a digit of none.
unsigned digitValue(unsigned char c)
{
    unsigned d = c - '0';
    if (d > 9) {
        d = (c | 0x20) - 'a' + 10u;  // a letter of either case; '@' and '`' land below 10
        if (d < 10) d = 36;
    }
    return d;
}

}  // namespace

// There is no errno here: a number out of range is told apart only by its saturated value.
long strtol(const char* s, char** end, int base)
{
    const char* p = s;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    char sign = *p;
    if (sign == '-' || sign == '+') ++p;
    // "0x" before a hex digit is the prefix of base 16, for a base of 16 or 0 (which reads it from the text).
    if ((base | 16) == 16 && p[0] == '0' && (p[1] | 0x20) == 'x' && digitValue(static_cast<unsigned char>(p[2])) < 16) {
        base = 16;
        p += 2;
    } else if (base == 0) {
        base = *p == '0' ? 8 : 10;
    }
    if (base < 2 || base > 36) base = 0;  // no digit is below 0: nothing is read
    const char* digits = p;
    // Accumulated unsigned, up to the magnitude the sign allows (LONG_MIN's is one more than LONG_MAX's),
    // where it stays once reached.
    unsigned long limit = static_cast<unsigned long>(LONG_MAX) + (sign == '-');
    unsigned long value = 0;
    for (unsigned d; (d = digitValue(static_cast<unsigned char>(*p))) < static_cast<unsigned>(base); ++p) {
        unsigned long next;
        if (__builtin_mul_overflow(value, static_cast<unsigned long>(base), &next) ||
            __builtin_add_overflow(next, d, &next) || next > limit)
            next = limit;
        value = next;
    }
    if (end != nullptr) *end = const_cast<char*>(p == digits ? s : p);
    return static_cast<long>(sign == '-' ? 0ul - value : value);
}

long atol(const char* s) { return strtol(s, nullptr, 10); }
int atoi(const char* s) { return static_cast<int>(atol(s)); }
long labs(long value) { return value < 0 ? -value : value; }
int abs(int value) { return value < 0 ? -value : value; }

void exit(int status)
{
    fflush(nullptr);
    dos::terminate(static_cast<uint8_t>(status));
}

// Called through the vtable slot of a pure virtual function, which only a broken object reaches.
extern "C" void __cxa_pure_virtual()
{
    fputs("pure virtual function called\n", stderr);
    exit(255);
}
