// zelk-modem: the bundled modem served on a TCP port of 127.0.0.1, for an emulator's null-modem serial
// port. One client, raw bytes both ways, answers paced in real time at the modem's own line rate.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "tools/device/line_settings.h"
#include "tools/device/modem.h"

namespace {

const char kUsage[] =
    "usage: zelk-modem --port N [--settings BAUD,DATABITS,PARITY,STOPBITS|uart] [--log FILE]\n"
    "                  [--accept-timeout SECONDS]\n"
    "\n"
    "Serves a simulated AT-command modem in command mode on 127.0.0.1:N to one TCP client (such as an\n"
    "emulator's null-modem serial port), then exits when that client disconnects or on SIGTERM. A client\n"
    "that only shuts down its sending side gets the answers to what it sent before the server exits.\n"
    "\n"
    "  --port N              TCP port to listen on; 0 picks a free one. The port is printed as\n"
    "                        \"listening on 127.0.0.1:N\" on standard output once the server listens.\n"
    "  --settings S          the modem's line settings, default 1200,8,N,1; answers are paced at one\n"
    "                        character time of these settings per byte. \"uart\" follows the UART's\n"
    "                        line format: over a transparent null-modem link no format travels, so\n"
    "                        every byte is taken as it comes and answers go out as they are made,\n"
    "                        paced by the emulated UART at the rate its program set\n"
    "  --log FILE            writes one line per byte received (rx) or sent (tx):\n"
    "                        \"<milliseconds since the client connected> <rx|tx> <hex byte>\"\n"
    "  --accept-timeout S    gives up (exit status 1) when no client connects within S seconds\n"
    "\n"
    "Every byte on the socket is data, both ways: an emulator's null-modem port must run in its\n"
    "transparent mode (no status bytes over TCP).\n"
    "\n"
    "Commands: AT, ATE0/ATE1, ATI, ATZ, ATSn?, ATSn=v; lines end in CR.\n";

volatile sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

struct Options {
    unsigned port = 0;
    bool portGiven = false;
    device::DeviceSettings settings;
    std::string logPath;
    int acceptTimeoutSeconds = -1;
};

bool parseUnsigned(const char* text, unsigned long limit, unsigned long& value)
{
    char* end = nullptr;
    errno = 0;
    if (*text < '0' || *text > '9')
        return false;
    value = strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' && value <= limit;
}

int usageError(const std::string& message)
{
    fprintf(stderr, "zelk-modem: %s\n\n%s", message.c_str(), kUsage);
    return 2;
}

// Parses the command line into `options`; returns -1 to go on, otherwise the exit status.
int parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (option != "--port" && option != "--settings" && option != "--log" && option != "--accept-timeout")
            return usageError("unknown option \"" + option + "\"");
        if (i + 1 >= argc)
            return usageError(option + " needs a value");
        const char* value = argv[++i];
        unsigned long number = 0;
        if (option == "--port") {
            if (!parseUnsigned(value, 65535, number))
                return usageError(std::string("bad port \"") + value + "\": expected 0 to 65535");
            options.port = static_cast<unsigned>(number);
            options.portGiven = true;
        } else if (option == "--settings") {
            std::string error;
            if (!device::parseDeviceSettings(value, options.settings, error))
                return usageError(error);
        } else if (option == "--log") {
            options.logPath = value;
        } else {
            if (!parseUnsigned(value, 86400, number))
                return usageError(std::string("bad accept timeout \"") + value + "\": expected whole seconds");
            options.acceptTimeoutSeconds = static_cast<int>(number);
        }
    }
    if (!options.portGiven)
        return usageError("--port is required");
    return -1;
}

uint64_t monotonicMicros()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Waits for `events` on `fd`, at most timeoutMicros (negative: without limit), with SIGTERM and SIGINT
// let through only while waiting. Returns poll's revents, 0 on timeout, -1 when asked to stop.
int waitFor(int fd, short events, int64_t timeoutMicros, const sigset_t& waitMask)
{
    pollfd entry = {fd, events, 0};
    const timespec timeout = {static_cast<time_t>(timeoutMicros / 1000000),
                              static_cast<long>(timeoutMicros % 1000000) * 1000};
    for (;;) {
        if (stopRequested)
            return -1;
        const int ready = ppoll(&entry, 1, timeoutMicros < 0 ? nullptr : &timeout, &waitMask);
        if (ready >= 0)
            return ready == 0 ? 0 : entry.revents;
        if (errno != EINTR) {
            perror("zelk-modem: poll");
            return -1;
        }
    }
}

class ByteLog {
public:
    ~ByteLog()
    {
        if (file_)
            fclose(file_);
    }
    bool open(const std::string& path)
    {
        file_ = fopen(path.c_str(), "w");
        return file_ != nullptr;
    }
    void record(uint64_t micros, const char* direction, uint8_t value)
    {
        if (file_)
            fprintf(file_, "%llu.%03u %s %02X\n", static_cast<unsigned long long>(micros / 1000),
                    static_cast<unsigned>(micros % 1000), direction, value);
    }
    void flush()
    {
        if (file_)
            fflush(file_);
    }

private:
    FILE* file_ = nullptr;
};

// Talks to the one client until it disconnects or a stop is asked for. Returns the exit status. A client
// that half-closes (shuts down its sending side after its command) still reads: the answers already
// queued go out, paced as ever, before the server ends.
int serve(int client, device::Modem& modem, ByteLog& log, const sigset_t& waitMask)
{
    const uint64_t origin = monotonicMicros();
    auto now = [origin] { return monotonicMicros() - origin; };
    bool inputEnded = false;
    for (;;) {
        // Each character goes out when its last stop bit would have left a real line. The socket never
        // blocks the server: a client that stops reading only holds up the modem's output.
        bool clientFull = false;
        for (std::optional<device::OutputByte> next = modem.nextOutput(); next && next->doneMicros <= now();
             next = modem.nextOutput()) {
            const uint8_t value = next->value;
            if (send(client, &value, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                log.record(now(), "tx", value);
                modem.takeOutput();
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                clientFull = true;
                break;
            } else if (errno != EINTR) {
                return 0;  // the client is gone; nothing left to deliver
            }
        }
        log.flush();

        const std::optional<device::OutputByte> next = modem.nextOutput();
        if (inputEnded && !next)
            return 0;  // all delivered that the client's commands asked for
        const uint64_t current = now();
        int64_t timeout = -1;
        if (next && !clientFull)
            timeout = next->doneMicros > current ? static_cast<int64_t>(next->doneMicros - current) : 0;
        // Once the client's input has ended it reads as readable for ever: wait only for output then.
        const short wanted = static_cast<short>((inputEnded ? 0 : POLLIN) | (clientFull ? POLLOUT : 0));
        const int events = waitFor(client, wanted, timeout, waitMask);
        if (events < 0)
            return 0;
        if (inputEnded) {
            if (events & (POLLHUP | POLLERR))
                return 0;  // gone both ways now: nothing can be delivered
            continue;
        }
        if (!(events & (POLLIN | POLLHUP | POLLERR)))
            continue;

        uint8_t buffer[256];
        const ssize_t got = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) {
            inputEnded = true;
            continue;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            if (errno == ECONNRESET)
                return 0;
            perror("zelk-modem: recv");
            return 1;
        }
        const uint64_t arrived = now();
        for (ssize_t i = 0; i < got; ++i) {
            log.record(arrived, "rx", buffer[i]);
            modem.receive(buffer[i], arrived);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    const int status = parseOptions(argc, argv, options);
    if (status >= 0)
        return status;

    ByteLog log;
    if (!options.logPath.empty() && !log.open(options.logPath)) {
        fprintf(stderr, "zelk-modem: cannot write the log \"%s\": %s\n", options.logPath.c_str(), strerror(errno));
        return 1;
    }

    // SIGTERM and SIGINT are blocked except while waiting, so a stop is never missed between the
    // check of the flag and the wait.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGINT);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        perror("zelk-modem: socket");
        return 1;
    }
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) {
        fprintf(stderr, "zelk-modem: cannot listen on 127.0.0.1:%u: %s\n", options.port, strerror(errno));
        close(listener);
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    printf("zelk-modem: listening on 127.0.0.1:%u (%s)\n", ntohs(address.sin_port),
           options.settings.toString().c_str());
    fflush(stdout);

    const int64_t acceptTimeout =
        options.acceptTimeoutSeconds < 0 ? -1 : static_cast<int64_t>(options.acceptTimeoutSeconds) * 1000000;
    const int events = waitFor(listener, POLLIN, acceptTimeout, waitMask);
    if (events <= 0) {
        close(listener);
        if (events == 0) {
            fprintf(stderr, "zelk-modem: no client connected within %d s\n", options.acceptTimeoutSeconds);
            return 1;
        }
        return 0;
    }
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);  // one connection only
    if (client < 0) {
        perror("zelk-modem: accept");
        return 1;
    }
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);

    device::Modem modem(options.settings.own);
    if (options.settings.followUart)
        modem.setCharacterTime(0);
    const int result = serve(client, modem, log, waitMask);
    close(client);
    return result;
}
