// LINEPROB.COM: shows what DOSBox's serial line carries besides data, on COM1 through the UART's registers
// alone (no driver, nothing interrupt-driven). Run against line_peer.py, which logs every byte it gets.
//   Outputs: each step sets MCR (RTS, DTR), the break bit or sends data bytes that look like control
//   bytes, then a marker 'M', so the peer's log shows what each step put on the line.
//   Inputs: each step sends 'R'; the peer answers with the next entry of its script (raw bytes), and the
//   program prints the MSR and the bytes and line-status errors that arrived within half a second.
#include <platform.h>
#include <stdio.h>

#include <uart_8250.h>

namespace {

constexpr uint16_t base = 0x3F8;
constexpr uint16_t divisor = 1;          // 115200 baud
constexpr uint8_t eightBitsNoParity = 0x03;
constexpr uint16_t settleTicks = 4;      // BIOS ticks of 55 ms after each step
constexpr uint16_t answerTicks = 9;
constexpr int inputSteps = 16;           // entries of line_peer.py's script

uint16_t biosTicks()
{
    platform::FarAddress biosData = platform::makeFar(0x40, 0);
    return static_cast<uint16_t>(platform::farRead(biosData, 0x6C) | platform::farRead(biosData, 0x6D) << 8);
}

void sendByte(uint8_t value)
{
    while ((platform::inByte(base + UartRegister::lineStatus) & LineStatus::holdingEmpty) == 0) {
    }
    platform::outByte(base + UartRegister::transmitHolding, value);
}

// Polls for ticks BIOS ticks, printing each byte that arrives and the line-status errors seen.
void collect(uint16_t ticks)
{
    uint8_t errors = 0;
    uint16_t start = biosTicks();
    printf(" rx=[");
    while (static_cast<uint16_t>(biosTicks() - start) < ticks) {
        uint8_t lsr = platform::inByte(base + UartRegister::lineStatus);
        errors |= lsr & (LineStatus::overrun | LineStatus::parityError | LineStatus::framingError |
                         LineStatus::breakInterrupt);
        if (lsr & LineStatus::dataReady) printf(" %02x", platform::inByte(base + UartRegister::receiveBuffer));
    }
    printf(" ] lsr-errors=%02x", errors);
}

void settle()
{
    uint16_t start = biosTicks();
    while (static_cast<uint16_t>(biosTicks() - start) < settleTicks) {
    }
}

void openUart()
{
    platform::outByte(base + UartRegister::interruptEnable, 0);
    platform::outByte(base + UartRegister::lineControl, LineControl::divisorLatchAccess);
    platform::outByte(base + UartRegister::divisorLow, divisor & 0xFF);
    platform::outByte(base + UartRegister::divisorHigh, divisor >> 8);
    platform::outByte(base + UartRegister::lineControl, eightBitsNoParity);
    platform::outByte(base + UartRegister::interruptIdent, FifoControl::off);
    platform::outByte(base + UartRegister::modemControl, 0);
    while (platform::inByte(base + UartRegister::lineStatus) & LineStatus::dataReady)
        platform::inByte(base + UartRegister::receiveBuffer);
}

void probeOutputs()
{
    static const uint8_t modemControls[] = {0, ModemControl::rts, 0, ModemControl::dtr, 0,
                                            ModemControl::rts | ModemControl::dtr, ModemControl::out2, 0};
    int step = 0;
    for (uint8_t mcr : modemControls) {
        platform::outByte(base + UartRegister::modemControl, mcr);
        settle();
        sendByte('M');
        printf("out %d: mcr=%02x msr=%02x\n", step++, mcr, platform::inByte(base + UartRegister::modemStatus));
        settle();
    }
    static const uint8_t lookalikes[] = {0xFF, 0x13, 0x11, 0x00, 0xFE, 0xFF, 0xFF};
    for (uint8_t value : lookalikes) sendByte(value);
    sendByte('M');
    printf("out %d: data ff 13 11 00 fe ff ff\n", step++);
    settle();
    platform::outByte(base + UartRegister::lineControl, eightBitsNoParity | LineControl::breakControl);
    settle();
    platform::outByte(base + UartRegister::lineControl, eightBitsNoParity);
    settle();
    sendByte('M');
    printf("out %d: break on, then off\n", step++);
    settle();
}

void probeInputs()
{
    platform::outByte(base + UartRegister::modemControl, ModemControl::rts | ModemControl::dtr);
    printf("msr before=%02x\n", platform::inByte(base + UartRegister::modemStatus));
    for (int step = 0; step < inputSteps; ++step) {
        sendByte('R');
        printf("in %d:", step);
        collect(answerTicks);
        printf(" msr=%02x\n", platform::inByte(base + UartRegister::modemStatus));
    }
}

}  // namespace

int programMain(int, char*[])
{
    openUart();
    probeOutputs();
    probeInputs();
    sendByte('E');
    settle();
    platform::outByte(base + UartRegister::modemControl, 0);
    return 0;
}
