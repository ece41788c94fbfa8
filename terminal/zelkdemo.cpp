// zelkdemo: a line-at-a-time terminal. It opens COM1 or COM2 with the settings of its command line, then
// sends each typed line with a CR and prints what the device answers until the line is quiet for two
// seconds. "$$$", the end of console input, Ctrl-Break and Ctrl-C end it with the port closed.
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <serial_port.h>

namespace {

constexpr uint16_t ringSize = 2048;
constexpr uint16_t answerQuietMs = 2000;
constexpr int lineBufferSize = 255;
constexpr int exitUnableToOpen = 1;

// Program-wide settings, holding line-control and divisor codes; programMain sets their initial values.
int16_t portSetting;
uint16_t divisorSetting;
int16_t dataBitsSetting;
int16_t paritySetting;
int16_t stopBitsSetting;
char lineBuffer[lineBufferSize];
SerialPort* port;

void usage()
{
    printf("\nUsage: [zelkdemo [port [baud [databits [parity [stopbits]]]]]]");
    printf("\n\n      port = COM1 | COM2\n      baud = 2400 | 1200 | 300\n  databits =    8 |    7\n"
           "    parity = NONE | EVEN | ODD\n  stopbits =    1 |    2");
    printf("\n\n  Example (defaults):   zelkdemo COM1 1200 8 N 1\n");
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

bool parseBaud(const char* arg)
{
    switch (atol(arg)) {
    case 300: divisorSetting = 384; return true;
    case 1200: divisorSetting = 96; return true;
    case 2400: divisorSetting = 48; return true;
    }
    printf("\n Baud incorrect!\n");
    return false;
}

bool parseDataBits(const char* arg)
{
    long bits = atol(arg);
    if (bits >= 5 && bits <= 8) {
        dataBitsSetting = static_cast<int16_t>(bits - 5);
        return true;
    }
    printf("\n Data bits incorrect!\n");
    return false;
}

bool parseParity(const char* arg)
{
    switch (arg[0]) {
    case 'N': case 'n': paritySetting = 0x00; return true;
    case 'O': case 'o': paritySetting = 0x08; return true;
    case 'E': case 'e': paritySetting = 0x18; return true;
    }
    printf("\n Parity selection incorrect!\n");
    return false;
}

bool parseStopBits(const char* arg)
{
    switch (atol(arg)) {
    case 1: stopBitsSetting = 0x00; return true;
    case 2: stopBitsSetting = 0x04; return true;
    }
    printf("\n Stop bits incorrect!\n");
    return false;
}

// Reads one console line into lineBuffer without its line ending. Of a line longer than the buffer
// holds, the first 254 characters are kept and the rest is read and discarded, so it is never sent as a
// line of its own. False at the end of console input.
bool readConsoleLine()
{
    if (fgets(lineBuffer, lineBufferSize, stdin) == nullptr)
        return false;
    size_t length = strlen(lineBuffer);
    if (length != 0 && lineBuffer[length - 1] == '\n') {
        lineBuffer[--length] = 0;
        if (length != 0 && lineBuffer[length - 1] == '\r')
            lineBuffer[--length] = 0;
        return true;
    }
    char rest[64];
    while (fgets(rest, sizeof rest, stdin) != nullptr && strchr(rest, '\n') == nullptr) {
    }
    return true;
}

}  // namespace

int programMain(int argc, char* argv[])
{
    portSetting = 0;
    divisorSetting = 96;
    dataBitsSetting = 3;
    paritySetting = 0x00;
    stopBitsSetting = 0x00;
    memset(lineBuffer, 0, sizeof lineBuffer);
    port = nullptr;

    printf("\n ZELKDEMO - Demo program for ZELK.LIB\n");
    printf(" A line terminal for a device on COM1 or COM2.");
    printf("\n\n Type $$$ at prompt or press Ctrl-Break to exit.\n");

    int n = argc - 1;
    if (n == 0 || n > 5) {
        usage();
        return 0;
    }
    // From the last argument to the first; the first rejected ends it, the ones before it unexamined.
    bool accepted = (n < 5 || parseStopBits(argv[5])) && (n < 4 || parseParity(argv[4])) &&
                    (n < 3 || parseDataBits(argv[3])) && (n < 2 || parseBaud(argv[2])) && parsePort(argv[1]);
    if (!accepted) {
        usage();
        return 0;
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
            if (!readConsoleLine() || strcmp(lineBuffer, "$$$") == 0)
                break;
            port->writeString(lineBuffer);
            port->putChar(0x0D);
            memset(lineBuffer, 0, sizeof lineBuffer);
            for (int i = 0; i < lineBufferSize - 1 && port->getChar(lineBuffer[i], answerQuietMs); ++i) {
            }
            printf("\nFrom port<<%s", lineBuffer);
        }
    }
    delete port;
    port = nullptr;
    return status;
}
