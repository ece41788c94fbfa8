// The live bridges carry a COM port's bytes both ways: over a loopback socket, as client or listener, and
// over a pseudo-terminal; and they survive a far end that misbehaves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
