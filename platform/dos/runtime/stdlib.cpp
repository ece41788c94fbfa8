// Number conversion, program exit and the C++ support the compiler calls.
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "dos_calls.h"

namespace {

// The value of c as a digit of bases up to 36, or 36 for a character that is a digit of none.
unsigned digitValue(unsigned char c)
{
    if (isdigit(c)) return c - '0';
    if (isalpha(c)) return static_cast<unsigned>(tolower(c) - 'a' + 10);
    return 36;
}

}  // namespace

// There is no errno here: a number out of range is told apart only by its saturated value.
long strtol(const char* s, char** end, int base)
{
    const char* p = s;
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
        digitValue(static_cast<unsigned char>(p[2])) < 16) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = *p == '0' ? 8 : 10;
    }
    const char* digits = p;
    // Accumulated unsigned, up to the magnitude the sign allows, so that LONG_MIN itself comes out right.
    unsigned long limit = negative ? 0ul - static_cast<unsigned long>(LONG_MIN) : LONG_MAX;
    unsigned long value = 0;
    bool overflow = false;
    if (base >= 2 && base <= 36) {
        for (unsigned d; (d = digitValue(static_cast<unsigned char>(*p))) < static_cast<unsigned>(base); ++p) {
            if (value > (limit - d) / static_cast<unsigned>(base))
                overflow = true;
            else
                value = value * static_cast<unsigned>(base) + d;
        }
    }
    if (end != nullptr) *end = const_cast<char*>(p == digits ? s : p);
    if (overflow) return negative ? LONG_MIN : LONG_MAX;
    return static_cast<long>(negative ? 0ul - value : value);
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
