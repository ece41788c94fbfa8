// TCP and pseudo-terminal bridges. Bytes are carried transparently: what the UART sends goes out as it is,
// and what comes in is put on the wire in the UART's own format, one character time apart, read from the
// descriptor only as the wire frees (so a fast sender is held back by the socket, not buffered here).
#include "bridges.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pcmodel {

namespace {

class DescriptorBridge : public LinePeer {
public:
    // With listenFd >= 0, the bridge accepts its connection lazily.
    DescriptorBridge(int fd, int listenFd) : fd_(fd), listenFd_(listenFd) {}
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
        if (write(fd_, &value, 1) < 0 && errno != EAGAIN && errno != EINTR)
            disconnect();
    }

    Microseconds wakeTime() const override { return nextPoll_; }

    void advance(Microseconds now) override
    {
        nextPoll_ = now + 1000;
        if (fd_ < 0 && listenFd_ >= 0) {
            int accepted = accept(listenFd_, nullptr, nullptr);
            if (accepted >= 0) {
                fcntl(accepted, F_SETFL, O_NONBLOCK);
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

    int fd_;
    int listenFd_;
    Microseconds nextPoll_ = 0;
};

std::string errorText(const char* what) { return std::string(what) + ": " + strerror(errno); }

}  // namespace

std::unique_ptr<LinePeer> makeTcpClientBridge(const std::string& host, uint16_t port, std::string& error)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        error = "not a numeric IPv4 address: " + host;
        return nullptr;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        error = errorText("socket");
        return nullptr;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        error = errorText(("connect to " + host + ":" + std::to_string(port)).c_str());
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return std::unique_ptr<LinePeer>(new DescriptorBridge(fd, -1));
}

std::unique_ptr<LinePeer> makeTcpListenBridge(uint16_t port, std::string& error)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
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
        error = errorText(("listen on 127.0.0.1:" + std::to_string(port)).c_str());
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return std::unique_ptr<LinePeer>(new DescriptorBridge(-1, fd));
}

std::unique_ptr<LinePeer> makePtyBridge(std::string& slaveName, std::string& error)
{
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || grantpt(fd) < 0 || unlockpt(fd) < 0) {
        error = errorText("pseudo-terminal");
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    const char* name = ptsname(fd);
    slaveName = name ? name : "";
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return std::unique_ptr<LinePeer>(new DescriptorBridge(fd, -1));
}

}  // namespace pcmodel
