// The host runner's machine settings, as the environment gives them: what ZELK_COM1 to ZELK_COM4 wire
// to a port, which UART ZELK_COM1_UART to ZELK_COM4_UART fit and which IRQ line ZELK_COM1_IRQ to
// ZELK_COM4_IRQ put its card on. Parsing opens nothing.
#ifndef HOSTRUN_SETTINGS_H
#define HOSTRUN_SETTINGS_H

#include <stdint.h>

#include <string>

#include "pcmodel/uart.h"

namespace hostrun {

struct PortSetting {
    enum class Kind { none, modem, tcp, listen, pty, tty };
    Kind kind = Kind::none;
    std::string modem;    // modem: the bundled modem's settings, as makeBundledModem takes them
    std::string address;  // tcp: the address connected to
    uint16_t port = 0;    // tcp, listen: the TCP port
    std::string device;   // tty: the serial device's path
};

// none (or empty) | modem:SETTINGS | tcp:ADDRESS:PORT | listen:PORT | pty | tty:DEVICE. False with
// `error` saying what was expected.
bool parsePortSetting(const std::string& text, PortSetting& out, std::string& error);

// 8250 | 16450 | 16550A (or 16550a) | none; empty keeps `variant`. False with `error` set.
bool parseUartSetting(const std::string& text, pcmodel::UartVariant& variant, std::string& error);

// 2 to 15, digits only; empty keeps `irq`. False with `error` set.
bool parseIrqSetting(const std::string& text, uint8_t& irq, std::string& error);

}  // namespace hostrun

#endif
