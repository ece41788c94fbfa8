// The bundled modem as a peer on a PC-model serial line: what the host programs wire to COM1 or COM2.
#ifndef TOOLS_DEVICE_BUNDLED_DEVICE_H
#define TOOLS_DEVICE_BUNDLED_DEVICE_H

#include <memory>
#include <optional>
#include <string>

#include "modem.h"
#include "pcmodel/line.h"

namespace device {

// With settings of its own it decodes what the UART sends in its own format, so a UART set differently
// receives and sends garbled characters as it would on real hardware. Following the UART, it takes
// each character in the format the UART sent it in and answers in the format the UART is set to,
// paced at its character time. It drives the modem inputs of an idle modem in command mode: CTS and
// DSR on, DCD and RI off.
class BundledModemPeer : public pcmodel::LinePeer {
public:
    explicit BundledModemPeer(const LineSettings& settings);
    explicit BundledModemPeer(const DeviceSettings& settings);

    void attach(pcmodel::Line& line) override;
    void characterSent(uint8_t value, const pcmodel::LineFormat& format, pcmodel::Microseconds at) override;
    pcmodel::Microseconds wakeTime() const override;
    void advance(pcmodel::Microseconds now) override;

    const Modem& modem() const { return modem_; }

private:
    Modem modem_;
    std::optional<pcmodel::LineFormat> ownFormat_;  // none: the UART's
};

}  // namespace device

// The bundled modem with settings such as "1200,8,N,1" or "uart" (see device::parseDeviceSettings). For
// settings it cannot take it prints why on standard error and returns null.
std::unique_ptr<pcmodel::LinePeer> makeBundledModem(const std::string& settings);

#endif
