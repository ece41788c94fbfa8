// Number conversion, program exit and the C++ support the compiler calls.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include "dos_calls.h"

long atol(const char* s)
{
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    // Accumulated unsigned so that the most negative long comes out right.
    unsigned long value = 0;
    while (isdigit(static_cast<unsigned char>(*s))) value = value * 10 + static_cast<unsigned>(*s++ - '0');
    return static_cast<long>(negative ? 0ul - value : value);
}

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
