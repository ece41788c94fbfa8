// The host runner's machine settings (settings.h).
#include "settings.h"

#include <string.h>

namespace hostrun {

namespace {

bool parseTcpPort(const std::string& text, uint16_t& port)
{
    if (text.empty() || text.size() > 5)
        return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

bool startsWith(const std::string& text, const char* prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

}  // namespace

bool parsePortSetting(const std::string& text, PortSetting& out, std::string& error)
{
    PortSetting parsed;
    if (text.empty() || text == "none") {
        parsed.kind = PortSetting::Kind::none;
    } else if (startsWith(text, "modem:")) {
        parsed.kind = PortSetting::Kind::modem;
        parsed.modem = text.substr(6);
    } else if (startsWith(text, "tcp:")) {
        std::string rest = text.substr(4);
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0 || !parseTcpPort(rest.substr(colon + 1), parsed.port)) {
            error = "expected tcp:ADDRESS:PORT";
            return false;
        }
        parsed.kind = PortSetting::Kind::tcp;
        parsed.address = rest.substr(0, colon);
    } else if (startsWith(text, "listen:")) {
        if (!parseTcpPort(text.substr(7), parsed.port)) {
            error = "expected listen:PORT";
            return false;
        }
        parsed.kind = PortSetting::Kind::listen;
    } else if (text == "pty") {
        parsed.kind = PortSetting::Kind::pty;
    } else if (startsWith(text, "tty:")) {
        if (text.size() == 4) {
            error = "expected tty:DEVICE, such as tty:/dev/ttyS0";
            return false;
        }
        parsed.kind = PortSetting::Kind::tty;
        parsed.device = text.substr(4);
    } else {
        error = "expected modem:SETTINGS, tcp:ADDRESS:PORT, listen:PORT, pty, tty:DEVICE or none";
        return false;
    }
    out = parsed;
    return true;
}

bool parseUartSetting(const std::string& text, pcmodel::UartVariant& variant, std::string& error)
{
    if (text.empty())
        return true;
    if (text == "8250")
        variant = pcmodel::UartVariant::i8250;
    else if (text == "16450")
        variant = pcmodel::UartVariant::i16450;
    else if (text == "16550A" || text == "16550a")
        variant = pcmodel::UartVariant::i16550A;
    else if (text == "none")
        variant = pcmodel::UartVariant::none;
    else {
        error = "the UART must be 8250, 16450, 16550A or none";
        return false;
    }
    return true;
}

bool parseIrqSetting(const std::string& text, uint8_t& irq, std::string& error)
{
    if (text.empty())
        return true;
    unsigned value = 0;
    bool digits = text.size() <= 2;
    for (char c : text) {
        if (c < '0' || c > '9')
            digits = false;
        else
            value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (!digits || value < 2 || value > 15) {
        error = "the IRQ must be 2 to 15";
        return false;
    }
    irq = static_cast<uint8_t>(value);
    return true;
}

}  // namespace hostrun
