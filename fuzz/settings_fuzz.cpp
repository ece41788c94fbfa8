// The host runner's settings (ZELK_COM1 to ZELK_COM4, their _UART and _IRQ) and the bundled modem's line settings:
// whatever the text, the parse ends with a setting or a message; a setting accepted is one the runner can
// act on (a TCP port 1..65535, a modem that is built without a fault), and line settings accepted read
// back the same from the text they print as.
#include <string>

#include "pcmodel/fault.h"
#include "hostrun/settings.h"
#include "support.h"
#include "tools/device/bundled_device.h"
#include "tools/device/line_settings.h"

using fuzzing::Input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    std::string port = in.text();
    std::string uart = in.text();
    std::string irqText = in.text();

    hostrun::PortSetting setting;
    std::string error;
    if (hostrun::parsePortSetting(port, setting, error)) {
        using Kind = hostrun::PortSetting::Kind;
        if (setting.kind == Kind::tcp || setting.kind == Kind::listen)
            FUZZ_CHECK(setting.port != 0, "TCP port 0 accepted: " + port);
        if (setting.kind == Kind::tcp)
            FUZZ_CHECK(!setting.address.empty(), "a TCP setting without an address: " + port);
        if (setting.kind == Kind::tty)
            FUZZ_CHECK(!setting.device.empty(), "a tty setting without a device: " + port);
        if (setting.kind == Kind::modem) {
            device::DeviceSettings parsed;
            std::string modemError;
            bool accepted = device::parseDeviceSettings(setting.modem, parsed, modemError);
            FUZZ_CHECK(accepted || !modemError.empty(), "modem settings refused without a message");
            if (accepted) {
                device::DeviceSettings again;
                FUZZ_CHECK(device::parseDeviceSettings(parsed.toString(), again, modemError) &&
                               again.toString() == parsed.toString(),
                           "modem settings do not read back: " + setting.modem);
                FUZZ_CHECK(parsed.own.characterTimeMicros() > 0, "no character time: " + setting.modem);
                try {
                    auto peer = makeBundledModem(setting.modem);
                    FUZZ_CHECK(peer != nullptr, "accepted settings build no modem: " + setting.modem);
                } catch (const pcmodel::ModelFault& fault) {
                    FUZZ_CHECK(false, std::string("accepted settings make a model fault: ") + fault.what());
                }
            }
        }
    } else {
        FUZZ_CHECK(!error.empty(), "a setting refused without a message: " + port);
    }

    pcmodel::UartVariant variant = pcmodel::UartVariant::i16550A;
    error.clear();
    if (!hostrun::parseUartSetting(uart, variant, error))
        FUZZ_CHECK(!error.empty(), "a UART refused without a message: " + uart);
    else
        FUZZ_CHECK(!uart.empty() || variant == pcmodel::UartVariant::i16550A, "an empty UART setting changed it");

    uint8_t irq = 4;
    error.clear();
    if (!hostrun::parseIrqSetting(irqText, irq, error))
        FUZZ_CHECK(!error.empty() && irq == 4, "an IRQ refused without a message, or changed: " + irqText);
    else
        FUZZ_CHECK(irqText.empty() ? irq == 4 : irq >= 2 && irq <= 15, "an IRQ accepted off the lines 2 to 15: " + irqText);
    return 0;
}
