// The bundled modem wired to a PC-model line.
#include "bundled_device.h"

#include <stdio.h>

namespace device {

BundledModemPeer::BundledModemPeer(const LineSettings& settings)
    : modem_(settings),
      ownFormat_(pcmodel::makeFormat(settings.baud, settings.dataBits, settings.parity, settings.stopBits))
{
}

BundledModemPeer::BundledModemPeer(const DeviceSettings& settings)
    : BundledModemPeer(settings.own)
{
    if (settings.followUart)
        ownFormat_.reset();
}

void BundledModemPeer::attach(pcmodel::Line& line)
{
    pcmodel::LinePeer::attach(line);
    line.setClearToSend(true);
    line.setDataSetReady(true);
    line.setCarrierDetect(false);
    line.setRingIndicator(false);
}

void BundledModemPeer::characterSent(uint8_t value, const pcmodel::LineFormat& format, pcmodel::Microseconds at)
{
    // Framing and parity errors are not the modem's business: like a real one it takes the bits it
    // sampled and goes on.
    const pcmodel::DecodedCharacter decoded = pcmodel::decodeCharacter(value, format, ownFormat_.value_or(format));
    modem_.receive(decoded.value, at);
}

pcmodel::Microseconds BundledModemPeer::wakeTime() const
{
    const std::optional<OutputByte> next = modem_.nextOutput();
    return next ? next->startMicros : pcmodel::kNever;
}

void BundledModemPeer::advance(pcmodel::Microseconds now)
{
    // The line queues characters one behind the other, so each goes onto it when the modem starts it.
    const pcmodel::LineFormat format = ownFormat_.value_or(line()->uartFormat());
    if (!ownFormat_)
        modem_.setCharacterTime(format.characterTime());
    for (std::optional<OutputByte> next = modem_.nextOutput(); next && next->startMicros <= now;
         next = modem_.nextOutput()) {
        line()->send(next->value, format);
        modem_.takeOutput();
    }
}

}  // namespace device

std::unique_ptr<pcmodel::LinePeer> makeBundledModem(const std::string& settings)
{
    device::DeviceSettings parsed;
    std::string error;
    if (!device::parseDeviceSettings(settings, parsed, error)) {
        fprintf(stderr, "bundled modem: %s\n", error.c_str());
        return nullptr;
    }
    return std::unique_ptr<pcmodel::LinePeer>(new device::BundledModemPeer(parsed));
}
