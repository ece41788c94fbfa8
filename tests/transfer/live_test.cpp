// ZXFER on the PC model against the Linux tools (sz/rz, sb/rb, sx/rx) on a socket at 115200
// baud, in real time: every protocol both ways, files of the sizes where blocks and subpackets change,
// and one just past 64 KiB, where a 16-bit position would wrap; a noisy line; a cancel and the crash
// recovery that continues the partial file; the options people pass to the tools. (How fast they go
// is the benchmark's business, not these tests'.)
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pcmodel/machine.h"
#include "platform.h"
#include "platform/host/test_support.h"
#include "tests/driver/driver_fixture.h"
#include "tests/transfer/tool_peer.h"

namespace {

using testing_support::ToolPeer;

const std::vector<size_t> edgeSizes = {0, 1, 127, 128, 129, 1023, 1024, 1025};
// Past 64 KiB by a 1 KiB block and a byte: a file position or block count kept in 16 bits wraps in it.
const size_t largeSize = 65536 + 1025;
// A time the files carry, on an even second (DOS keeps times to 2 s).
const time_t fileTime = 1500000000;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
    utimbuf times = {fileTime, fileTime};
    utime(path.c_str(), &times);
}

std::string randomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

time_t modified(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
}

// The permission bits of a file, 0 when there is none.
mode_t permissions(const std::string& path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::vector<std::string> listFolder(const std::string& path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

class LiveTransfer : public ::testing::Test {
protected:
    LiveTransfer()
    {
        testing_support::resetDriverState();
        char folder[] = "/tmp/zxfer-test-XXXXXX";
        root = mkdtemp(folder);
        EXPECT_EQ(chdir(root.c_str()), 0);
        mkdir("dos", 0755);
        mkdir("linux", 0755);
    }
    ~LiveTransfer() override
    {
        if (!HasFailure())
            system(("rm -rf " + root).c_str());
        else
            printf("files kept in %s\n", root.c_str());
    }

    // Runs ZXFER with `args` (its current folder: "dos") against the tool; the program's status.
    int run(const std::vector<std::string>& tool, const std::vector<std::string>& args, double noise = 0,
            const std::function<void(pcmodel::Machine&)>& during = nullptr)
    {
        pcmodel::Machine machine;
        pcmodel::CurrentMachine current(machine);
        testing_support::resetDriverState();
        auto peer = std::make_unique<ToolPeer>(tool, root + "/linux", root + "/tool.log");
        ToolPeer* toolPeer = peer.get();
        if (noise > 0)
            peer->setNoise(noise, 7);
        std::string error;
        EXPECT_TRUE(peer->start(error)) << error;
        machine.connect(0, std::move(peer));
        machine.setRealTime(true);
        if (during)
            during(machine);
        EXPECT_EQ(chdir("dos"), 0);
        pcmodel::ProgramResult result = machine.runProgram(programMain, args);
        EXPECT_EQ(chdir(".."), 0);
        // The summary lines, without the progress lines before them.
        output = machine.console().output();
        size_t lastProgress = output.rfind('\r');
        if (lastProgress != std::string::npos)
            output = output.substr(lastProgress + 1);
        damaged = toolPeer->damagedBytes();
        // The tool has its last answer by now; one still waiting for more is ended.
        toolStatus = toolPeer->wait(15000);
        return result.status;
    }

    std::string dosPath(const std::string& name) { return root + "/dos/" + name; }
    std::string linuxPath(const std::string& name) { return root + "/linux/" + name; }

    std::string root;
    std::string output;
    unsigned damaged = 0;
    int toolStatus = 0;
};

// The files each protocol carries: the edge sizes and the one past 64 KiB.
std::vector<std::pair<std::string, std::string>> fileSet()
{
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t size : edgeSizes)
        files.push_back({"f" + std::to_string(size) + ".bin", randomBytes(size, static_cast<unsigned>(size))});
    files.push_back({"large.bin", randomBytes(largeSize, 99)});
    return files;
}

std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---- every protocol, both ways ------------------------------------------------------------------

struct BatchCase {
    const char* name;
    std::string protocol;        // ZXFER's
    std::vector<std::string> send;     // the tool that sends to DOS (files appended)
    std::vector<std::string> receive;  // the tool that receives from DOS
};

void PrintTo(const BatchCase& c, std::ostream* out) { *out << c.name; }

class Batch : public LiveTransfer, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(Batch, ToDos)
{
    auto files = fileSet();
    std::vector<std::string> tool = GetParam().send;
    for (auto& f : files) {
        writeFile(linuxPath(f.first), f.second);
        tool.push_back(f.first);
    }
    ASSERT_EQ(run(tool, {"R", GetParam().protocol, "."}), 0) << output;
    EXPECT_EQ(toolStatus, 0);
    for (auto& f : files) {
        std::string received = dosPath(upper(f.first));
        EXPECT_TRUE(readFile(received) == f.second) << f.first;
        EXPECT_EQ(modified(received), fileTime) << f.first;
    }
    EXPECT_EQ(listFolder(root + "/dos").size(), files.size()) << "no partial files are left";
}

TEST_P(Batch, FromDos)
{
    auto files = fileSet();
    std::vector<std::string> args = {"S", GetParam().protocol};
    for (auto& f : files) {
        writeFile(dosPath(upper(f.first)), f.second);
        args.push_back(upper(f.first));
    }
    ASSERT_EQ(run(GetParam().receive, args), 0) << output;
    EXPECT_EQ(toolStatus, 0);
    // The header gives the mode of a file all may read (less what the tool's umask takes away).
    mode_t mask = umask(0);
    umask(mask);
    for (auto& f : files) {
        EXPECT_TRUE(readFile(linuxPath(f.first)) == f.second) << f.first;
        EXPECT_EQ(modified(linuxPath(f.first)), fileTime) << f.first;
        EXPECT_EQ(permissions(linuxPath(f.first)), 0644u & ~mask) << f.first;
    }
}

// sz -8 -8 sends subpackets of 8 KiB from the start: each is taken whole, none counted as an error.
TEST_F(LiveTransfer, ZmodemTakesEightKilobyteSubpackets)
{
    const std::string data = randomBytes(70000, 8);
    writeFile(linuxPath("eight.bin"), data);
    ASSERT_EQ(run({"sz", "-b", "-8", "-8", "eight.bin"}, {"R", "Z", "."}), 0) << output;
    EXPECT_EQ(toolStatus, 0);
    EXPECT_TRUE(readFile(dosPath("EIGHT.BIN")) == data);
    EXPECT_NE(output.find(" 0 errors"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(Protocols, Batch,
                         ::testing::Values(BatchCase{"ymodem", "Y", {"sb", "-k"}, {"rb"}},
                                           BatchCase{"zmodem", "Z", {"sz", "-b"}, {"rz", "-b"}}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) { return info.param.name; });

// XMODEM carries one file and no size: the receiver keeps the padding of the last block.
struct XmodemCase {
    const char* name;
    std::string protocol;
    std::vector<std::string> send;
    std::vector<std::string> receive;
    size_t block;  // the block size the padding fills up to (the sender's)
};

void PrintTo(const XmodemCase& c, std::ostream* out) { *out << c.name; }

class Xmodem : public LiveTransfer, public ::testing::WithParamInterface<XmodemCase> {};

std::string padded(const std::string& bytes, size_t block)
{
    std::string out = bytes;
    // A long-block sender sends a tail of at most 896 bytes in short blocks.
    size_t tail = bytes.size() % block;
    size_t unit = block == 1024 && tail > 0 && tail <= 896 ? 128 : block;
    if (out.size() % unit != 0)
        out.append(unit - out.size() % unit, '\x1a');
    return out;
}

TEST_P(Xmodem, ToDos)
{
    for (auto& f : fileSet()) {
        writeFile(linuxPath(f.first), f.second);
        std::vector<std::string> tool = GetParam().send;
        tool.push_back(f.first);
        ASSERT_EQ(run(tool, {"R", GetParam().protocol, upper(f.first)}), 0) << f.first << "\n" << output;
        EXPECT_TRUE(readFile(dosPath(upper(f.first))) == padded(f.second, GetParam().block)) << f.first;
    }
}

TEST_P(Xmodem, FromDos)
{
    for (auto& f : fileSet()) {
        writeFile(dosPath(upper(f.first)), f.second);
        std::vector<std::string> tool = GetParam().receive;
        tool.push_back(f.first);
        ASSERT_EQ(run(tool, {"S", GetParam().protocol, upper(f.first)}), 0) << f.first << "\n" << output;
        EXPECT_TRUE(readFile(linuxPath(f.first)) == padded(f.second, GetParam().block)) << f.first;
    }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Xmodem,
                         ::testing::Values(XmodemCase{"crc1k", "XK", {"sx", "-k"}, {"rx", "-c"}, 1024},
                                           XmodemCase{"checksum", "XS", {"sx"}, {"rx"}, 128}),
                         [](const ::testing::TestParamInfo<XmodemCase>& info) { return info.param.name; });

// ---- the tools' options ------------------------------------------------------------------------

// The options people pass to the tools, and ZXFER's /E, each with a small file the way it applies:
// window and frame and subpacket lengths, control characters escaped either way, 1 KiB blocks, a text
// file (its LF line ends become CR LF on DOS).
TEST_F(LiveTransfer, EveryToolOptionCarriesTheFile)
{
    const std::string bytes = randomBytes(3000, 18);
    const std::string text = "first line\nsecond line\n\nlast line\n";
    const std::string dosText = "first line\r\nsecond line\r\n\r\nlast line\r\n";
    const struct {
        const char* name;
        bool toDos;
        std::vector<std::string> tool;  // the file's name appended for a sending tool
        std::vector<std::string> zxfer;
        std::string sent;
        std::string arrives;
    } cases[] = {
        {"sz -w 2048", true, {"sz", "-b", "-w", "2048"}, {"R", "Z", "."}, bytes, bytes},
        {"sz -l 1024", true, {"sz", "-b", "-l", "1024"}, {"R", "Z", "."}, bytes, bytes},
        {"sz -L 256", true, {"sz", "-b", "-L", "256"}, {"R", "Z", "."}, bytes, bytes},
        {"sz -8", true, {"sz", "-b", "-8"}, {"R", "Z", "."}, bytes, bytes},
        {"sz -e", true, {"sz", "-b", "-e"}, {"R", "Z", "."}, bytes, bytes},
        {"sz, ZXFER /E", true, {"sz", "-b"}, {"R", "Z", "/E", "."}, bytes, bytes},
        {"sz -a", true, {"sz", "-a"}, {"R", "Z", "."}, text, dosText},
        {"rz -e", false, {"rz", "-b", "-e"}, {"S", "Z", "OPT.BIN"}, bytes, bytes},
        {"rz, ZXFER /E", false, {"rz", "-b"}, {"S", "Z", "/E", "OPT.BIN"}, bytes, bytes},
        {"sb -k", true, {"sb", "-k"}, {"R", "Y", "."}, bytes, bytes},
        {"sx -k", true, {"sx", "-k"}, {"R", "XK", "OPT.BIN"}, bytes, padded(bytes, 1024)},
        {"rx -c", false, {"rx", "-c", "opt.bin"}, {"S", "X", "OPT.BIN"}, bytes, padded(bytes, 128)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(dosPath("OPT.BIN").c_str());
        unlink(linuxPath("opt.bin").c_str());
        std::vector<std::string> tool = c.tool;
        if (c.toDos) {
            writeFile(linuxPath("opt.bin"), c.sent);
            tool.push_back("opt.bin");
        } else {
            writeFile(dosPath("OPT.BIN"), c.sent);
        }
        EXPECT_EQ(run(tool, c.zxfer), 0) << output;
        EXPECT_EQ(toolStatus, 0);
        EXPECT_TRUE(readFile(c.toDos ? dosPath("OPT.BIN") : linuxPath("opt.bin")) == c.arrives) << output;
    }
}

// ---- a noisy line ------------------------------------------------------------------------------

// One byte in 5000 damaged or dropped, either way: every file still arrives whole, and the errors are
// counted and reported.
struct NoiseCase {
    const char* name;
    bool toDos;
    std::string protocol;
    std::vector<std::string> tool;
};

void PrintTo(const NoiseCase& c, std::ostream* out) { *out << c.name; }

class Noise : public LiveTransfer, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(Noise, FilesArriveWhole)
{
    std::string bytes = randomBytes(largeSize, 5);
    int status;
    std::vector<std::string> tool = GetParam().tool;
    if (GetParam().toDos) {
        tool.push_back("noisy.bin");
        writeFile(linuxPath("noisy.bin"), bytes);
        status = run(tool, {"R", GetParam().protocol, "."}, 1.0 / 5000);
    } else {
        writeFile(dosPath("NOISY.BIN"), bytes);
        status = run(tool, {"S", GetParam().protocol, "NOISY.BIN"}, 1.0 / 5000);
    }
    // The retries at this noise rate, for the log (the summary line counts errors and retries).
    printf("%s at 1 byte in 5000 damaged: %u bytes damaged on the line; %s", GetParam().name, damaged,
           output.c_str());
    ASSERT_EQ(status, 0) << output;
    EXPECT_GE(damaged, 5u);
    EXPECT_TRUE(readFile(GetParam().toDos ? dosPath("NOISY.BIN") : linuxPath("noisy.bin")) == bytes);
    EXPECT_EQ(output.find(" 0 errors"), std::string::npos) << "the errors are reported: " << output;
}

INSTANTIATE_TEST_SUITE_P(Lines, Noise,
                         ::testing::Values(NoiseCase{"zmodemToDos", true, "Z", {"sz", "-b"}},
                                           NoiseCase{"zmodemFromDos", false, "Z", {"rz", "-b"}},
                                           NoiseCase{"ymodemToDos", true, "Y", {"sb", "-k"}}),
                         [](const ::testing::TestParamInfo<NoiseCase>& info) { return info.param.name; });

// ---- cancel and crash recovery ------------------------------------------------------------------

// Ctrl-Break mid-file: the sender is told (it ends), the program says so with status 5, and the part
// received is kept under its partial name only. A sender offering crash recovery then continues it.
TEST_F(LiveTransfer, ZmodemCancelKeepsThePartialFileAndResumeCompletesIt)
{
    std::string bytes = randomBytes(largeSize, 11);
    writeFile(linuxPath("resume.bin"), bytes);
    int status = run({"sz", "-b", "resume.bin"}, {"R", "Z", "."}, 0, [](pcmodel::Machine& machine) {
        machine.at(3 * 1000 * 1000, [&machine]() { machine.pressCtrlBreak(); });
    });
    EXPECT_EQ(status, 5) << output;
    EXPECT_NE(output.find("cancelled here"), std::string::npos) << output;
    EXPECT_NE(toolStatus, 0) << "the sender ended on the cancel";
    ASSERT_EQ(listFolder(root + "/dos"), std::vector<std::string>{"RESUME.BI$"});
    std::string partial = readFile(dosPath("RESUME.BI$"));
    ASSERT_GT(partial.size(), 10000u);
    ASSERT_LT(partial.size(), 65536u) << "the part kept stops short of 64 KiB, so the resume crosses it";
    EXPECT_TRUE(partial == bytes.substr(0, partial.size()));

    status = run({"sz", "-b", "-r", "resume.bin"}, {"R", "Z", "."});
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("resumed at " + std::to_string(partial.size())), std::string::npos) << output;
    EXPECT_EQ(listFolder(root + "/dos"), std::vector<std::string>{"RESUME.BIN"});
    EXPECT_TRUE(readFile(dosPath("RESUME.BIN")) == bytes);
}

// ---- a disk that fills --------------------------------------------------------------------------

// The disk fills mid-file: the transfer ends with a message and status 3, the sender is told, and no
// file that looks complete is left: ZMODEM keeps the part under its partial name (a resume can finish
// it once there is room), YMODEM removes it.
struct DiskFullCase {
    const char* name;
    std::string protocol;
    std::vector<std::string> send;
    std::vector<std::string> left;  // the receiving folder afterwards
    const char* saysSo;             // what the summary says about the part received
};

void PrintTo(const DiskFullCase& c, std::ostream* out) { *out << c.name; }

class DiskFull : public LiveTransfer, public ::testing::WithParamInterface<DiskFullCase> {
protected:
    ~DiskFull() override { platform::setDiskSpace(platform::unlimitedDiskSpace); }
};

TEST_P(DiskFull, EndsWithAMessageAndNoCompleteLookingFile)
{
    const size_t space = 40000;
    std::string bytes = randomBytes(100000, 3);
    writeFile(linuxPath("big.bin"), bytes);
    std::vector<std::string> tool = GetParam().send;
    tool.push_back("big.bin");
    platform::setDiskSpace(space);
    int status = run(tool, {"R", GetParam().protocol, "."});
    EXPECT_EQ(status, 3) << output;
    EXPECT_NE(output.find("FAILED, the disk is full"), std::string::npos) << output;
    EXPECT_NE(output.find(GetParam().saysSo), std::string::npos) << output;
    EXPECT_NE(toolStatus, 0) << "the sender was told";
    ASSERT_EQ(listFolder(root + "/dos"), GetParam().left);
    if (!GetParam().left.empty()) {
        std::string partial = readFile(dosPath(GetParam().left[0]));
        EXPECT_EQ(partial.size(), space);
        EXPECT_TRUE(partial == bytes.substr(0, partial.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, DiskFull,
    ::testing::Values(DiskFullCase{"zmodem", "Z", {"sz", "-b"}, {"BIG.BI$"}, "kept as .\\BIG.BI$"},
                      DiskFullCase{"ymodem", "Y", {"sb", "-k"}, {}, "the part received was removed"}),
    [](const ::testing::TestParamInfo<DiskFullCase>& info) { return info.param.name; });

}  // namespace
