// The driver's self-test, run in DOSBox with an echoing peer on COM1 (and COM2), and on the PC model
// (tests/driver/self_test.cpp), where it must give the same lines.
//   DRVTEST CHECKS    runs every check, prints "ok NAME" or "FAIL NAME: why", exits with the failures
//   DRVTEST STATE     prints the state the driver must restore: both UARTs, the PIC mask, the vectors
//   DRVTEST SHUTDOWN  opens COM1 and COM2, raises INT 1Bh, and expects the next port operation to close
//                     both ports and end the program with status 0 (status 3 if it returns instead)
//   DRVTEST HOOK      as SHUTDOWN, with a break handler that prints "break handler" and then the state as
//                     STATE does: the state the handler sees must be the state before the open
//   DRVTEST NOUART    on a machine with no UART at COM1: the open fails and touches nothing
//   DRVTEST CLOSE     writes 4 KiB to COM1 and closes at once, polled, through the transmit ring and with
//                     the FIFOs on: the peer must get all three blocks whole (checked on its side)
// NOUART and CLOSE print their checks as CHECKS does and exit with the failures.
#include <stdio.h>
#include <string.h>

#include <break_record.h>
#include <break_watcher.h>
#include <pic_8259.h>
#include <port_control_block.h>
#include <serial_port.h>
#include <uart_8250.h>

namespace {

int failures;

// Stands in for the handler of another program that had IRQ 4 unmasked before the port was opened.
volatile uint16_t strayInterrupts;
extern "C" void strayBody()
{
    strayInterrupts = static_cast<uint16_t>(strayInterrupts + 1);
    platform::outByte(Pic::commandPort, Pic::endOfInterrupt);
}
PLATFORM_INTERRUPT_ENTRY(strayEntry, strayBody)

void check(bool ok, const char* name, const char* why)
{
    if (ok) {
        printf("ok %s\n", name);
    } else {
        printf("FAIL %s: %s\n", name, why);
        ++failures;
    }
}

struct UartState {
    uint8_t ier, lcr, mcr, dll, dlm;
};

// Reads the registers the driver saves and restores, the divisor through DLAB, leaving DLAB as found.
UartState readUart(uint16_t base)
{
    UartState s;
    s.lcr = platform::inByte(base + UartRegister::lineControl);
    s.mcr = platform::inByte(base + UartRegister::modemControl);
    platform::disableInterrupts();
    platform::outByte(base + UartRegister::lineControl, s.lcr | LineControl::divisorLatchAccess);
    s.dll = platform::inByte(base + UartRegister::divisorLow);
    s.dlm = platform::inByte(base + UartRegister::divisorHigh);
    platform::outByte(base + UartRegister::lineControl, s.lcr & LineControl::withoutDivisorLatch);
    s.ier = platform::inByte(base + UartRegister::interruptEnable);
    platform::outByte(base + UartRegister::lineControl, s.lcr);
    platform::enableInterrupts();
    return s;
}

struct MachineState {
    UartState com1, com2;
    uint8_t picMask;
    platform::FarAddress irq3, irq4, ctrlBreak, ctrlC;
};

MachineState readState()
{
    MachineState s;
    s.com1 = readUart(0x3F8);
    s.com2 = readUart(0x2F8);
    s.picMask = platform::inByte(Pic::maskPort);
    s.irq3 = platform::getVector(0x0B);
    s.irq4 = platform::getVector(0x0C);
    s.ctrlBreak = platform::getVector(ctrlBreakVector);
    s.ctrlC = platform::getVector(ctrlCVector);
    return s;
}

void printUart(const char* name, const UartState& u)
{
    printf("%s ier=%02x lcr=%02x mcr=%02x dll=%02x dlm=%02x\n", name, u.ier, u.lcr, u.mcr, u.dll, u.dlm);
}

void printState(const MachineState& s)
{
    printUart("com1", s.com1);
    printUart("com2", s.com2);
    printf("pic=%02x irq3=%08lx irq4=%08lx int1b=%08lx int23=%08lx\n", s.picMask, (unsigned long)s.irq3,
           (unsigned long)s.irq4, (unsigned long)s.ctrlBreak, (unsigned long)s.ctrlC);
}

bool sameState(const MachineState& a, const MachineState& b)
{
    return memcmp(&a.com1, &b.com1, sizeof a.com1) == 0 && memcmp(&a.com2, &b.com2, sizeof a.com2) == 0 &&
           a.picMask == b.picMask && a.irq3 == b.irq3 && a.irq4 == b.irq4 && a.ctrlBreak == b.ctrlBreak &&
           a.ctrlC == b.ctrlC;
}

// Open then close restores everything, also for a UART found with DLAB set and an IRQ found unmasked.
void checkRestore()
{
    MachineState before = readState();
    SerialPort* port = new SerialPort(0, 12, 3, 0, 0, 512, 0, 0, 0);
    MachineState open = readState();
    check(port->isOpen() == 1, "open", "isOpen reports 0");
    check(open.irq4 == platform::entryAddress(com1Interrupt) && (open.picMask & 0x10) == 0 &&
              open.com1.dll == 12 && open.com1.lcr == 0x03 && open.com1.ier == 0x0D && open.com1.mcr == 0x0B,
          "open programs COM1", "vector, mask or registers not as programmed");
    check(open.ctrlBreak == platform::entryAddress(breakCounter) && open.ctrlC == open.ctrlBreak,
          "open hooks Ctrl-Break and Ctrl-C", "INT 1Bh or INT 23h not hooked");
    delete port;
    MachineState after = readState();
    check(sameState(before, after), "close restores the machine", "state differs after close");
    if (!sameState(before, after)) {
        printState(before);
        printState(after);
    }

    // An unmasked IRQ needs a handler that sends end-of-interrupt: DOSBox's default one is a bare IRET.
    platform::FarAddress originalIrq4 = platform::getVector(0x0C);
    platform::setVector(0x0C, platform::entryAddress(strayEntry));
    uint8_t lcr = platform::inByte(0x3F8 + UartRegister::lineControl);
    uint8_t picMask = platform::inByte(Pic::maskPort);
    platform::outByte(0x3F8 + UartRegister::lineControl, lcr | LineControl::divisorLatchAccess);
    platform::outByte(Pic::maskPort, picMask & 0xEF);
    before = readState();
    port = new SerialPort(0, 96, 2, 0x18, 0x04, 512, 0, 0, 0);
    delete port;
    after = readState();
    check(sameState(before, after) && (after.com1.lcr & LineControl::divisorLatchAccess) != 0 &&
              (after.picMask & 0x10) == 0,
          "close restores DLAB set and IRQ unmasked", "state differs after close");
    platform::outByte(0x3F8 + UartRegister::lineControl, lcr);
    platform::outByte(Pic::maskPort, picMask);
    platform::setVector(0x0C, originalIrq4);
}

// Sends count bytes of a pattern and expects the echo back whole and in order, taking what has arrived
// after each byte so that the receive ring never fills.
bool echoBlock(SerialPort& port, uint16_t count, bool drainWhileSending)
{
    uint16_t received = 0;
    char c;
    for (uint16_t i = 0; i < count; ++i) {
        port.putChar(static_cast<char>(i * 7 + (i >> 8)));
        while (drainWhileSending && port.getChar(c, 0)) {
            if (c != static_cast<char>(received * 7 + (received >> 8))) {
                printf("  byte %u differs\n", received);
                return false;
            }
            ++received;
        }
    }
    while (received < count && port.getChar(c, 2000)) {
        if (c != static_cast<char>(received * 7 + (received >> 8))) {
            printf("  byte %u differs\n", received);
            return false;
        }
        ++received;
    }
    if (received != count || port.droppedBytes() != 0)
        printf("  %u of %u bytes received, %u dropped\n", received, count, port.droppedBytes());
    return received == count && port.droppedBytes() == 0;
}

void checkTraffic()
{
    {
        SerialPort port(0, 3, 3, 0, 0, 2048, 0, 0, 0);
        check(echoBlock(port, 6000, true), "polled echo of 6000 bytes", "bytes lost or out of order");
    }
    txInterrupts = 1;
    {
        // Rings larger than the block: the sending fills the transmit ring while the echo fills the other.
        SerialPort port(0, 3, 3, 0, 0, 9000, 0, 0, 0);
        check(port.isOpen() == 1, "open with a transmit ring", "isOpen reports 0");
        char block[256];
        for (int i = 0; i < 256; ++i)
            block[i] = static_cast<char>(i);
        for (int n = 0; n < 32; ++n)
            port.write(block, sizeof block);
        uint16_t received = 0;
        char c;
        bool inOrder = true;
        while (received < 8192 && port.getChar(c, 2000)) {
            inOrder = inOrder && c == static_cast<char>(received & 0xFF);
            ++received;
        }
        if (!inOrder || received != 8192)
            printf("  %u bytes received, in order: %d, dropped %u\n", received, inOrder, port.droppedBytes());
        check(inOrder && received == 8192, "interrupt-driven sending of 8192 bytes", "bytes lost or out of order");
    }
    txInterrupts = 0;
}

// The ordinary form's promise, which DOS programs built with the sealed form give up: a class derived from
// SerialPort sees every byte that write, writeString, read and readLine move, even where read and write
// would move runs of bytes at once (blockTransfers, through the transmit ring).
class CountingPort : public SerialPort {
public:
    CountingPort() : SerialPort(0, 3, 3, 0, 0, 256, 0, 0, 0) {}
    int16_t getChar(char& out, uint16_t timeout) override
    {
        int16_t got = SerialPort::getChar(out, timeout);
        taken = static_cast<uint16_t>(taken + got);
        return got;
    }
    void putChar(char c) override
    {
        ++sent;
        SerialPort::putChar(c);
    }
    uint16_t taken = 0;
    uint16_t sent = 0;
};

void checkDerivedPort()
{
    blockTransfers = 1;
    txInterrupts = 1;
    {
        CountingPort port;
        port.write("0123456789", 10);
        port.writeString("line\r");
        char echo[11] = {};
        char line[8];
        uint16_t got = port.read(echo, 10, 2000);
        port.readLine(line, sizeof line, 2000);
        bool ok = got == 10 && strcmp(echo, "0123456789") == 0 && strcmp(line, "line") == 0 && port.sent == 15 &&
                  port.taken == 15;
        if (!ok)
            printf("  read %u \"%s\", line \"%s\", %u bytes sent and %u taken through the overrides\n", got, echo,
                   line, port.sent, port.taken);
        check(ok, "a derived port sees every byte of write, writeString, read and readLine",
              "bytes passed by the overrides");
    }
    txInterrupts = 0;
    blockTransfers = 0;
}

void checkOverrun()
{
    SerialPort port(0, 3, 3, 0, 0, 2048, 0, 0, 0);
    uint8_t status = 0;
    port.lineStatusEvent(status);
    // With the IRQ masked the echo of three bytes piles up in the UART's single receive buffer.
    platform::outByte(Pic::maskPort, platform::inByte(Pic::maskPort) | 0x10);
    port.write("abc", 3);
    // DOSBox holds a byte back for up to its rxdelay (1000 ms) before it overruns the last one.
    platform::waitMilliseconds(1500);
    platform::outByte(Pic::maskPort, platform::inByte(Pic::maskPort) & 0xEF);
    platform::waitMilliseconds(10);
    int16_t event = port.lineStatusEvent(status);
    if (event != 1 || (status & LineStatus::overrun) == 0)
        printf("  event %d status %02x, lsr now %02x\n", event, status, port.lineStatus());
    check(event == 1 && (status & LineStatus::overrun) != 0, "lineStatusEvent reports an overrun",
          "no overrun captured");
}

void checkLoopback()
{
    SerialPort port(0, 12, 3, 0, 0, 256, 0, 0, 0);
    struct Case {
        uint16_t outputs;
        uint16_t inputs;
    };
    const Case cases[] = {
        {ModemControl::dtr, ModemStatus::dsr},
        {ModemControl::rts, ModemStatus::cts},
        {ModemControl::out1, ModemStatus::ri},
        {ModemControl::out2, ModemStatus::dcd},
        {ModemControl::dtr | ModemControl::rts | ModemControl::out1 | ModemControl::out2, 0xF0},
    };
    bool all = true;
    for (const Case& c : cases) {
        port.setModemControl(0x1F, 0);
        port.setModemControl(ModemControl::loopback | c.outputs, 1);
        uint16_t msr = port.modemStatus(0xF0);
        if (msr != c.inputs) {
            printf("  loopback outputs %02x: msr %02x, expected %02x\n", c.outputs, msr, c.inputs);
            all = false;
        }
    }
    port.setModemControl(0x1F, 0);
    port.setModemControl(ModemControl::open, 1);
    check(all, "loopback maps DTR, RTS, OUT1, OUT2 onto DSR, CTS, RI, DCD", "wrong modem status");
}

void checkBreakCounted()
{
    SerialPort port(0, 12, 3, 0, 0, 256, 0, 0, 0);
    platform::softwareInterrupt<ctrlBreakVector>();
    check(breakRecord.count == 1 && port.isOpen() == 0, "software INT 1Bh counted", "count not 1");
    breakRecord.count = 0;
    check(port.isOpen() == 1, "clearing the count", "still reported broken");
}

// In DOSBox the COM1 peer says hello (one SYN byte) when DOSBox connects to it: taking it before the checks
// means the connection is up and the first echo the checks see is their own. Polled, with the UART as DOS
// left it, and silent, so that the lines printed are the same on the PC model, whose echoing device is
// there from the start and says nothing: there the wait runs out, in virtual time, and the checks go on.
void awaitPeer()
{
    const uint16_t com1 = 0x3F8;
    const uint8_t peerHello = 0x16;
    const uint16_t patienceMs = 10000;  // DOSBox connects about half a second after it starts
    uint8_t lcr = platform::inByte(com1 + UartRegister::lineControl);
    platform::outByte(com1 + UartRegister::lineControl, lcr & LineControl::withoutDivisorLatch);
    for (uint16_t ms = 0; ms < patienceMs; ++ms) {
        if ((platform::inByte(com1 + UartRegister::lineStatus) & LineStatus::dataReady) &&
            platform::inByte(com1 + UartRegister::receiveBuffer) == peerHello)
            break;
        platform::waitMilliseconds(1);
    }
    platform::outByte(com1 + UartRegister::lineControl, lcr);
}

// The registers at COM1's address read as they are (no DLAB switching: there may be nothing there), and
// what an open would hook.
struct NoUartState {
    uint8_t registers[8];
    uint8_t picMask;
    platform::FarAddress irq4, ctrlBreak, ctrlC;
};

NoUartState readNoUartState()
{
    NoUartState s;
    for (uint16_t offset = 0; offset < sizeof s.registers; ++offset)
        s.registers[offset] = platform::inByte(static_cast<uint16_t>(0x3F8 + offset));
    s.picMask = platform::inByte(Pic::maskPort);
    s.irq4 = platform::getVector(0x0C);
    s.ctrlBreak = platform::getVector(ctrlBreakVector);
    s.ctrlC = platform::getVector(ctrlCVector);
    return s;
}

void printNoUartState(const NoUartState& s)
{
    printf("com1");
    for (uint8_t value : s.registers)
        printf(" %02x", value);
    printf(" pic=%02x irq4=%08lx int1b=%08lx int23=%08lx\n", s.picMask, (unsigned long)s.irq4,
           (unsigned long)s.ctrlBreak, (unsigned long)s.ctrlC);
}

bool sameNoUartState(const NoUartState& a, const NoUartState& b)
{
    return memcmp(a.registers, b.registers, sizeof a.registers) == 0 && a.picMask == b.picMask &&
           a.irq4 == b.irq4 && a.ctrlBreak == b.ctrlBreak && a.ctrlC == b.ctrlC;
}

int checkNoUart()
{
    NoUartState before = readNoUartState();
    SerialPort* port = new SerialPort(0, 12, 3, 0, 0, 512, 0, 0, 0);
    check(port->isOpen() == 0, "no UART: the open fails", "isOpen reports 1");
    delete port;
    NoUartState after = readNoUartState();
    check(sameNoUartState(before, after), "no UART: the machine as found", "state differs");
    printNoUartState(before);
    if (!sameNoUartState(before, after))
        printNoUartState(after);
    return failures;
}

// The byte the close checks send at position i of their block; the peer's check computes the same.
char closeByte(uint16_t i)
{
    return static_cast<char>(i + (i >> 8));
}

// Writes a block with write() and destroys the port at once: the close must send all of it first, the
// transmit ring and FIFO emptied and the last byte out of the shift register before the divisor goes back.
void checkWriteThenClose(const char* name, int16_t interrupts, uint16_t trigger)
{
    const uint16_t blockBytes = 4096;
    const uint16_t divisor9600 = 12;
    static char block[blockBytes];
    for (uint16_t i = 0; i < blockBytes; ++i)
        block[i] = closeByte(i);
    txInterrupts = interrupts;
    fifoTrigger = trigger;
    blockTransfers = 1;
    SerialPort* port = new SerialPort(0, divisor9600, 3, 0, 0, blockBytes + 1, 0, 0, 0);
    check(port->isOpen() == 1, name, "isOpen reports 0");
    port->write(block, blockBytes);
    delete port;
    txInterrupts = 0;
    fifoTrigger = 0;
    blockTransfers = 0;
}

int checkClose()
{
    // The peer, ended by the runner as soon as DOSBox has, needs a moment to log the last bytes.
    const uint16_t peerCatchUpMs = 2000;
    checkWriteThenClose("open to write then close, polled", 0, 0);
    checkWriteThenClose("open to write then close, transmit ring", 1, 0);
    checkWriteThenClose("open to write then close, transmit ring and FIFOs", 1, 8);
    platform::waitMilliseconds(peerCatchUpMs);
    return failures;
}

int shutdown()
{
    SerialPort com1(0, 96, 3, 0, 0, 256, 0, 0, 0);
    SerialPort com2(1, 96, 3, 0, 0, 256, 0, 0, 0);
    if (!com1.isOpen() || !com2.isOpen())
        return 2;
    platform::softwareInterrupt<ctrlBreakVector>();
    char c;
    com2.getChar(c, 0);
    return 3;
}

void printStateFromBreakHandler()
{
    printf("break handler\n");
    printState(readState());
}

int shutdownWithHandler()
{
    setBreakHandler(printStateFromBreakHandler);
    return shutdown();
}

// The library's clock against the timer's wait: short waits show a clock that misreads the timer's
// position within a tick (by as much as the 55 ms of a tick), a long one a clock that runs at the wrong
// rate. The bounds leave room for DOSBox on a loaded host, which raises the tick's interrupt late.
void checkClock()
{
    static char why[64];
    bool ok = true;
    for (int i = 0; i < 20 && ok; ++i) {
        uint32_t start = elapsedMilliseconds();
        platform::waitMilliseconds(10);
        uint32_t took = elapsedMilliseconds() - start;
        ok = took >= 8 && took <= 20;
        if (!ok)
            snprintf(why, sizeof why, "a 10 ms wait measured %lu ms", static_cast<unsigned long>(took));
    }
    uint32_t start = elapsedMilliseconds();
    platform::waitMilliseconds(300);
    uint32_t took = elapsedMilliseconds() - start;
    if (ok && (took < 295 || took > 320))
        snprintf(why, sizeof why, "a 300 ms wait measured %lu ms", static_cast<unsigned long>(took));
    check(ok && took >= 295 && took <= 320, "elapsedMilliseconds measures the timer's waits", why);
}

}  // namespace

int programMain(int argc, char* argv[])
{
    if (argc == 2 && strcmp(argv[1], "STATE") == 0) {
        printState(readState());
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "SHUTDOWN") == 0)
        return shutdown();
    if (argc == 2 && strcmp(argv[1], "HOOK") == 0)
        return shutdownWithHandler();
    if (argc == 2 && strcmp(argv[1], "NOUART") == 0)
        return checkNoUart();
    if (argc == 2 && strcmp(argv[1], "CLOSE") == 0) {
        awaitPeer();
        return checkClose();
    }
    if (argc == 2 && strcmp(argv[1], "CHECKS") == 0) {
        awaitPeer();
        checkRestore();
        checkBreakCounted();
        checkTraffic();
        checkDerivedPort();
        checkOverrun();
        checkLoopback();
        checkClock();
        printf("%d failed\n", failures);
        return failures;
    }
    printf("usage: DRVTEST CHECKS | STATE | SHUTDOWN | HOOK | NOUART | CLOSE\n");
    return 255;
}
