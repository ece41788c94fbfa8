// Standard input and output on DOS handles 0, 1 and 2 in text mode, and the printf family.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dos_calls.h"
#include "format.h"

struct DosFile {
    uint16_t handle;
    bool input;
    bool lineBuffered;  // output: flushed at every "\n"; otherwise after every call
    bool atEnd;         // input: end of file, or Ctrl-Z, was read
    uint16_t length;    // bytes in buffer: waiting to be written, or read and not yet taken
    uint16_t next;      // input: the next byte to take
    uint16_t capacity;
    char* buffer;
};

namespace {

// The buffers are apart from the streams so that they take no room in the .COM file.
char inputBuffer[128];
char outputBuffer[128];
char errorBuffer[64];
DosFile standardInput = {0, true, false, false, 0, 0, sizeof inputBuffer, inputBuffer};
DosFile standardOutput = {1, false, true, false, 0, 0, sizeof outputBuffer, outputBuffer};
DosFile standardError = {2, false, false, false, 0, 0, sizeof errorBuffer, errorBuffer};

const char endOfText = 0x1A;  // Ctrl-Z: end of a DOS text file, and of input typed at the keyboard
const char ctrlC = 0x03;

uint32_t stackBeforeCtrlC;

// Raises INT 23h for a Ctrl-C the console handed over as a byte, as DOS does when it sees one itself. A
// handler that returns with IRET, or with RETF and the carry clear, lets the program go on; RETF with the
// carry set asks for the program to end. RETF leaves the flags on the stack, so the stack pointer is put
// back from memory either way.
void raiseCtrlC()
{
    bool endProgram;
    asm volatile("movl %%esp, %c1\n\t"
                 "clc\n\t"
                 "int $0x23\n\t"
                 "setc %0\n\t"
                 "movl %c1, %%esp"
                 : "=q"(endProgram)
                 : "i"(&stackBeforeCtrlC)
                 : "cc", "memory");
    if (endProgram) exit(0);
}

// Reads the next block of an input stream into its buffer; the byte count, or 0 or less at its end. DOSBox's
// console hands a typed Ctrl-C over as the byte 0x03 instead of raising INT 23h, so at the console (not in a
// redirected file, where 0x03 is data) each one is raised here, and the text typed before it is dropped, as
// DOS drops it when it restarts the line.
int readBlock(FILE* file)
{
    for (;;) {
        int got = dos::read(file->handle, file->buffer, file->capacity);
        file->next = 0;
        if (got <= 0) return got;
        uint16_t information = dos::deviceInformation(file->handle);
        bool console = (information & dos::deviceIsCharacterDevice) && (information & dos::deviceIsConsoleInput);
        for (int i = 0; console && i < got; ++i) {
            if (file->buffer[i] == ctrlC) {
                raiseCtrlC();
                file->next = static_cast<uint16_t>(i + 1);
            }
        }
        if (file->next < got) return got;
    }
}

void flushOutput(FILE* file)
{
    if (file->length > 0) dos::write(file->handle, file->buffer, file->length);
    file->length = 0;
}

// Out of line: putText's two calls share it.
__attribute__((noinline)) void putRaw(FILE* file, char c)
{
    if (file->length == file->capacity) flushOutput(file);
    file->buffer[file->length++] = c;
}

void putText(FILE* file, char c)
{
    if (c == '\n') putRaw(file, '\r');
    putRaw(file, c);
    if (c == '\n' && file->lineBuffered) flushOutput(file);
}

// Ends a call that wrote to file: unbuffered streams go out now.
void endCall(FILE* file)
{
    if (!file->lineBuffered) flushOutput(file);
}

// The next raw byte of an input stream, or EOF.
int takeRaw(FILE* file, bool peek)
{
    if (file->atEnd) return EOF;
    if (file->next == file->length) {
        // Whatever was prompted for must be on the screen before DOS waits for the keyboard.
        flushOutput(stdout);
        int got = readBlock(file);
        file->length = got > 0 ? static_cast<uint16_t>(got) : 0;
        if (got <= 0) {
            file->atEnd = true;
            return EOF;
        }
    }
    char c = file->buffer[file->next];
    if (c == endOfText) {
        file->atEnd = true;
        return EOF;
    }
    if (!peek) ++file->next;
    return static_cast<uint8_t>(c);
}

// Where formatted output goes: a stream (the context is the FILE), or a bounded string.
void putToStream(void* file, char c) { putText(static_cast<FILE*>(file), c); }

struct StringSink {
    char* text;
    size_t room;
    size_t used;
};

void putToString(void* context, char c)
{
    StringSink& sink = *static_cast<StringSink*>(context);
    if (sink.used + 1 < sink.room) sink.text[sink.used] = c;
    ++sink.used;
}

}  // namespace

FILE* stdin = &standardInput;
FILE* stdout = &standardOutput;
FILE* stderr = &standardError;

int vfprintf(FILE* stream, const char* f, va_list args)
{
    int count = runtime::formatText(putToStream, stream, f, args);
    endCall(stream);
    return count;
}

int vprintf(const char* f, va_list args) { return vfprintf(stdout, f, args); }

int fprintf(FILE* stream, const char* f, ...)
{
    va_list args;
    va_start(args, f);
    int count = vfprintf(stream, f, args);
    va_end(args);
    return count;
}

int printf(const char* f, ...)
{
    va_list args;
    va_start(args, f);
    int count = vfprintf(stdout, f, args);
    va_end(args);
    return count;
}

int vsnprintf(char* buffer, size_t size, const char* f, va_list args)
{
    StringSink sink = {buffer, size, 0};
    int count = runtime::formatText(putToString, &sink, f, args);
    if (size > 0) buffer[static_cast<size_t>(count) < size ? count : size - 1] = '\0';
    return count;
}

int snprintf(char* buffer, size_t size, const char* f, ...)
{
    va_list args;
    va_start(args, f);
    int count = vsnprintf(buffer, size, f, args);
    va_end(args);
    return count;
}

int fputc(int c, FILE* stream)
{
    putText(stream, static_cast<char>(c));
    endCall(stream);
    return static_cast<uint8_t>(c);
}

int putchar(int c) { return fputc(c, stdout); }

int fputs(const char* s, FILE* stream)
{
    while (*s != '\0') putText(stream, *s++);
    endCall(stream);
    return 0;
}

int puts(const char* s)
{
    while (*s != '\0') putText(stdout, *s++);
    putText(stdout, '\n');
    return 0;
}

int fflush(FILE* stream)
{
    if (stream == nullptr) {
        flushOutput(stdout);
        flushOutput(stderr);
    } else if (!stream->input) {
        flushOutput(stream);
    }
    return 0;
}

int fgetc(FILE* stream)
{
    int c = takeRaw(stream, false);
    // CR LF is a line end; a CR on its own is kept.
    if (c == '\r' && takeRaw(stream, true) == '\n') c = takeRaw(stream, false);
    return c;
}

int getchar() { return fgetc(stdin); }

char* fgets(char* buffer, int size, FILE* stream)
{
    if (buffer == nullptr || size <= 0) return nullptr;
    int length = 0;
    while (length < size - 1) {
        int c = fgetc(stream);
        if (c == EOF) break;
        buffer[length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    buffer[length] = '\0';
    return length == 0 && size > 1 ? nullptr : buffer;
}
