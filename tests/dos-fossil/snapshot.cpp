// SNAPSHOT.COM: prints the machine state a resident driver must leave as it found it once removed, one
// item a line, so that two snapshots compare as text: every interrupt vector (00h to FFh), both 8259
// masks, the four UARTs' IER, LCR, MCR, divisor and FIFO state, and the largest block of memory DOS can
// give (the resident part freed gives it back).
#include <stdio.h>

#include <pic_8259.h>
#include <platform.h>
#include <uart_8250.h>

namespace {

constexpr uint16_t uartBases[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

// The vector table itself rather than 256 DOS calls: the same values, read in one pass.
void printVectors()
{
    const platform::FarAddress table = platform::makeFar(0, 0);
    for (uint16_t n = 0; n < 256; ++n) {
        uint16_t at = static_cast<uint16_t>(n * 4);
        uint16_t offset = static_cast<uint16_t>(platform::farRead(table, at) | platform::farRead(table, at + 1) << 8);
        uint16_t segment =
            static_cast<uint16_t>(platform::farRead(table, at + 2) | platform::farRead(table, at + 3) << 8);
        printf("vector %02X %04X:%04X\n", n, segment, offset);
    }
}

// The divisor through DLAB, LCR put back as found; IIR's upper bits tell whether the FIFOs are on (with
// IER 0, as a port left alone has it, reading IIR clears nothing that matters).
void printUart(uint16_t base)
{
    platform::disableInterrupts();
    uint8_t lcr = platform::inByte(base + UartRegister::lineControl);
    uint8_t mcr = platform::inByte(base + UartRegister::modemControl);
    uint8_t fifo = platform::inByte(base + UartRegister::interruptIdent) & InterruptIdent::fifoMask;
    platform::outByte(base + UartRegister::lineControl, lcr | LineControl::divisorLatchAccess);
    uint8_t dll = platform::inByte(base + UartRegister::divisorLow);
    uint8_t dlm = platform::inByte(base + UartRegister::divisorHigh);
    platform::outByte(base + UartRegister::lineControl, lcr & LineControl::withoutDivisorLatch);
    uint8_t ier = platform::inByte(base + UartRegister::interruptEnable);
    platform::outByte(base + UartRegister::lineControl, lcr);
    platform::enableInterrupts();
    printf("uart %03X ier %02X lcr %02X mcr %02X divisor %02X%02X fifo %02X\n", base, ier, lcr, mcr, dlm, dll,
           fifo);
}

// INT 21h AH=48h asked for 0FFFFh paragraphs fails and says in BX how many the largest free block has.
uint16_t largestFreeParagraphs()
{
    uint16_t ax = 0x4800;
    uint16_t bx = 0xFFFF;
    asm volatile("int $0x21" : "+a"(ax), "+b"(bx) : : "cc", "memory");
    return bx;
}

}  // namespace

int programMain(int, char*[])
{
    printVectors();
    printf("pic masks %02X %02X\n", platform::inByte(Pic::maskPort), platform::inByte(Pic::secondMaskPort));
    for (uint16_t base : uartBases)
        printUart(base);
    printf("largest free block %04X paragraphs\n", largestFreeParagraphs());
    return 0;
}
