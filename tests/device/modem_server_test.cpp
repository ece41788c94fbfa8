// zelk-modem over a real loopback socket: the bytes, their pacing, the log, and how it ends. The
// server's path is the first argument (CTest passes it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string serverPath;

using Clock = std::chrono::steady_clock;
const std::chrono::milliseconds kPatience(5000);  // every wait below gives up after this

int remainingMillis(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads from fd until `done` says enough or the deadline passes.
template <typename Done>
std::string readUntil(int fd, Done done, Clock::time_point deadline)
{
    std::string got;
    while (!done(got)) {
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, remainingMillis(deadline)) <= 0)
            break;
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// One run of the server, its standard output and error on pipes. Kills it (by its own id) if a test
// leaves it running.
class Server {
public:
    explicit Server(const std::vector<std::string>& args)
    {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(serverPath.c_str()));
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(serverPath.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~Server()
    {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0)
            close(stdout_);
        if (stderr_ >= 0)
            close(stderr_);
    }

    // The port from "listening on 127.0.0.1:N", or 0 if it never said so.
    int port()
    {
        const std::string line = readUntil(
            stdout_, [](const std::string& s) { return s.find('\n') != std::string::npos; }, Clock::now() + kPatience);
        const std::string marker = "listening on 127.0.0.1:";
        const size_t at = line.find(marker);
        return at == std::string::npos ? 0 : atoi(line.c_str() + at + marker.size());
    }

    // The exit status, or -1 if it did not end in time.
    int waitExit()
    {
        const Clock::time_point deadline = Clock::now() + kPatience;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (Clock::now() > deadline)
                return -1;
            poll(nullptr, 0, 5);
        }
    }

    std::string errorText()
    {
        return readUntil(stderr_, [](const std::string&) { return false; }, Clock::now() + kPatience);
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int stdout_ = -1;
    int stderr_ = -1;
};

int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct LogEntry {
    double millis;
    std::string direction;
    unsigned value;
};

std::vector<LogEntry> readLog(const std::string& path)
{
    std::vector<LogEntry> entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        LogEntry e;
        fields >> e.millis >> e.direction >> std::hex >> e.value;
        EXPECT_TRUE(fields && (e.direction == "rx" || e.direction == "tx")) << "log line: " << line;
        entries.push_back(e);
    }
    return entries;
}

TEST(ModemServer, AnswersOverLoopbackPacedAtTheLineRateAndLogsEveryByte)
{
    const std::string logPath = ::testing::TempDir() + "zelk-modem-test-" + std::to_string(getpid()) + ".log";
    Server server({"--port", "0", "--settings", "1200,8,N,1", "--log", logPath, "--accept-timeout", "10"});
    const int port = server.port();
    ASSERT_GT(port, 0);
    const int client = connectTo(port);
    ASSERT_GE(client, 0);

    const std::string expected = "AT\r\r\nOK\r\n";
    const Clock::time_point sent = Clock::now();
    ASSERT_EQ(write(client, "AT\r", 3), 3);
    const std::string got = readUntil(
        client, [&](const std::string& s) { return s.size() >= expected.size(); }, sent + kPatience);
    const double elapsedMillis = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    EXPECT_EQ(got, expected);
    // Nine characters at 8.334 ms each: a server that does not pace would answer at once.
    EXPECT_GE(elapsedMillis, 9 * 8.334 - 1);

    close(client);
    EXPECT_EQ(server.waitExit(), 0) << "the server must end when its one client leaves";

    const std::vector<LogEntry> log = readLog(logPath);
    unlink(logPath.c_str());
    std::string received, transmitted;
    std::vector<double> txTimes;
    double firstRx = -1;
    for (const LogEntry& e : log) {
        if (e.direction == "rx") {
            received += static_cast<char>(e.value);
            if (firstRx < 0)
                firstRx = e.millis;
        } else {
            transmitted += static_cast<char>(e.value);
            txTimes.push_back(e.millis);
        }
    }
    EXPECT_EQ(received, "AT\r");
    EXPECT_EQ(transmitted, expected);
    for (size_t k = 0; k < txTimes.size(); ++k)
        EXPECT_GE(txTimes[k], firstRx + (k + 1) * 8.334 - 0.002) << "byte " << k << " went out early";
}

// Following the UART over a null-modem link, the server leaves the pacing to the emulated UART: the 41
// bytes of the ATI answer go out in one burst, where 1200 baud would spread them over 333 ms.
TEST(ModemServer, FollowingTheUartAnswersWithoutPacingOfItsOwn)
{
    const std::string logPath = ::testing::TempDir() + "zelk-modem-uart-" + std::to_string(getpid()) + ".log";
    Server server({"--port", "0", "--settings", "uart", "--log", logPath, "--accept-timeout", "10"});
    const int port = server.port();
    ASSERT_GT(port, 0);
    const int client = connectTo(port);
    ASSERT_GE(client, 0);
    const std::string expected = "ATI\r\r\nZELK BENCH MODEM ZB-24 V1.0\r\n\r\nOK\r\n";
    ASSERT_EQ(write(client, "ATI\r", 4), 4);
    EXPECT_EQ(readUntil(client, [&](const std::string& s) { return s.size() >= expected.size(); },
                        Clock::now() + kPatience),
              expected);
    close(client);
    EXPECT_EQ(server.waitExit(), 0);

    std::vector<double> txTimes;
    for (const LogEntry& e : readLog(logPath))
        if (e.direction == "tx")
            txTimes.push_back(e.millis);
    unlink(logPath.c_str());
    ASSERT_EQ(txTimes.size(), expected.size());
    EXPECT_LT(txTimes.back() - txTimes.front(), 40 * 8.334 / 2) << "the answer was paced";
}

TEST(ModemServer, EndsCleanlyOnSigtermWaitingOrConnected)
{
    for (bool connected : {false, true}) {
        Server server({"--port", "0"});
        const int port = server.port();
        ASSERT_GT(port, 0);
        const int client = connected ? connectTo(port) : -1;
        if (connected) {
            // An answer under way shows the server is past accept() before it is stopped.
            ASSERT_EQ(write(client, "AT\r", 3), 3);
            const std::string echo = readUntil(
                client, [](const std::string& s) { return !s.empty(); }, Clock::now() + kPatience);
            ASSERT_FALSE(echo.empty());
        }
        kill(server.pid(), SIGTERM);
        EXPECT_EQ(server.waitExit(), 0) << (connected ? "connected" : "waiting for a client");
        if (client >= 0)
            close(client);
    }
}

// A client that shuts down its sending side after its command still reads: it gets the whole answer,
// paced as ever, and then the end of the connection. The server used to end at the client's end of input
// and drop the answer it had queued.
TEST(ModemServer, AnswersAClientThatHalfClosesBeforeItEnds)
{
    Server server({"--port", "0"});
    const int port = server.port();
    ASSERT_GT(port, 0);
    const int client = connectTo(port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(write(client, "ATI\r", 4), 4);
    ASSERT_EQ(shutdown(client, SHUT_WR), 0);
    const std::string got = readUntil(client, [](const std::string&) { return false; }, Clock::now() + kPatience);
    EXPECT_EQ(got, "ATI\r\r\nZELK BENCH MODEM ZB-24 V1.0\r\n\r\nOK\r\n");
    close(client);
    EXPECT_EQ(server.waitExit(), 0);
}

struct BadRun {
    std::vector<std::string> args;
    int status;
    const char* message;
};

TEST(ModemServer, RejectsBadCommandLinesWithAMessage)
{
    const BadRun runs[] = {
        {{}, 2, "--port is required"},
        {{"--port", "70000"}, 2, "bad port \"70000\""},
        {{"--port", "0", "--settings", "1200,9,N,1"}, 2, "word length"},
        {{"--port", "0", "--speed", "1200"}, 2, "unknown option \"--speed\""},
        {{"--port"}, 2, "--port needs a value"},
        {{"--port", "0", "--accept-timeout", "0"}, 1, "no client connected within 0 s"},
    };
    for (const BadRun& run : runs) {
        Server server(run.args);
        const std::string text = server.errorText();
        EXPECT_EQ(server.waitExit(), run.status) << text;
        EXPECT_NE(text.find(run.message), std::string::npos) << text;
        if (run.status == 2) {
            EXPECT_NE(text.find("usage: zelk-modem"), std::string::npos) << text;
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: %s PATH-TO-ZELK-MODEM [gtest options]\n", argv[0]);
        return 2;
    }
    serverPath = argv[1];
    return RUN_ALL_TESTS();
}
