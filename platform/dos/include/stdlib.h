// The DOS runtime's heap, number conversion and program exit.
#ifndef DOS_STDLIB_H
#define DOS_STDLIB_H

#include <stddef.h>

extern "C" {

#define EXIT_SUCCESS 0
#define EXIT_FAILURE 1

// The heap lies in the program's own 64 KiB segment, between its data and its stack.
void* malloc(size_t size);
void* calloc(size_t count, size_t size);
void free(void* block);

// Out of range, strtol (and so atol, its base-10 form) gives LONG_MAX or LONG_MIN, never a wrapped value.
long strtol(const char* s, char** end, int base);
long atol(const char* s);
int atoi(const char* s);
long labs(long value);
int abs(int value);

// Flushes standard output and ends the program through DOS with status & 0xFF.
[[noreturn]] void exit(int status);
}

#endif
