// An example of a program using the library: asks the modem on COM1 (1200 baud, 8N1) who it is and
// prints each line of its answer. Build it like the library's own programs and link libzelk.a.
#include <stdio.h>
#include <string.h>

#include <serial_port.h>

int programMain(int, char*[])
{
    // COM1 at 1200 baud, 8N1; 1 KiB rings; break checking on; the port's default IRQ and address.
    // Destroying the object closes the port.
    SerialPort modem(0, divisorFor(1200), LineSettings::dataBits8, LineSettings::parityNone, LineSettings::stopBits1,
                     1024, 0, 0, 0);
    if (!modem.isOpen()) {
        printf("COM1 cannot be opened\n");
        return 2;
    }
    modem.writeString("ATI\r");

    // Answers come framed in CR LF, after the echo of the command. readLine drops the CR and an LF that
    // is already waiting behind it; an LF that came later leads the next line and is skipped here, as
    // are the empty lines. The answer ends with OK or ERROR, or when the modem is quiet for a second.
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
        if (text[0] == 0)
            continue;
        printf("modem: %s\n", text);
        if (strcmp(text, "OK") == 0)
            return 0;
        if (strcmp(text, "ERROR") == 0)
            return 1;
    }
}
