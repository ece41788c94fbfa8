// Console input and output of the DOS runtime: DOS handles 0, 1 and 2, text mode ("\n" is CR LF on output,
// CR LF is "\n" on input, Ctrl-Z ends input).
#ifndef DOS_STDIO_H
#define DOS_STDIO_H

#include <stdarg.h>
#include <stddef.h>

extern "C" {

typedef struct DosFile FILE;

extern FILE* stdin;
extern FILE* stdout;
extern FILE* stderr;

#define EOF (-1)

// Conversions: %d %i %u %o %x %X %c %s %p %%, with the flags '-', '0', '+', ' ' and '#', a field width and
// a precision (digits or '*'; for integers the least number of digits, for %s the most characters), and the
// length modifiers hh, h, l, z and t (int, long and size_t are all 32 bits here). %p is the pointer's offset
// in the program's segment, four upper-case hex digits. Floating point (%f %e %g %a) and 64-bit integers
// (ll, j) are not offered: they print "%?" and the letter, their argument skipped; so does an unknown letter,
// which skips nothing.
int printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int fprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vprintf(const char* format, va_list args);
int vfprintf(FILE* stream, const char* format, va_list args);
int snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf(char* buffer, size_t size, const char* format, va_list args);

int putchar(int c);
int puts(const char* s);
int fputc(int c, FILE* stream);
int fputs(const char* s, FILE* stream);
int fflush(FILE* stream);

// Reads up to size - 1 bytes, through the first "\n"; null at end of input with nothing read.
char* fgets(char* buffer, int size, FILE* stream);
int fgetc(FILE* stream);
int getchar();
}

#endif
