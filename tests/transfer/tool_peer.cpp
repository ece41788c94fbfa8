// The transfer program on a socket, wired to a modelled UART.
#include "tool_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace testing_support {

ToolPeer::ToolPeer(const std::vector<std::string>& argv, const std::string& folder, const std::string& logFile)
    : argv_(argv), folder_(folder), logFile_(logFile)
{
}

ToolPeer::~ToolPeer()
{
    if (pid_ > 0)
        wait(0);
    if (tool_ >= 0)
        close(tool_);
}

void ToolPeer::setNoise(double noiseRate, uint32_t seed)
{
    noise_ = noiseRate;
    random_.seed(seed);
}

bool ToolPeer::start(std::string& error)
{
    // A socket pair, not a pseudo-terminal: the tools flush their terminal when they exit, and on a
    // pseudo-terminal that discards their last bytes (the final ACK of a batch) whenever the kernel has
    // not yet moved them to the other side, which under load it often has not. A socket has no such
    // flush. Small buffers keep the tool about as far ahead of the line as a terminal's would.
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) {
        error = std::string("socket pair: ") + strerror(errno);
        return false;
    }
    for (int end : ends) {
        int size = 4096;
        setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(end, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    std::vector<char*> args;
    for (std::string& a : argv_)
        args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) {
        error = std::string("fork: ") + strerror(errno);
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid_ == 0) {
        setsid();
        int log = open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(ends[1], 0);
        dup2(ends[1], 1);
        dup2(log >= 0 ? log : ends[1], 2);
        if (chdir(folder_.c_str()) == 0)
            execvp(args[0], args.data());
        _exit(127);
    }
    close(ends[1]);
    tool_ = ends[0];
    fcntl(tool_, F_SETFL, O_NONBLOCK);
    return true;
}

int ToolPeer::wait(int timeoutMs)
{
    if (pid_ <= 0)
        return -1;
    for (int waited = 0;; waited += 10) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (waited >= timeoutMs)
            break;
        flushOutput();
        timespec tick = {0, 10 * 1000 * 1000};
        nanosleep(&tick, nullptr);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
}

bool ToolPeer::pass(uint8_t& byte, bool toTool)
{
    if (fault_ != nullptr)
        return fault_->pass(toTool != toolSends_, byte);
    if (noise_ <= 0 || std::uniform_real_distribution<double>(0, 1)(random_) >= noise_)
        return true;
    ++damaged_;
    if (random_() & 1)
        return false;
    byte ^= static_cast<uint8_t>(1u << (random_() % 8));
    return true;
}

void ToolPeer::characterSent(uint8_t value, const pcmodel::LineFormat&, pcmodel::Microseconds)
{
    if (pass(value, true))
        toTool_.push_back(static_cast<char>(value));
    flushOutput();
}

void ToolPeer::flushOutput()
{
    while (!toTool_.empty() && tool_ >= 0) {
        // Not write(): bytes for a program that has ended would raise SIGPIPE; they are dropped.
        ssize_t n = send(tool_, toTool_.data(), toTool_.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EPIPE)
            toTool_.clear();
        if (n <= 0)
            return;
        toTool_.erase(0, static_cast<size_t>(n));
    }
}

// While the program has bytes waiting, the wire is kept busy; otherwise its output is looked for every
// half millisecond.
pcmodel::Microseconds ToolPeer::wakeTime() const { return nextPoll_; }

void ToolPeer::advance(pcmodel::Microseconds now)
{
    flushOutput();
    if (tool_ >= 0 && fromTool_.size() < 4096) {
        char chunk[4096];
        ssize_t n = read(tool_, chunk, sizeof chunk - fromTool_.size());
        if (n > 0)
            fromTool_.append(chunk, static_cast<size_t>(n));
    }
    pcmodel::Microseconds character = line()->uartFormat().characterTime();
    while (!fromTool_.empty() && line()->sendIdleAt() <= now + character) {
        uint8_t byte = static_cast<uint8_t>(fromTool_[0]);
        fromTool_.erase(0, 1);
        if (pass(byte, false))
            line()->send(byte, line()->uartFormat());
    }
    pcmodel::Microseconds idle = line()->sendIdleAt();
    nextPoll_ = !fromTool_.empty() && idle > now ? idle - character / 2 : now + 500;
    if (nextPoll_ <= now)
        nextPoll_ = now + 1;
}

}  // namespace testing_support
