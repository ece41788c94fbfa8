// A user's program: prints the library's version, then asks the modem on COM1 (1200 baud, 8N1) for its
// identity and prints the first line of the answer after the command's echo.
#include <stdio.h>
#include <string.h>

#include <serial_port.h>

int programMain(int, char*[])
{
    printf("built with ZELK %s\n", zelkVersion);
    SerialPort modem(0, divisorFor(1200), LineSettings::dataBits8, LineSettings::parityNone, LineSettings::stopBits1,
                     256, 0, 0, 0);
    if (!modem.isOpen()) {
        printf("COM1 cannot be opened\n");
        return 2;
    }
    modem.writeString("ATI\r");
    // The answer is the echo of the command, then the identity, each line framed in CR LF.
    char line[80];
    for (;;) {
        char first;
        if (!modem.getChar(first, 1000)) {
            printf("no answer\n");
            return 1;
        }
        modem.ungetChar(first);
        modem.readLine(line, sizeof line, 1000);
        const char* text = line[0] == '\n' ? line + 1 : line;
        if (text[0] != 0 && strcmp(text, "ATI") != 0) {
            printf("modem says: %s\n", text);
            return 0;
        }
    }
}
