// TCP, pseudo-terminal and serial-device bridges. Bytes are carried transparently: what the UART sends goes
// out as it is, and what comes in is put on the wire in the UART's own format, back to back at the UART's
// rate, read from the descriptor only as the wire frees and the receiver has room (so a fast sender is held
// back by the socket or the device's own buffer, not buffered here, and never overruns the UART).
#include "bridges.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <deque>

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

// How often a descriptor with nothing to read, or a listening socket, is looked at again (and bytes
// the far end could not yet take are offered again).
const Microseconds kPollInterval = 1000;
const size_t kPendingLimit = 64 * 1024;

// A socket is written with send() so that a reset peer cannot raise SIGPIPE; a terminal has no send().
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
        connectionChanged(fd_ >= 0);
    }

    // What the far end has not yet taken (a terminal holds a few KiB) waits here, up to
    // kPendingLimit: over five seconds of the line at 115200. Past that the far end is not reading at
    // all, and the line's bytes are lost, as they would be on a cable.
    void characterSent(uint8_t value, const LineFormat&, Microseconds) override
    {
        if (fd_ < 0)
            return;
        if (pending_.size() < kPendingLimit)
            pending_.push_back(value);
        flushPending();
    }

    // The receiver that was full is looked at afresh whenever the machine asks (it asks before every
    // step of time), so a character the program takes is replaced at once.
    Microseconds wakeTime() const override
    {
        if (waitingForRoom_ && line()->receiveRoom() > 0)
            return line()->now();
        return nextWake_;
    }

    void advance(Microseconds now) override
    {
        nextWake_ = now + kPollInterval;
        waitingForRoom_ = false;
        if (fd_ < 0 && listenFd_ >= 0) {
            int accepted =
                aboveStandardStreams(accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (accepted >= 0) {
                fd_ = accepted;
                connectionChanged(true);
            }
        }
        if (fd_ < 0)
            return;
        flushPending();
        // A character is read when the one before it has arrived, so the line runs at its own rate, and
        // only while the receiver has a place for it: a program that reads slowly leaves the bytes in the
        // socket or the terminal, whose sender is then held back, and is never overrun.
        for (;;) {
            if (line()->sendIdleAt() > now) {
                nextWake_ = line()->sendIdleAt();
                return;
            }
            if (line()->receiveRoom() == 0) {
                waitingForRoom_ = true;
                return;
            }
            uint8_t byte;
            ssize_t got = read(fd_, &byte, 1);
            if (got == 1) {
                line()->send(byte, line()->uartFormat());
                lastRead_ = now;
                continue;
            }
            if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != EIO)) {
                disconnect();
                return;
            }
            // A stream that has just run dry is usually a far end between two writes (a terminal hands
            // its bytes on a moment after they are written): look again a character time on, not a
            // millisecond, so that the line does not fall idle.
            if (lastRead_ != kNever && now < lastRead_ + kPollInterval)
                nextWake_ = now + line()->uartFormat().characterTime();
            return;
        }
    }

protected:
    int fd() const { return fd_; }

    // A far end that is there raises the inputs a modem would; one that is gone drops them.
    virtual void connectionChanged(bool on)
    {
        line()->setDataSetReady(on);
        line()->setClearToSend(on);
        line()->setCarrierDetect(on);
    }

private:
    void disconnect()
    {
        close(fd_);
        fd_ = -1;
        pending_.clear();
        connectionChanged(false);
    }

    void flushPending()
    {
        while (!pending_.empty() && fd_ >= 0) {
            // A peer that closed with our bytes or its own still unread resets the connection; a send
            // after that fails with EPIPE and, unless it asks for none, SIGPIPE, which would end the
            // whole program.
            size_t size = std::min(pending_.size(), sizeof chunk_);
            std::copy(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size), chunk_);
            ssize_t sent = carrier_ == Carrier::socket ? send(fd_, chunk_, size, MSG_NOSIGNAL)
                                                       : write(fd_, chunk_, size);
            if (sent < 0) {
                if (errno != EAGAIN && errno != EINTR)
                    disconnect();
                return;
            }
            pending_.erase(pending_.begin(), pending_.begin() + sent);
        }
    }

    Carrier carrier_;
    int fd_;
    int listenFd_;
    Microseconds nextWake_ = 0;
    bool waitingForRoom_ = false;
    Microseconds lastRead_ = kNever;  // kNever: nothing read yet
    std::deque<uint8_t> pending_;      // sent by the UART, not yet taken by the far end
    uint8_t chunk_[512];
};

// How often a serial device's modem-status inputs are read: a few milliseconds is well inside what a
// program can see of a modem's CTS or DCD, and TIOCMGET is a system call per look.
const Microseconds kModemPollInterval = 4000;

// A modelled COM port on a serial device of the host. The device follows the UART: its rate and frame as
// the program programs them, DTR and RTS as the program drives them, the break it sends; the device's
// CTS, DSR, RI and DCD come back as the UART's modem inputs. A device with no modem lines (a
// pseudo-terminal has none) shows CTS, DSR and DCD on while it is open, as the pty bridge does.
class TtyBridge : public DescriptorBridge {
public:
    TtyBridge(int fd, const termios& original, bool modemLines)
        : DescriptorBridge(Carrier::terminal, fd, -1), original_(original), modemLines_(modemLines)
    {
    }
    // The device is left as it was found, for whoever opens it next.
    ~TtyBridge() override
    {
        if (fd() >= 0)
            tcsetattr(fd(), TCSANOW, &original_);
    }

    void characterSent(uint8_t value, const LineFormat& format, Microseconds at) override
    {
        // The device must be at the rate the character was sent at before the character goes out.
        followFormat(format);
        DescriptorBridge::characterSent(value, format, at);
    }

    // A break goes out at once, as the UART's break bit holds the line at space the moment it is set.
    void breakChanged(bool on, Microseconds) override
    {
        if (fd() >= 0)
            ioctl(fd(), on ? TIOCSBRK : TIOCCBRK);
    }

    void outputsChanged(bool dtr, bool rts, Microseconds) override
    {
        if (fd() < 0 || !modemLines_)
            return;
        int raised = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
        int lowered = (TIOCM_DTR | TIOCM_RTS) & ~raised;
        if (raised)
            ioctl(fd(), TIOCMBIS, &raised);
        if (lowered)
            ioctl(fd(), TIOCMBIC, &lowered);
    }

    void advance(Microseconds now) override
    {
        // The UART tells no one when the program reprograms it, so its format is looked at every poll.
        if (fd() >= 0) {
            followFormat(line()->uartFormat());
            if (now >= nextModemPoll_) {
                readModemInputs();
                nextModemPoll_ = now + kModemPollInterval;
            }
        }
        DescriptorBridge::advance(now);
    }

protected:
    void connectionChanged(bool on) override
    {
        if (on && modemLines_) {
            readModemInputs();
            return;
        }
        DescriptorBridge::connectionChanged(on);
        line()->setRingIndicator(false);
    }

private:
    void followFormat(const LineFormat& format)
    {
        if (formatApplied_ && format == applied_)
            return;
        termios settings;
        if (tcgetattr(fd(), &settings) < 0)
            return;
        setTerminalFormat(settings, format);
        tcsetattr(fd(), TCSANOW, &settings);
        applied_ = format;
        formatApplied_ = true;
    }

    void readModemInputs()
    {
        int status = 0;
        if (!modemLines_ || ioctl(fd(), TIOCMGET, &status) < 0)
            return;
        line()->setClearToSend(status & TIOCM_CTS);
        line()->setDataSetReady(status & TIOCM_DSR);
        line()->setRingIndicator(status & TIOCM_RI);
        line()->setCarrierDetect(status & TIOCM_CD);
    }

    termios original_;
    bool modemLines_;
    LineFormat applied_ = {};
    bool formatApplied_ = false;
    Microseconds nextModemPoll_ = 0;
};

// The termios rate nearest to `baud`, by ratio: the UART's rates are 115200 over a divisor, and those
// that no termios rate names (28800 at divisor 4) get the closest one the device offers.
speed_t terminalSpeed(uint32_t baud)
{
    static const struct {
        uint32_t baud;
        speed_t speed;
    } speeds[] = {{50, B50},     {75, B75},       {110, B110},     {134, B134},     {150, B150},
                  {200, B200},   {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},
                  {2400, B2400}, {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
                  {57600, B57600}, {115200, B115200}};
    speed_t best = speeds[0].speed;
    double bestRatio = 0;
    for (const auto& entry : speeds) {
        double ratio = entry.baud < baud ? double(entry.baud) / baud : double(baud) / entry.baud;
        if (ratio > bestRatio) {
            bestRatio = ratio;
            best = entry.speed;
        }
    }
    return best;
}

// Raw bytes both ways: no line editing, echo, translation or signals, and no flow control by the tty
// itself (the program does its own with RTS and CTS); CLOCAL so that a DCD that drops neither hangs the
// device up nor holds its open. VMIN 1 makes an empty non-blocking read say EAGAIN rather than 0, which
// would read as the device gone.
void setRawLine(termios& settings)
{
    cfmakeraw(&settings);
    settings.c_iflag &= ~(IXON | IXOFF | IXANY);
    settings.c_cflag &= ~(CRTSCTS | HUPCL);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
}

std::string errorText(const std::string& what) { return what + ": " + strerror(errno); }

// A socket's receive buffer grows to megabytes, and a sender that far ahead of the line (a transfer
// program waiting for the answer to its last frame) times out while the line is still carrying what it
// wrote long before. A small buffer keeps the sender about as far ahead as a terminal would. Set
// before connect or listen, so that the window the connection offers is small from the start.
void keepSenderClose(int fd)
{
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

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
    keepSenderClose(fd);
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
    keepSenderClose(fd);  // a connection accepted from it has the same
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

void setTerminalFormat(termios& settings, const LineFormat& format)
{
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    settings.c_cflag |= sizes[format.dataBits - 5];
    if (format.stopBits == 2)
        settings.c_cflag |= CSTOPB;  // one and a half with five data bits, as the UART sends
    switch (format.parity) {
    case 'O':
        settings.c_cflag |= PARENB | PARODD;
        break;
    case 'E':
        settings.c_cflag |= PARENB;
        break;
    case 'M':
        settings.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case 'S':
        settings.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    cfsetspeed(&settings, terminalSpeed(format.baud));
}

std::unique_ptr<LinePeer> makeTtyBridge(const std::string& path, std::string& error)
{
    // Non-blocking, or the open of a port whose DCD is off would wait for a carrier.
    int fd = aboveStandardStreams(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) {
        error = errorText(path);
        return nullptr;
    }
    termios original;
    if (!isatty(fd) || tcgetattr(fd, &original) < 0) {
        error = path + ": not a serial device";
        close(fd);
        return nullptr;
    }
    termios raw = original;
    setRawLine(raw);
    if (tcsetattr(fd, TCSANOW, &raw) < 0) {
        error = errorText(path + ": cannot set raw mode");
        close(fd);
        return nullptr;
    }
    int status = 0;
    bool modemLines = ioctl(fd, TIOCMGET, &status) == 0;
    return std::unique_ptr<LinePeer>(new TtyBridge(fd, original, modemLines));
}

}  // namespace pcmodel
