// The live bridges carry a COM port's bytes both ways: over a loopback socket, as client or listener, and
// over a pseudo-terminal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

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
        if (machine.in(0x3FD) & uart::Lsr::dataReady)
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
    EXPECT_EQ(machine.com(0).peek(UartRegister::msr) & 0xB0, 0xB0) << "CTS, DSR and DCD while connected";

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
    EXPECT_EQ(machine.com(0).peek(UartRegister::msr) & 0xB0, 0) << "no modem inputs before a connection";

    int far = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(connect(far, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    for (int step = 0; step < 200 && (machine.com(0).peek(UartRegister::msr) & 0x20) == 0; ++step) {
        machine.advance(1000);
        poll(nullptr, 0, 1);
    }
    EXPECT_EQ(machine.com(0).peek(UartRegister::msr) & 0x20, 0x20) << "DSR once the connection is taken";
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

}  // namespace
