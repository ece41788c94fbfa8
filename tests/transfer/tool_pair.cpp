// Two transfer programs on socket pairs, the bytes between them paced and passed through a fault.
#include "tool_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>

namespace testing_support {

namespace {

struct Program {
    pid_t pid = -1;
    int fd = -1;  // our end of its standard input and output
    int status = -1;
};

bool start(Program& p, const std::vector<std::string>& argv, const std::string& folder)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
        return false;
    for (int end : ends) {
        int size = 4096;
        setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(end, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& a : args)
        pointers.push_back(&a[0]);
    pointers.push_back(nullptr);
    std::string log = folder + ".log";
    p.pid = fork();
    if (p.pid == 0) {
        setsid();
        int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(ends[1], 0);
        dup2(ends[1], 1);
        dup2(logFd >= 0 ? logFd : ends[1], 2);
        if (chdir(folder.c_str()) == 0)
            execvp(pointers[0], pointers.data());
        _exit(127);
    }
    close(ends[1]);
    if (p.pid < 0) {
        close(ends[0]);
        return false;
    }
    p.fd = ends[0];
    fcntl(p.fd, F_SETFL, O_NONBLOCK);
    return true;
}

bool ended(Program& p)
{
    int status;
    if (p.pid > 0 && waitpid(p.pid, &status, WNOHANG) == p.pid) {
        p.pid = -1;
        p.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return p.pid <= 0;
}

// One direction of the line: what the program wrote, through the fault, let out one character time
// (10 bits at 115200 baud) after the last.
struct Direction {
    std::deque<uint8_t> queue;
    double credit = 0;
};

void move(Program& from, Program& to, Direction& d, bool toReceiver, LineFault& fault, double characters)
{
    uint8_t chunk[1024];
    if (d.queue.size() < 4096) {
        ssize_t n = read(from.fd, chunk, sizeof chunk);
        for (ssize_t i = 0; i < n; ++i)
            if (fault.pass(toReceiver, chunk[i]))
                d.queue.push_back(chunk[i]);
    }
    d.credit = d.queue.empty() ? 0 : d.credit + characters;
    while (!d.queue.empty() && d.credit >= 1) {
        // A program that is not taking input keeps the byte waiting.
        if (send(to.fd, &d.queue.front(), 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1)
            break;
        d.queue.pop_front();
        d.credit -= 1;
    }
}

}  // namespace

PairResult runToolPair(const std::vector<std::string>& sender, const std::string& senderFolder,
                       const std::vector<std::string>& receiver, const std::string& receiverFolder, LineFault& fault,
                       int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    Program s, r;
    PairResult result = {-1, -1, 0};
    if (!start(s, sender, senderFolder) || !start(r, receiver, receiverFolder))
        return result;
    const double characterSeconds = 10.0 / 115200;
    Direction toReceiver, toSender;
    Clock::time_point begun = Clock::now(), last = begun;
    for (;;) {
        bool senderEnded = ended(s), receiverEnded = ended(r);
        if (senderEnded && receiverEnded)
            break;
        if (Clock::now() - begun > std::chrono::milliseconds(timeoutMs)) {
            for (Program* p : {&s, &r})
                if (p->pid > 0) {
                    kill(p->pid, SIGKILL);
                    waitpid(p->pid, nullptr, 0);
                }
            break;
        }
        pollfd fds[2] = {{s.fd, POLLIN, 0}, {r.fd, POLLIN, 0}};
        poll(fds, 2, 1);
        Clock::time_point now = Clock::now();
        double characters = std::chrono::duration<double>(now - last).count() / characterSeconds;
        last = now;
        move(s, r, toReceiver, true, fault, characters);
        move(r, s, toSender, false, fault, characters);
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
    result.senderStatus = s.status;
    result.receiverStatus = r.status;
    close(s.fd);
    close(r.fd);
    return result;
}

}  // namespace testing_support
