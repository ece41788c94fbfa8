// Parsing and timing of the bundled modem's line settings.
#include "line_settings.h"

#include <vector>

#include "pcmodel/character_time.h"

namespace device {

namespace {

// The rates a modem's serial side is commonly set to; anything else is most likely a typing error.
const uint32_t kBaudRates[] = {110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

// Whole, unsigned decimal numbers only: "1200bps" or "+8" are rejected, not read up to the junk.
bool parseNumber(const std::string& text, uint32_t& value)
{
    // Nine digits at most keep the value below 2^32 (999999999 fits in uint32_t), so the
    // multiplication below cannot wrap.
    if (text.empty() || text.size() > 9)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return true;
}

// Splits at each comma and keeps empty fields, so there is always at least one: "" gives one empty
// field, and "1200," gives "1200" and "". The caller can therefore read fields[0] unchecked, and a
// trailing comma is rejected as an empty number instead of being ignored.
std::vector<std::string> splitFields(const std::string& text)
{
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type comma = text.find(',', start);
        // For the last field comma is npos; the count is then larger than what remains, and substr
        // stops at the end of the text.
        fields.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            return fields;
        start = comma + 1;
    }
}

}  // namespace

const char kFollowUart[] = "uart";

uint32_t LineSettings::frameBits() const
{
    // Start bit, data bits, parity bit if there is one, stop bits: 8,N,1 gives 1 + 8 + 0 + 1 = 10,
    // and 8,E,2 gives 12.
    return 1u + dataBits + (parity == 'N' ? 0u : 1u) + stopBits;
}

uint64_t LineSettings::characterTimeMicros() const
{
    return pcmodel::characterTimeMicroseconds(2 * frameBits(), 1, baud);
}

std::string LineSettings::toString() const
{
    return std::to_string(baud) + "," + std::to_string(dataBits) + "," + parity + "," +
           std::to_string(stopBits);
}

bool parseLineSettings(const std::string& text, LineSettings& out, std::string& error)
{
    const std::string quoted = "bad line settings \"" + text + "\": ";
    std::vector<std::string> fields = splitFields(text);
    if (fields.size() > 4) {
        error = quoted + "expected BAUD[,DATABITS[,PARITY[,STOPBITS]]], e.g. 1200,8,N,1";
        return false;
    }
    // Fields left out of the text keep the defaults of LineSettings. Work goes on in this copy so
    // that a failure at a later field leaves out untouched.
    LineSettings parsed;

    uint32_t baud = 0;
    bool baudKnown = false;
    if (parseNumber(fields[0], baud))
        for (uint32_t rate : kBaudRates)
            baudKnown = baudKnown || rate == baud;
    if (!baudKnown) {
        // The message repeats the rates of kBaudRates by hand; change both together.
        error = quoted + "baud rate must be one of 110, 150, 300, 600, 1200, 2400, 4800, 9600, 19200, "
                         "38400, 57600, 115200";
        return false;
    }
    parsed.baud = baud;

    if (fields.size() > 1) {
        uint32_t bits = 0;
        if (!parseNumber(fields[1], bits) || bits < 5 || bits > 8) {
            error = quoted + "word length must be 5, 6, 7 or 8";
            return false;
        }
        parsed.dataBits = static_cast<uint8_t>(bits);
    }
    if (fields.size() > 2) {
        const std::string& p = fields[2];
        // Clearing bit 0x20 turns a lower-case letter into its capital: 'n' (0x6E) becomes 'N'
        // (0x4E). An empty or longer field becomes '\0', which the test below rejects.
        char upper = p.size() == 1 ? static_cast<char>(p[0] & ~0x20) : '\0';
        if (upper != 'N' && upper != 'O' && upper != 'E') {
            error = quoted + "parity must be N, O or E";
            return false;
        }
        parsed.parity = upper;
    }
    if (fields.size() > 3) {
        uint32_t stop = 0;
        if (!parseNumber(fields[3], stop) || stop < 1 || stop > 2) {
            error = quoted + "stop bits must be 1 or 2";
            return false;
        }
        parsed.stopBits = static_cast<uint8_t>(stop);
    }
    out = parsed;
    return true;
}

std::string DeviceSettings::toString() const { return followUart ? kFollowUart : own.toString(); }

bool parseDeviceSettings(const std::string& text, DeviceSettings& out, std::string& error)
{
    // The match is exact and case-sensitive: "UART" goes on to the line settings parser and fails
    // there as a baud rate. On a match, out.own keeps what it held.
    if (text == kFollowUart) {
        out.followUart = true;
        return true;
    }
    if (!parseLineSettings(text, out.own, error)) {
        error += std::string(" (or ") + kFollowUart + " to follow the UART's line format)";
        return false;
    }
    out.followUart = false;
    return true;
}

}  // namespace device
