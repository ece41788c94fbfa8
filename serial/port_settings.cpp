// The constructor that takes a port's own settings. Known only when it runs, they may ask for any
// feature, so this file links every one of them (the second controller's part comes, as for the other
// constructor, from the call).
#include "serial_port.h"

#include "port_features.h"

SerialPort::SerialPort(const SecondControllerFeature* lines, int16_t port, uint16_t divisor, int16_t dataBits,
                       int16_t parity, int16_t stopBits, uint16_t bufferSize, int16_t ignoreBreakArgument,
                       int16_t irq, uint16_t baseAddress, const PortSettings& settings)
    : block(nullptr),
      baudDivisor(divisor),
      dataBitsCode(dataBits),
      stopBitsCode(stopBits),
      parityCode(parity),
      port(port)
{
    openSettings = settings;
    openFeatures = {openFifos, &flowControlFeature, &runPathsFeature, lines};
    start(bufferSize, ignoreBreakArgument, irq, baseAddress);
}
