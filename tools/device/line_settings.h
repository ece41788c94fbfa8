// The bundled modem's line settings (baud rate, word length, parity, stop bits, or the UART's own) and
// their parser.
#ifndef TOOLS_DEVICE_LINE_SETTINGS_H
#define TOOLS_DEVICE_LINE_SETTINGS_H

#include <stdint.h>

#include <string>

namespace device {

struct LineSettings {
    uint32_t baud = 1200;
    uint8_t dataBits = 8;
    char parity = 'N';  // 'N', 'O' or 'E'
    uint8_t stopBits = 1;

    // Start bit, data bits, parity bit and stop bits.
    uint32_t frameBits() const;
    // One character on the wire, rounded up to whole microseconds.
    uint64_t characterTimeMicros() const;
    // "1200,8,N,1"
    std::string toString() const;
};

// Parses "BAUD[,DATABITS[,PARITY[,STOPBITS]]]", e.g. "1200,8,N,1" or "2400,7,e,2"; fields left out
// keep 8, N, 1. Parity is N, O or E in either case. On failure returns false and sets `error` to a
// sentence that names the field at fault and what it accepts; `out` is then left as it was.
bool parseLineSettings(const std::string& text, LineSettings& out, std::string& error);

// The text that has the modem follow the line format of the UART it is wired to instead of keeping one
// of its own, so that whatever the program sets, nothing is garbled.
extern const char kFollowUart[];

// The modem's line: settings of its own, or the UART's. On the PC model the modem sees the format the
// program programmed; over an emulator's transparent null-modem link no format travels, only bytes.
struct DeviceSettings {
    bool followUart = false;
    LineSettings own;  // when not following the UART

    // "uart" or the own settings, "1200,8,N,1"
    std::string toString() const;
};

// kFollowUart, or line settings as parseLineSettings takes them; on failure as parseLineSettings.
bool parseDeviceSettings(const std::string& text, DeviceSettings& out, std::string& error);

}  // namespace device

#endif
