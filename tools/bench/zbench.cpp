// The line-rate benchmark's DOS side: moves 64 KiB of a counting pattern over COM1, first with a plain
// loop on the UART's registers (no library, no interrupts), then through the library, and prints one line
// of figures for each. The bench's peer sends the pattern when it reads 'R' and takes it after 'T',
// answering 'A' once all of it has come.
//
//   ZBENCH RX|TX DIVISOR FIFO TXINTERRUPTS
//
// FIFO 1 turns the 16550A's FIFOs on (receive trigger 8) in both loops; TXINTERRUPTS 1 sends through the
// library's transmit ring. Output lines: "<loop> <direction> key=value ...", loop being "plain" or "library".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <platform.h>
#include <serial_port.h>
#include <uart_8250.h>

namespace {

constexpr uint32_t patternBytes = 65536;
constexpr uint16_t chunkBytes = 256;
constexpr uint16_t ringBytes = 4096;
constexpr uint16_t com1Base = 0x3F8;
constexpr uint8_t requestPattern = 'R';
constexpr uint8_t announcePattern = 'T';
constexpr uint8_t acknowledge = 'A';
// BIOS ticks (18.2 per second): the first byte or the acknowledgement may take this long to come, and
// the line counts as finished once quiet for quietTicks (the peer sends without pause).
constexpr uint16_t firstByteTicks = 55;
constexpr uint16_t quietTicks = 10;
constexpr uint16_t acknowledgeTicks = 91;
// The receive trigger level of FIFO 1, the one the instruction count measures.
constexpr uint16_t requestedTrigger = 8;

// The low word of the BIOS tick count at 0040:006C, read whole.
uint16_t biosTicks()
{
    const platform::FarAddress counter = platform::makeFar(0x0040, 0x006C);
    platform::disableInterrupts();
    uint16_t ticks = static_cast<uint16_t>(platform::farRead(counter, 0) | platform::farRead(counter, 1) << 8);
    platform::enableInterrupts();
    return ticks;
}

struct Figures {
    uint32_t bytes = 0;        // received, or sent
    uint32_t breaks = 0;       // received bytes that did not follow the one before in the pattern
    uint16_t dropped = 0;      // the library's droppedBytes() over the run
    uint16_t overruns = 0;     // line-status readings with the overrun bit
    uint8_t errors = 0;        // every error bit seen in line status
    uint16_t ticks = 0;        // receive: first to last byte; send: first byte to the acknowledgement
    int acknowledged = 0;
    int fifo = 0;              // the FIFOs were on (IIR's upper bits)
    uint16_t uart = 0;         // the library: the UartType its open found
};

class PatternCheck {
public:
    void take(uint8_t byte, Figures& figures)
    {
        if (byte != expected)
            ++figures.breaks;
        expected = static_cast<uint8_t>(byte + 1);
        ++figures.bytes;
    }

private:
    uint8_t expected = 0;
};

void noteLineStatus(uint8_t status, Figures& figures)
{
    figures.errors = static_cast<uint8_t>(figures.errors | (status & LineStatus::errors));
    if (status & LineStatus::overrun)
        ++figures.overruns;
}

void print(const char* loop, const char* direction, const Figures& f)
{
    printf("%s %s bytes=%u breaks=%u dropped=%u overruns=%u errors=%x ticks=%u acknowledged=%d fifo=%d uart=%u\n",
           loop, direction, f.bytes, f.breaks, f.dropped, f.overruns, f.errors, f.ticks, f.acknowledged, f.fifo,
           f.uart);
}

// --- the plain loop: the registers directly, polled, no interrupt ---

uint8_t uartIn(uint16_t offset) { return platform::inByte(static_cast<uint16_t>(com1Base + offset)); }
void uartOut(uint16_t offset, uint8_t value) { platform::outByte(static_cast<uint16_t>(com1Base + offset), value); }

void plainOpen(uint16_t divisor, bool fifo)
{
    uartOut(UartRegister::interruptEnable, 0);
    uartOut(UartRegister::lineControl, 0x03 | LineControl::divisorLatchAccess);
    uartOut(UartRegister::divisorLow, static_cast<uint8_t>(divisor & 0xFF));
    uartOut(UartRegister::divisorHigh, static_cast<uint8_t>(divisor >> 8));
    uartOut(UartRegister::lineControl, 0x03);
    uartOut(UartRegister::interruptIdent,
            fifo ? FifoControl::enable | FifoControl::clearReceive | FifoControl::clearTransmit | FifoControl::trigger8
                 : FifoControl::off);
    uartOut(UartRegister::modemControl, ModemControl::dtr | ModemControl::rts);
    while (uartIn(UartRegister::lineStatus) & LineStatus::dataReady)
        uartIn(UartRegister::receiveBuffer);
}

bool fifoOn()
{
    return (uartIn(UartRegister::interruptIdent) & InterruptIdent::fifoMask) == InterruptIdent::fifosOn;
}

void plainPut(uint8_t byte)
{
    while ((uartIn(UartRegister::lineStatus) & LineStatus::holdingEmpty) == 0) {
    }
    uartOut(UartRegister::transmitHolding, byte);
}

Figures plainReceive(uint16_t divisor, bool fifo)
{
    Figures f;
    plainOpen(divisor, fifo);
    f.fifo = fifoOn();
    PatternCheck pattern;
    plainPut(requestPattern);
    uint16_t first = 0;
    uint16_t last = biosTicks();
    uint16_t allowed = firstByteTicks;
    while (f.bytes < patternBytes) {
        bool quiet = static_cast<uint16_t>(biosTicks() - last) > allowed;
        uint8_t status = uartIn(UartRegister::lineStatus);
        noteLineStatus(status, f);
        if (status & LineStatus::dataReady) {
            pattern.take(uartIn(UartRegister::receiveBuffer), f);
            last = biosTicks();
            if (f.bytes == 1)
                first = last;
            allowed = quietTicks;
        } else if (quiet) {
            break;
        }
    }
    f.ticks = f.bytes != 0 ? static_cast<uint16_t>(last - first) : 0;
    uartOut(UartRegister::interruptIdent, FifoControl::off);
    return f;
}

bool plainAcknowledged()
{
    uint16_t start = biosTicks();
    while (static_cast<uint16_t>(biosTicks() - start) <= acknowledgeTicks) {
        if (uartIn(UartRegister::lineStatus) & LineStatus::dataReady)
            return uartIn(UartRegister::receiveBuffer) == acknowledge;
    }
    return false;
}

Figures plainSend(uint16_t divisor, bool fifo)
{
    Figures f;
    plainOpen(divisor, fifo);
    f.fifo = fifoOn();
    plainPut(announcePattern);
    uint16_t start = biosTicks();
    // With the FIFOs on, an empty holding register takes a whole FIFO's worth.
    uint16_t burst = f.fifo ? FifoControl::transmitDepth : 1;
    while (f.bytes < patternBytes) {
        while ((uartIn(UartRegister::lineStatus) & LineStatus::holdingEmpty) == 0) {
        }
        for (uint16_t i = 0; i < burst && f.bytes < patternBytes; ++i) {
            uartOut(UartRegister::transmitHolding, static_cast<uint8_t>(f.bytes));
            ++f.bytes;
        }
    }
    f.acknowledged = plainAcknowledged();
    f.ticks = static_cast<uint16_t>(biosTicks() - start);
    uartOut(UartRegister::interruptIdent, FifoControl::off);
    return f;
}

// --- the library ---

// Whether the open turned the FIFOs on. Read before any traffic: with the transmitter-empty interrupt not
// yet enabled, IIR's read clears nothing the service needs.
int libraryFifoOn()
{
    platform::disableInterrupts();
    int on = fifoOn();
    platform::enableInterrupts();
    return on;
}

void noteLineEvents(SerialPort& port, Figures& f)
{
    uint8_t status;
    if (port.lineStatusEvent(status))
        noteLineStatus(status, f);
}

Figures libraryReceive(SerialPort& port)
{
    Figures f;
    f.fifo = libraryFifoOn();
    uint16_t droppedBefore = port.droppedBytes();
    PatternCheck pattern;
    static char chunk[chunkBytes];
    port.putChar(static_cast<char>(requestPattern));
    uint16_t first = 0;
    uint16_t last = biosTicks();
    uint16_t allowed = firstByteTicks;
    while (f.bytes < patternBytes) {
        // Quiet is judged before the read: an interrupt service that held the CPU for longer than the
        // allowance may have filled the ring meanwhile.
        bool quiet = static_cast<uint16_t>(biosTicks() - last) > allowed;
        uint16_t got = port.read(chunk, chunkBytes, 0);
        noteLineEvents(port, f);
        if (got != 0) {
            for (uint16_t i = 0; i < got; ++i)
                pattern.take(static_cast<uint8_t>(chunk[i]), f);
            if (f.bytes == got)
                first = biosTicks();
            last = biosTicks();
            allowed = quietTicks;
        } else if (quiet) {
            break;
        }
    }
    f.ticks = f.bytes != 0 ? static_cast<uint16_t>(last - first) : 0;
    f.dropped = static_cast<uint16_t>(port.droppedBytes() - droppedBefore);
    return f;
}

Figures librarySend(SerialPort& port)
{
    Figures f;
    f.fifo = libraryFifoOn();
    static char chunk[chunkBytes];
    for (uint16_t i = 0; i < chunkBytes; ++i)
        chunk[i] = static_cast<char>(i);
    port.putChar(static_cast<char>(announcePattern));
    uint16_t start = biosTicks();
    while (f.bytes < patternBytes) {
        port.write(chunk, chunkBytes);
        f.bytes += chunkBytes;
    }
    char answer;
    f.acknowledged = port.getChar(answer, acknowledgeTicks * 55) && answer == static_cast<char>(acknowledge);
    f.ticks = static_cast<uint16_t>(biosTicks() - start);
    noteLineEvents(port, f);
    return f;
}

int usage()
{
    printf("usage: ZBENCH RX|TX DIVISOR FIFO TXINTERRUPTS\n"
           "  DIVISOR 115200 / baud; FIFO 1 turns the FIFOs on (trigger 8); TXINTERRUPTS 1 sends through the ring\n");
    return 2;
}

}  // namespace

int programMain(int argc, char* argv[])
{
    if (argc != 5)
        return usage();
    bool receiving = strcmp(argv[1], "RX") == 0 || strcmp(argv[1], "rx") == 0;
    bool sending = strcmp(argv[1], "TX") == 0 || strcmp(argv[1], "tx") == 0;
    long divisor = atol(argv[2]);
    long fifo = atol(argv[3]);
    long interruptsForSending = atol(argv[4]);
    if ((!receiving && !sending) || divisor < 1 || divisor > 0xFFFF || (fifo != 0 && fifo != 1) ||
        (interruptsForSending != 0 && interruptsForSending != 1))
        return usage();
    const char* direction = receiving ? "rx" : "tx";

    Figures plain = receiving ? plainReceive(static_cast<uint16_t>(divisor), fifo)
                              : plainSend(static_cast<uint16_t>(divisor), fifo);
    print("plain", direction, plain);

    fifoTrigger = fifo ? requestedTrigger : 0;
    txInterrupts = static_cast<int16_t>(interruptsForSending);
    blockTransfers = 1;  // read and write move runs of bytes through the rings
    SerialPort port(0, static_cast<uint16_t>(divisor), 3, 0x00, 0x00, ringBytes, 0, 0, 0);
    if (!port.isOpen()) {
        printf("library %s cannot open COM1\n", direction);
        return 1;
    }
    Figures library = receiving ? libraryReceive(port) : librarySend(port);
    library.uart = port.uartType();
    print("library", direction, library);
    return 0;
}
