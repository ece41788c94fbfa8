// zelkdemo: a line-at-a-time terminal. It opens COM1 or COM2 with the settings of its command line, then
// sends each typed line with a CR and prints what the device answers until the line is quiet for two
// seconds. "$$$", the end of console input, Ctrl-Break and Ctrl-C end it with the port closed; "$$?" shows
// the line errors the port has counted since the open, and is not sent.
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <serial_port.h>

namespace {

constexpr uint16_t ringSize = 2048;
constexpr uint16_t answerQuietMs = 2000;
constexpr int lineBufferSize = 255;
constexpr int lineLimit = lineBufferSize - 1;  // bytes of a typed line that are sent, and of an answer
// Exit statuses, for a script to tell the ends apart: 0 is every normal end ("$$$", the end of console
// input, Ctrl-Break or Ctrl-C); 2 follows the usage convention for a command line that was not run.
constexpr int exitUnableToOpen = 1;
constexpr int exitUsage = 2;

// Program-wide settings, holding the constructor's codes; programMain sets their initial values (the host
// runs it more than once). The line, its length and the port are set before each use.
int16_t portSetting;
uint16_t divisorSetting;
int16_t dataBitsSetting;
int16_t paritySetting;
int16_t stopBitsSetting;
char lineBuffer[lineBufferSize];
// The bytes of lineBuffer in use: lines are counted, never measured with strlen, so a NUL is data.
int lineLength;
SerialPort* port;

void usage()
{
    printf("\nUsage: [zelkdemo [port [baud [databits [parity [stopbits]]]]]]"
           "\n\n      port = COM1 | COM2\n      baud = 2400 | 1200 | 300\n  databits =    8 |    7\n"
           "    parity = NONE | EVEN | ODD\n  stopbits =    1 |    2"
           "\n\n  Example (defaults):   zelkdemo COM1 1200 8 N 1\n");
}

// Each parser stores its code and returns true, or prints its message and returns false.
bool parsePort(const char* arg)
{
    size_t length = strlen(arg);
    char last = length != 0 ? arg[length - 1] : 0;
    if (last == '1' || last == '2') {
        portSetting = last == '1' ? 0 : 1;
        return true;
    }
    printf("\n Port incorrect!\n");
    return false;
}

// The number an argument starts with, read as atol reads it. One too large for a long comes out as
// LONG_MAX (or LONG_MIN), never wrapped round to a setting: with a 32-bit long on DOS, 4294968496 would
// otherwise be 1200 there while the host, with its 64-bit long, rejects it.
long numberIn(const char* arg) { return strtol(arg, nullptr, 10); }

bool parseBaud(const char* arg)
{
    switch (numberIn(arg)) {
    case 300: divisorSetting = divisorFor(300); return true;
    case 1200: divisorSetting = divisorFor(1200); return true;
    case 2400: divisorSetting = divisorFor(2400); return true;
    }
    printf("\n Baud incorrect!\n");
    return false;
}

bool parseDataBits(const char* arg)
{
    long bits = numberIn(arg);
    if (bits >= 5 && bits <= 8) {
        dataBitsSetting = static_cast<int16_t>(LineSettings::dataBits5 + (bits - 5));
        return true;
    }
    printf("\n Data bits incorrect!\n");
    return false;
}

bool parseParity(const char* arg)
{
    switch (arg[0]) {
    case 'N': case 'n': paritySetting = LineSettings::parityNone; return true;
    case 'O': case 'o': paritySetting = LineSettings::parityOdd; return true;
    case 'E': case 'e': paritySetting = LineSettings::parityEven; return true;
    }
    printf("\n Parity selection incorrect!\n");
    return false;
}

bool parseStopBits(const char* arg)
{
    switch (numberIn(arg)) {
    case 1: stopBitsSetting = LineSettings::stopBits1; return true;
    case 2: stopBitsSetting = LineSettings::stopBits2; return true;
    }
    printf("\n Stop bits incorrect!\n");
    return false;
}

// Keeps a byte of the line being read if there is room for it; the rest of an overlong line is dropped.
void keepLineByte(char c)
{
    if (lineLength < lineLimit)
        lineBuffer[lineLength++] = c;
}

void keepReturns(int count)
{
    for (; count > 0; --count)
        keepLineByte('\r');
}

// Reads one console line into lineBuffer and lineLength, without its line ending: the LF and any CRs just
// before it (DOS's runtime has made CR LF into LF already, the host's has not, so both read a line alike).
// The line is taken byte by byte to its LF, so a NUL in it is one of its bytes and cannot hide the LF.
// Of a line longer than 254 bytes the first 254 are kept and the rest is read and discarded, so it is
// never sent as a line of its own. False at the end of console input with nothing read.
bool readConsoleLine()
{
    lineLength = 0;
    int heldReturns = 0;  // CRs that are data unless the LF comes next
    int c = fgetc(stdin);
    if (c == EOF)
        return false;
    for (; c != EOF && c != '\n'; c = fgetc(stdin)) {
        if (c == '\r') {
            ++heldReturns;
            continue;
        }
        keepReturns(heldReturns);
        heldReturns = 0;
        keepLineByte(static_cast<char>(c));
    }
    if (c == EOF)  // a last line without its LF keeps its CRs, as DOS's runtime does
        keepReturns(heldReturns);
    return true;
}

// Collects what the device answers until the line is quiet, at most lineLimit bytes, and prints it
// byte for byte: a NUL in the answer does not cut off what follows it.
void showAnswer()
{
    int length = 0;
    while (length < lineLimit && port->getChar(lineBuffer[length], answerQuietMs))
        ++length;
    printf("\nFrom port<<");
    for (int i = 0; i < length; ++i)
        putchar(static_cast<unsigned char>(lineBuffer[i]));
}

// Whether the typed line is exactly `command`, one of the terminal's own three-byte commands.
bool isLine(const char* command) { return lineLength == 3 && memcmp(lineBuffer, command, 3) == 0; }

// The counts are left running, so that each showing covers the whole session.
void showLineErrors()
{
    // In a structure of 10 bytes: the compiler would align the 8 bytes of LineErrors alone to 8 on the
    // stack, which costs the function that holds them some 40 bytes of code on DOS.
    struct {
        LineErrors counts;
        uint16_t unused;
    } errors;
    errors.counts = port->lineErrors();
    printf("\n Line errors: overrun %u, parity %u, framing %u, break %u\n",
           static_cast<unsigned>(errors.counts.overruns), static_cast<unsigned>(errors.counts.parityErrors),
           static_cast<unsigned>(errors.counts.framingErrors), static_cast<unsigned>(errors.counts.breaks));
}

}  // namespace

int programMain(int argc, char* argv[])
{
    portSetting = 0;
    divisorSetting = divisorFor(1200);
    dataBitsSetting = LineSettings::dataBits8;
    paritySetting = LineSettings::parityNone;
    stopBitsSetting = LineSettings::stopBits1;

    printf("\n ZELKDEMO - Demo program for ZELK.LIB\n"
           " A line terminal for a device on COM1 or COM2."
           "\n\n Type $$$ at prompt or press Ctrl-Break to exit.\n");

    int n = argc - 1;
    if (n == 0 || n > 5) {
        usage();
        return exitUsage;
    }
    // From the last argument to the first; the first rejected ends it, the ones before it unexamined.
    bool accepted = (n < 5 || parseStopBits(argv[5])) && (n < 4 || parseParity(argv[4])) &&
                    (n < 3 || parseDataBits(argv[3])) && (n < 2 || parseBaud(argv[2])) && parsePort(argv[1]);
    if (!accepted) {
        usage();
        return exitUsage;
    }

    int status = 0;
    port = new (std::nothrow)
        SerialPort(portSetting, divisorSetting, dataBitsSetting, paritySetting, stopBitsSetting, ringSize, 0, 0, 0);
    if (port == nullptr || !port->isOpen()) {
        printf("\n Unable to establish port!\n");
        status = exitUnableToOpen;
    } else {
        for (;;) {
            printf("\n  To port>>");
            if (!readConsoleLine() || isLine("$$$"))
                break;
            if (isLine("$$?")) {
                showLineErrors();
                continue;
            }
            port->write(lineBuffer, static_cast<uint16_t>(lineLength));
            port->putChar(0x0D);
            showAnswer();
        }
    }
    delete port;
    port = nullptr;
    return status;
}
