// TCP and pseudo-terminal bridges. Bytes are carried transparently: what the UART sends goes out as it is,
// and what comes in is put on the wire in the UART's own format, one character time apart, read from the
// descriptor only as the wire frees (so a fast sender is held back by the socket, not buffered here).
#include "bridges.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pcmodel {

namespace {

// Moves a new descriptor of a bridge above standard input, output and error. A program started with one of
// those closed would otherwise get its socket or pseudo-terminal under that number, and the console
// would read from or write to the serial line. Closes fd; -1 if it cannot be moved.
int aboveStandardStreams(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

enum class Carrier { socket, terminal };

class DescriptorBridge : public LinePeer {
public:
    // With listenFd >= 0, the bridge accepts its connection lazily.
    DescriptorBridge(Carrier carrier, int fd, int listenFd) : carrier_(carrier), fd_(fd), listenFd_(listenFd) {}
    ~DescriptorBridge() override
    {
        if (fd_ >= 0)
            close(fd_);
        if (listenFd_ >= 0)
            close(listenFd_);
    }

    void attach(Line& line) override
    {
        LinePeer::attach(line);
        setConnected(fd_ >= 0);
    }

    void characterSent(uint8_t value, const LineFormat&, Microseconds) override
    {
        if (fd_ < 0)
            return;
        // A peer that closed with our bytes or its own still unread resets the connection; a send after
        // that fails with EPIPE and, unless it asks for none, SIGPIPE, which would end the whole program.
        ssize_t sent = carrier_ == Carrier::socket ? send(fd_, &value, 1, MSG_NOSIGNAL) : write(fd_, &value, 1);
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            disconnect();
    }

    Microseconds wakeTime() const override { return nextPoll_; }

    void advance(Microseconds now) override
    {
        nextPoll_ = now + 1000;
        if (fd_ < 0 && listenFd_ >= 0) {
            int accepted =
                aboveStandardStreams(accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (accepted >= 0) {
                fd_ = accepted;
                setConnected(true);
            }
        }
        if (fd_ < 0)
            return;
        // Keep at most one character ahead on the wire.
        while (line()->sendIdleAt() <= now + line()->uartFormat().characterTime()) {
            uint8_t byte;
            ssize_t got = read(fd_, &byte, 1);
            if (got == 1) {
                line()->send(byte, line()->uartFormat());
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != EIO))
                disconnect();
            return;
        }
    }

private:
    void setConnected(bool on)
    {
        line()->setDataSetReady(on);
        line()->setClearToSend(on);
        line()->setCarrierDetect(on);
    }
    void disconnect()
    {
        close(fd_);
        fd_ = -1;
        setConnected(false);
    }

    Carrier carrier_;
    int fd_;
    int listenFd_;
    Microseconds nextPoll_ = 0;
};

std::string errorText(const std::string& what) { return what + ": " + strerror(errno); }

// Connects fd, which is non-blocking, waiting at most timeoutMs for the connection to be made. False
// with errno set, ETIMEDOUT when the wait ran out.
bool connectWithin(int fd, const sockaddr_in& address, unsigned timeoutMs)
{
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    pollfd waiting = {fd, POLLOUT, 0};
    int ready;
    do
        ready = poll(&waiting, 1, static_cast<int>(timeoutMs));
    while (ready < 0 && errno == EINTR);
    if (ready == 0)
        errno = ETIMEDOUT;
    if (ready <= 0)
        return false;
    int failure = 0;
    socklen_t length = sizeof failure;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) < 0)
        return false;
    errno = failure;
    return failure == 0;
}

}  // namespace

std::unique_ptr<LinePeer> makeTcpClientBridge(const std::string& host, uint16_t port, std::string& error,
                                              unsigned connectTimeoutMs)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        error = "not a numeric IPv4 address: " + host;
        return nullptr;
    }
    int fd = aboveStandardStreams(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        error = errorText("socket");
        return nullptr;
    }
    if (!connectWithin(fd, address, connectTimeoutMs)) {
        std::string what = "connect to " + host + ":" + std::to_string(port);
        if (errno == ETIMEDOUT)
            error = what + ": no answer within " + std::to_string(connectTimeoutMs) + " ms";
        else
            error = errorText(what);
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<LinePeer>(new DescriptorBridge(Carrier::socket, fd, -1));
}

std::unique_ptr<LinePeer> makeTcpListenBridge(uint16_t port, std::string& error)
{
    int fd = aboveStandardStreams(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd < 0) {
        error = errorText("socket");
        return nullptr;
    }
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || listen(fd, 1) < 0) {
        error = errorText("listen on 127.0.0.1:" + std::to_string(port));
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<LinePeer>(new DescriptorBridge(Carrier::socket, -1, fd));
}

std::unique_ptr<LinePeer> makePtyBridge(std::string& slaveName, std::string& error)
{
    int fd = aboveStandardStreams(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (fd < 0 || grantpt(fd) < 0 || unlockpt(fd) < 0) {
        error = errorText("pseudo-terminal");
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    const char* name = ptsname(fd);
    slaveName = name ? name : "";
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return std::unique_ptr<LinePeer>(new DescriptorBridge(Carrier::terminal, fd, -1));
}

}  // namespace pcmodel
