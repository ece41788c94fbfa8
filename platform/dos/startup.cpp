// Start-up code of every .COM program: claims the 64 KiB segment, zeroes .bss, gives the rest of memory back
// to DOS for far storage, builds argv from the command tail and runs programMain.
#include <platform.h>
#include <stdlib.h>

extern "C" const char psp_command_tail[128];

namespace {

const int maxArguments = 32;
char argumentText[128];
char* arguments[maxArguments + 1];
char programName[] = "PROGRAM";

bool isSeparator(char c) { return c == ' ' || c == '\t'; }

int splitCommandTail()
{
    uint8_t length = static_cast<uint8_t>(psp_command_tail[0]);
    if (length > sizeof argumentText - 1) length = sizeof argumentText - 1;
    int argc = 0;
    arguments[argc++] = programName;
    for (uint8_t i = 0; i < length && psp_command_tail[1 + i] != '\r'; ++i) argumentText[i] = psp_command_tail[1 + i];
    char* p = argumentText;
    while (argc < maxArguments) {
        while (isSeparator(*p)) *p++ = '\0';
        if (*p == '\0') break;
        arguments[argc++] = p;
        while (*p != '\0' && !isSeparator(*p)) ++p;
    }
    arguments[argc] = nullptr;
    return argc;
}

}  // namespace

extern "C" [[noreturn]] void startProgram()
{
    int argc = splitCommandTail();
    exit(programMain(argc, arguments));
}

// DOS enters a .COM at offset 0x100 with CS = DS = ES = SS = the program segment prefix, the whole largest
// free block allocated to it, and SP at the top of the segment or of the block if that is smaller. PSP:0002
// holds the segment just past the block.
asm(".pushsection .start, \"ax\", @progbits\n"
    ".code16\n"
    ".globl _start\n"
    "_start:\n"
    "    cld\n"
    "    movw %cs, %ax\n"
    "    movw 2, %dx\n"
    "    subw %ax, %dx\n"
    "    cmpw $0x1000, %dx\n"
    "    jb 1f\n"
    // A clean 32-bit stack pointer: compiled code addresses the stack through all of ESP.
    "    movl $0xFFFC, %esp\n"
    "    movw $bss_begin, %di\n"
    "    movw $bss_end, %cx\n"
    "    subw %di, %cx\n"
    "    xorw %ax, %ax\n"
    "    rep stosb\n"
    // Keep 64 KiB (0x1000 paragraphs); the memory beyond is DOS's to give out as far storage.
    "    movb $0x4A, %ah\n"
    "    movw $0x1000, %bx\n"
    "    int $0x21\n"
    "    jc 1f\n"
    "    calll startProgram\n"
    "1:  movb $0x09, %ah\n"
    "    movw $2f, %dx\n"
    "    int $0x21\n"
    "    movw $0x4CFF, %ax\n"
    "    int $0x21\n"
    "2:  .ascii \"Not enough memory (64 KiB needed)\\r\\n$\"\n"
    ".code16gcc\n"
    ".popsection\n");
