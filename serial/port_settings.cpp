// The constructor that takes a port's own settings. Known only when it runs, they may ask for any
// feature, so this file links every one of them.
#include "serial_port.h"

#include "port_features.h"

namespace {
const PortFeatures everyFeature = {openFifos, &flowControlFeature, &runPathsFeature};
}  // namespace

SerialPort::SerialPort(int16_t port, uint16_t divisor, int16_t dataBits, int16_t parity, int16_t stopBits,
                       uint16_t bufferSize, int16_t ignoreBreakArgument, int16_t irq, uint16_t baseAddress,
                       const PortSettings& settings)
    : block(nullptr),
      baudDivisor(divisor),
      dataBitsCode(dataBits),
      stopBitsCode(stopBits),
      parityCode(parity),
      port(port)
{
    start(bufferSize, ignoreBreakArgument, irq, baseAddress, settings, everyFeature);
}
