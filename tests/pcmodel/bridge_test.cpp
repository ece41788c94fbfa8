// The live bridges carry a COM port's bytes both ways: over a loopback socket, as client or listener, over
// a pseudo-terminal and over a serial device; they survive a far end that misbehaves, and a serial device
// follows the format the program sets on the UART.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "pcmodel/bridges.h"
#include "pcmodel/machine.h"
#include "pcmodel/uart_registers.h"

using namespace pcmodel;

namespace {

// The UART sends "hi", which must come out at `far`; `far` sends "ok", which the UART must receive.
// Each wait is bounded: at most about 2 s of wall time.
void exchange(Machine& machine, int far)
{
    machine.out(0x3FB, 0x03);  // 8N1 at the divisor left by the BIOS
    machine.out(0x3F8, 'h');
    machine.out(0x3F8, 'i');
    machine.advance(3000);
    char got[2] = {};
    pollfd readable = {far, POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 2000), 1);
    ASSERT_EQ(read(far, got, 1), 1);
    ASSERT_EQ(poll(&readable, 1, 2000), 1);
    ASSERT_EQ(read(far, got + 1, 1), 1);
    EXPECT_EQ(std::string(got, 2), "hi");

    ASSERT_EQ(write(far, "ok", 2), 2);
    std::string received;
    for (int step = 0; step < 2000 && received.size() < 2; ++step) {
        machine.advance(1000);
        if (machine.in(0x3FD) & uart::LineStatus::dataReady)
            received += static_cast<char>(machine.in(0x3F8));
        if (step % 100 == 99)
            poll(nullptr, 0, 1);  // give the loopback a moment now and then; at most 20 ms in all
    }
    EXPECT_EQ(received, "ok");
}

uint16_t freeLoopbackPort()
{
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

TEST(TcpBridge, CarriesBytesBothWaysAndRaisesTheModemInputs)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    std::string error;
    std::unique_ptr<LinePeer> bridge = makeTcpClientBridge("127.0.0.1", ntohs(address.sin_port), error);
    ASSERT_TRUE(bridge) << error;
    int far = accept(listener, nullptr, nullptr);
    ASSERT_GE(far, 0);

    Machine machine;
    machine.connect(0, std::move(bridge));
    EXPECT_EQ(machine.com(0).peek(RegisterName::msr) & 0xB0, 0xB0) << "CTS, DSR and DCD while connected";

    exchange(machine, far);
    close(far);
    close(listener);
}

TEST(TcpBridge, ListensAndTakesTheFirstConnection)
{
    uint16_t port = freeLoopbackPort();
    std::string error;
    std::unique_ptr<LinePeer> bridge = makeTcpListenBridge(port, error);
    ASSERT_TRUE(bridge) << error;
    Machine machine;
    machine.connect(0, std::move(bridge));
    EXPECT_EQ(machine.com(0).peek(RegisterName::msr) & 0xB0, 0) << "no modem inputs before a connection";

    int far = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(connect(far, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (int step = 0; step < 200 && (machine.com(0).peek(RegisterName::msr) & 0x20) == 0; ++step) {
        machine.advance(1000);
        poll(nullptr, 0, 1);
    }
    EXPECT_EQ(machine.com(0).peek(RegisterName::msr) & 0x20, 0x20) << "DSR once the connection is taken";
    exchange(machine, far);
    close(far);
}

TEST(PtyBridge, CarriesBytesBothWays)
{
    std::string slave, error;
    std::unique_ptr<LinePeer> bridge = makePtyBridge(slave, error);
    ASSERT_TRUE(bridge) << error;
    int far = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(far, 0) << slave;
    termios raw;
    ASSERT_EQ(tcgetattr(far, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(far, TCSANOW, &raw), 0);
    Machine machine;
    machine.connect(0, std::move(bridge));
    exchange(machine, far);
    close(far);
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A listening socket on a free loopback port, which it reports.
int listenOnLoopback(int backlog, uint16_t& port)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, backlog) != 0)
        return -1;
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

bool dataSetReady(Machine& machine) { return machine.com(0).peek(RegisterName::msr) & uart::ModemStatus::dsr; }

// Runs the machine, a millisecond at a time, until `done` or about 2 s of wall time.
template <typename Done>
bool runUntil(Machine& machine, Done done)
{
    for (int step = 0; step < 2000 && !done(); ++step) {
        machine.advance(1000);
        poll(nullptr, 0, 1);
    }
    return done();
}

// COM1 of `machine` on a connected TCP bridge, as client or as listener; `far` gets the other end.
void wireTcp(Machine& machine, bool listening, int& far)
{
    far = -1;
    uint16_t port = 0;
    std::string error;
    if (listening) {
        port = freeLoopbackPort();
        std::unique_ptr<LinePeer> bridge = makeTcpListenBridge(port, error);
        ASSERT_TRUE(bridge) << error;
        machine.connect(0, std::move(bridge));
        far = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(port);
        ASSERT_EQ(connect(far, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    } else {
        int listener = listenOnLoopback(1, port);
        ASSERT_GE(listener, 0);
        std::unique_ptr<LinePeer> bridge = makeTcpClientBridge("127.0.0.1", port, error);
        ASSERT_TRUE(bridge) << error;
        machine.connect(0, std::move(bridge));
        far = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(far, 0);
    }
    ASSERT_TRUE(runUntil(machine, [&] { return dataSetReady(machine); })) << "the bridge never connected";
}

class TcpPeerGone : public ::testing::TestWithParam<bool> {};

// A far end that sends and closes while its bytes are still unread here: the bridge's next byte out is
// answered with a reset, and the one after that failed with SIGPIPE, which ended the whole program. The
// line must go idle with its modem inputs off instead.
TEST_P(TcpPeerGone, LeavesTheLineIdleAndRaisesNoSignal)
{
    Machine machine;
    int far = -1;
    ASSERT_NO_FATAL_FAILURE(wireTcp(machine, GetParam(), far));
    std::string burst(200, 'x');
    ASSERT_EQ(write(far, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    close(far);

    machine.out(0x3FB, 0x03);  // 8N1 at 9600 baud: one character a millisecond, as fast as the bridge reads
    bool idle = runUntil(machine, [&] {
        if (machine.in(0x3FD) & uart::LineStatus::holdingEmpty)
            machine.out(0x3F8, 'u');
        while (machine.in(0x3FD) & uart::LineStatus::dataReady)
            machine.in(0x3F8);
        return !dataSetReady(machine);
    });
    EXPECT_TRUE(idle) << "the modem inputs stayed on after the far end had gone";
    EXPECT_EQ(machine.com(0).peek(RegisterName::msr) & 0xB0, 0) << "CTS, DSR and DCD off";
}

INSTANTIATE_TEST_SUITE_P(ClientAndListener, TcpPeerGone, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "listening" : "connecting");
                         });

// A connect to a listener whose queue is full is never answered, and the system would wait over two
// minutes; the bridge gives up at its limit with a message that says so. A refusal is reported at once.
TEST(TcpBridge, ConnectGivesUpAtItsLimit)
{
    uint16_t port = 0;
    int listener = listenOnLoopback(0, port);
    ASSERT_GE(listener, 0);
    // Fill the listen queue: connects that complete take its places, the first that does not shows it full.
    std::vector<int> fillers;
    bool full = false;
    while (!full && fillers.size() < 8) {
        int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers.push_back(filler);
        sockaddr_in address = loopback(port);
        if (connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            continue;
        ASSERT_EQ(errno, EINPROGRESS);
        pollfd waiting = {filler, POLLOUT, 0};
        full = poll(&waiting, 1, 200) == 0;
    }
    ASSERT_TRUE(full) << "the listen queue never filled";

    std::string error;
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<LinePeer> bridge = makeTcpClientBridge("127.0.0.1", port, error, 300);
    const auto waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(bridge);
    EXPECT_EQ(error, "connect to 127.0.0.1:" + std::to_string(port) + ": no answer within 300 ms");
    EXPECT_GE(waitedMs, 290);
    EXPECT_LT(waitedMs, 3000);
    for (int filler : fillers)
        close(filler);
    close(listener);

    bridge = makeTcpClientBridge("127.0.0.1", port, error, 300);  // nothing listens there now
    EXPECT_FALSE(bridge);
    EXPECT_EQ(error, "connect to 127.0.0.1:" + std::to_string(port) + ": " + strerror(ECONNREFUSED));
}

bool descriptorOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A program started with standard input closed: a bridge's socket or pseudo-terminal that took
// descriptor 0 would be read as the console (and with standard output closed, the banner would go
// down the serial line). Descriptor 0 is the lowest free, so any new descriptor would land there.
TEST(Bridges, NeverTakeTheStandardStreams)
{
    uint16_t clientPort = 0;
    int listener = listenOnLoopback(1, clientPort);
    ASSERT_GE(listener, 0);
    int far = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(far, 0);
    uint16_t listenPort = freeLoopbackPort();
    int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    close(STDIN_FILENO);

    std::string error, slave;
    Machine machine;
    std::unique_ptr<LinePeer> client = makeTcpClientBridge("127.0.0.1", clientPort, error);
    EXPECT_TRUE(client) << error;
    EXPECT_FALSE(descriptorOpen(STDIN_FILENO)) << "the client's socket";
    std::unique_ptr<LinePeer> pty = makePtyBridge(slave, error);
    EXPECT_TRUE(pty) << error;
    EXPECT_FALSE(descriptorOpen(STDIN_FILENO)) << "the pseudo-terminal";
    std::unique_ptr<LinePeer> listening = makeTcpListenBridge(listenPort, error);
    EXPECT_TRUE(listening) << error;
    EXPECT_FALSE(descriptorOpen(STDIN_FILENO)) << "the listening socket";
    if (listening) {
        machine.connect(0, std::move(listening));
        sockaddr_in address = loopback(listenPort);
        EXPECT_EQ(connect(far, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_TRUE(runUntil(machine, [&] { return dataSetReady(machine); }));
        EXPECT_FALSE(descriptorOpen(STDIN_FILENO)) << "the accepted connection";
    }

    dup2(savedInput, STDIN_FILENO);
    close(savedInput);
    close(far);
    close(listener);
}

// A pseudo-terminal pair standing in for a serial port: the bridge opens the slave as its device, the
// test holds the master as the far end of the cable.
struct PtyPair {
    int master = -1;
    std::string slave;

    PtyPair()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0 && ptsname(master))
            slave = ptsname(master);
    }
    ~PtyPair()
    {
        if (master >= 0)
            close(master);
    }
    // The device's settings now, as any other opener of it sees them.
    bool settings(termios& now) const
    {
        int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        bool got = fd >= 0 && tcgetattr(fd, &now) == 0;
        if (fd >= 0)
            close(fd);
        return got;
    }
};

// Programs COM1's divisor and line control register as a driver does.
void programUart(Machine& machine, uint16_t divisor, uint8_t lineControl)
{
    machine.out(0x3FB, uart::LineControl::divisorLatchAccess);
    machine.out(0x3F8, divisor & 0xFF);
    machine.out(0x3F9, divisor >> 8);
    machine.out(0x3FB, lineControl);
    machine.advance(2000);
}

// What a pseudo-terminal keeps of a frame: it holds the rate and the stop bits a program sets, but always
// reports eight data bits and no parity, so those are held against setTerminalFormat below.
TEST(TtyBridge, FollowsTheRateAndFrameTheProgramSets)
{
    PtyPair pty;
    ASSERT_FALSE(pty.slave.empty());
    std::string error;
    std::unique_ptr<LinePeer> bridge = makeTtyBridge(pty.slave, error);
    ASSERT_TRUE(bridge) << error;
    Machine machine;
    machine.connect(0, std::move(bridge));

    termios now;
    ASSERT_TRUE(pty.settings(now));
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw: no line editing, echo or signals";
    EXPECT_EQ(now.c_iflag & (IXON | IXOFF | ICRNL), 0u) << "no software flow control or translation";
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    EXPECT_EQ(now.c_cflag & (CLOCAL | CRTSCTS), static_cast<tcflag_t>(CLOCAL)) << "CLOCAL, no hardware flow";

    const struct {
        uint16_t divisor;
        uint8_t lineControl;
        speed_t speed;
        bool twoStopBits;
    } steps[] = {
        {48, 0x02 | uart::LineControl::parityEnable | uart::LineControl::evenParity, B2400, false},  // 2400 7E1
        {12, 0x03 | uart::LineControl::stopBitsTwo, B9600, true},                                    // 9600 8N2
        {1, 0x03, B115200, false},                                                                   // 115200 8N1
    };
    for (const auto& step : steps) {
        programUart(machine, step.divisor, step.lineControl);
        ASSERT_TRUE(pty.settings(now));
        EXPECT_EQ(cfgetospeed(&now), step.speed) << "divisor " << step.divisor;
        EXPECT_EQ(cfgetispeed(&now), step.speed) << "divisor " << step.divisor;
        EXPECT_EQ((now.c_cflag & CSTOPB) != 0, step.twoStopBits) << "divisor " << step.divisor;
    }
}

// A pseudo-terminal has no modem lines (TIOCMGET, TIOCMBIS and TIOCMBIC fail with ENOTTY) and takes a
// break without carrying it. The bridge then shows CTS, DSR and DCD on while the device is open, and
// the program's DTR, RTS and break neither fail nor stop the bytes; when the far end goes, all drop.
TEST(TtyBridge, CarriesBytesOnADeviceWithoutModemLines)
{
    PtyPair pty;
    ASSERT_FALSE(pty.slave.empty());
    std::string error;
    std::unique_ptr<LinePeer> bridge = makeTtyBridge(pty.slave, error);
    ASSERT_TRUE(bridge) << error;
    Machine machine;
    machine.connect(0, std::move(bridge));
    const uint8_t carrierInputs = uart::ModemStatus::cts | uart::ModemStatus::dsr | uart::ModemStatus::dcd;
    EXPECT_EQ(machine.com(0).peek(RegisterName::msr) & 0xF0, carrierInputs);

    machine.out(0x3FC, uart::ModemControl::dtr | uart::ModemControl::rts);
    machine.out(0x3FB, 0x03 | uart::LineControl::breakControl);
    machine.advance(5000);
    machine.out(0x3FB, 0x03);
    machine.out(0x3FC, 0);
    machine.advance(5000);
    EXPECT_EQ(machine.com(0).peek(RegisterName::msr) & 0xF0, carrierInputs);

    exchange(machine, pty.master);

    close(pty.master);
    pty.master = -1;
    EXPECT_TRUE(runUntil(machine, [&] { return !dataSetReady(machine); })) << "the far end closed";
    EXPECT_EQ(machine.com(0).peek(RegisterName::msr) & 0xF0, 0);
}

TEST(TtyBridge, ReportsADeviceItCannotUse)
{
    const struct {
        const char* path;
        std::string error;
    } cases[] = {
        {"/nonexistent/ttyS9", std::string("/nonexistent/ttyS9: ") + strerror(ENOENT)},
        {"/dev/null", "/dev/null: not a serial device"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(makeTtyBridge(c.path, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(TtyBridge, TranslatesEveryFrameToTermios)
{
    const struct {
        LineFormat format;
        tcflag_t flags;
        speed_t speed;
    } cases[] = {
        {makeFormat(2400, 7, 'E', 1), CS7 | PARENB, B2400},
        {makeFormat(9600, 8, 'N', 2), CS8 | CSTOPB, B9600},
        {makeFormat(1200, 7, 'O', 1), CS7 | PARENB | PARODD, B1200},
        {makeFormat(19200, 8, 'M', 1), CS8 | PARENB | CMSPAR | PARODD, B19200},
        {makeFormat(300, 6, 'S', 1), CS6 | PARENB | CMSPAR, B300},
        {{110, 5, 'N', 2, true}, CS5 | CSTOPB, B110},  // one and a half stop bits
        {makeFormat(28800, 8, 'N', 1), CS8, B38400},   // divisor 4: no termios rate of its own
        {makeFormat(14400, 8, 'N', 1), CS8, B19200},   // divisor 8
    };
    const tcflag_t frame = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
    for (const auto& c : cases) {
        termios settings = {};
        settings.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB | CLOCAL | CREAD;  // a stale frame
        setTerminalFormat(settings, c.format);
        EXPECT_EQ(settings.c_cflag & frame, c.flags) << c.format.baud << " " << c.format.parity;
        EXPECT_EQ(settings.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD)) << "the rest kept";
        EXPECT_EQ(cfgetospeed(&settings), c.speed) << c.format.baud;
        EXPECT_EQ(cfgetispeed(&settings), c.speed) << c.format.baud;
    }
}


// COM1 of `machine` on a bridge of `carrier` (tcp: connecting to a listener; pty: a pseudo-terminal in
// raw mode); `far` gets the other end, non-blocking, and the UART is at 115200 8N1.
enum class Carrier { tcp, pty };

void wireCarrier(Machine& machine, Carrier carrier, int& far)
{
    far = -1;
    if (carrier == Carrier::tcp) {
        ASSERT_NO_FATAL_FAILURE(wireTcp(machine, false, far));
    } else {
        std::string slave, error;
        std::unique_ptr<LinePeer> bridge = makePtyBridge(slave, error);
        ASSERT_TRUE(bridge) << error;
        far = open(slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(far, 0) << slave;
        termios raw;
        ASSERT_EQ(tcgetattr(far, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(far, TCSANOW, &raw), 0);
        machine.connect(0, std::move(bridge));
    }
    fcntl(far, F_SETFL, fcntl(far, F_GETFL) | O_NONBLOCK);
    programUart(machine, 1, 0x03);
    machine.out(0x3FA, uart::FifoControl::enable);
}

const char* name(Carrier carrier) { return carrier == Carrier::tcp ? "tcp" : "pty"; }
void PrintTo(Carrier carrier, std::ostream* out) { *out << name(carrier); }
std::string carrierName(const ::testing::TestParamInfo<Carrier>& info) { return name(info.param); }

std::string pattern(size_t size)
{
    std::mt19937 random(size);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

class BridgeCarrier : public ::testing::TestWithParam<Carrier> {};

// Bytes waiting at the far end reach the UART back to back, one character time apart (87 us at 115200),
// not a few a millisecond. A gap or two where the far end's system hands the bytes on late is allowed.
TEST_P(BridgeCarrier, DeliversAtTheLineRate)
{
    Machine machine;
    int far = -1;
    ASSERT_NO_FATAL_FAILURE(wireCarrier(machine, GetParam(), far));
    const std::string sent = pattern(2000);
    ASSERT_EQ(write(far, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));

    const Microseconds characterTime = machine.com(0).characterTimeNow();
    const Microseconds step = 10;
    std::string received;
    std::vector<Microseconds> arrivals;
    for (int steps = 0; received.size() < sent.size() && steps < 2000000; ++steps) {
        machine.advance(step);
        while (machine.in(0x3FD) & uart::LineStatus::dataReady) {
            received += static_cast<char>(machine.in(0x3F8));
            arrivals.push_back(machine.now());
        }
        if (steps % 1000 == 999)
            poll(nullptr, 0, 1);  // let the far end's system catch up now and then: at most 2 s in all
    }
    ASSERT_EQ(received, sent);
    size_t atLineRate = 0;
    for (size_t i = 1; i < arrivals.size(); ++i)
        if (arrivals[i] - arrivals[i - 1] <= characterTime + 2 * step)
            ++atLineRate;
    EXPECT_GE(atLineRate, (arrivals.size() - 1) * 9 / 10)
        << "of " << arrivals.size() - 1 << " gaps, " << atLineRate << " were one character time";
    close(far);
}

// A program that takes nothing from the UART for a while is not overrun: the bridge reads only into the
// room the receiver has, the rest waits at the far end, whose writes then block. When the program reads
// again, at its own slow pace, every byte arrives in order, and the far end can write once more.
TEST_P(BridgeCarrier, HoldsTheFarEndBackWhileTheProgramReadsSlowly)
{
    Machine machine;
    int far = -1;
    ASSERT_NO_FATAL_FAILURE(wireCarrier(machine, GetParam(), far));
    if (GetParam() == Carrier::tcp) {
        int small = 4096;
        setsockopt(far, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }
    const std::string sent = pattern(1 << 20);
    size_t written = 0;
    auto writeWhatFits = [&] {
        bool blocked = false;
        while (written < sent.size() && !blocked) {
            ssize_t n = write(far, sent.data() + written, std::min<size_t>(4096, sent.size() - written));
            if (n > 0)
                written += static_cast<size_t>(n);
            else
                blocked = true;
        }
        return blocked;
    };
    ASSERT_TRUE(writeWhatFits()) << "the far end wrote all of " << sent.size() << " bytes unhindered";
    const size_t heldBack = written;

    machine.advance(100000);
    uint8_t status = machine.in(0x3FD);
    EXPECT_EQ(status & uart::LineStatus::overrun, 0) << "the UART was overrun";
    EXPECT_EQ(machine.com(0).receiveCount(), 16) << "the FIFO full, and no more";

    // Reading 16 bytes every 5 ms, a third of the line's rate, until a further 4 KiB have been written.
    std::string received;
    uint8_t errors = 0;
    bool wroteMore = false;
    for (int steps = 0; received.size() < written && steps < 200000; ++steps) {
        machine.advance(5000);
        for (int i = 0; i < 16 && ((status = machine.in(0x3FD)) & uart::LineStatus::dataReady); ++i) {
            errors |= status;
            received += static_cast<char>(machine.in(0x3F8));
        }
        errors |= machine.in(0x3FD);
        if (!wroteMore && written < heldBack + 4096)
            writeWhatFits();
        wroteMore = written >= heldBack + 4096;
        if (steps % 100 == 99)
            poll(nullptr, 0, 1);
    }
    EXPECT_TRUE(wroteMore) << "the far end stayed blocked";
    EXPECT_EQ(errors & uart::LineStatus::overrun, 0) << "the UART was overrun";
    ASSERT_EQ(received.size(), written);
    EXPECT_TRUE(received == sent.substr(0, written)) << "the bytes arrived out of order or changed";
    close(far);
}

// The far end that reads only after a while: what the UART sent meanwhile (more than a terminal holds)
// is kept, and arrives whole and in order once the far end reads.
TEST_P(BridgeCarrier, KeepsWhatTheUartSendsWhileTheFarEndIsNotReading)
{
    Machine machine;
    int far = -1;
    ASSERT_NO_FATAL_FAILURE(wireCarrier(machine, GetParam(), far));
    if (GetParam() == Carrier::tcp) {
        int small = 4096;
        setsockopt(far, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    const std::string sent = pattern(24 * 1024);
    for (char c : sent) {
        while (!(machine.in(0x3FD) & uart::LineStatus::holdingEmpty))
            machine.advance(10);
        machine.out(0x3F8, static_cast<uint8_t>(c));
    }
    std::string received;
    char chunk[4096];
    for (int steps = 0; received.size() < sent.size() && steps < 2000; ++steps) {
        machine.advance(1000);
        ssize_t n = read(far, chunk, sizeof chunk);
        if (n > 0)
            received.append(chunk, static_cast<size_t>(n));
        else
            poll(nullptr, 0, 1);  // at most about 2 s in all
    }
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent) << "the bytes arrived out of order or changed";
    close(far);
}

INSTANTIATE_TEST_SUITE_P(TcpAndPty, BridgeCarrier, ::testing::Values(Carrier::tcp, Carrier::pty), carrierName);

}  // namespace
