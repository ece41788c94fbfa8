// ZXFER on the PC model against the Linux tools (lrzsz) on damaged and dropping lines, in real time: a
// crash recovery offered for another file's part, damage in the first subpacket after a data header,
// a lost ZRPOS and a dead line near a file's end. Files are small; with ZELK_TRANSFER_BASELINE set, each
// line is also run between the tools themselves (sz to rz) and both times are printed.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pcmodel/machine.h"
#include "platform.h"
#include "tests/driver/driver_fixture.h"
#include "tests/transfer/line_fault.h"
#include "tests/transfer/tool_pair.h"
#include "tests/transfer/tool_peer.h"

namespace {

using namespace testing_support;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string randomBytes(size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

bool baselineWanted() { return getenv("ZELK_TRANSFER_BASELINE") != nullptr; }

class Recovery : public ::testing::Test {
protected:
    Recovery()
    {
        resetDriverState();
        char folder[] = "/tmp/zxfer-recovery-XXXXXX";
        root = mkdtemp(folder);
        EXPECT_EQ(chdir(root.c_str()), 0);
        for (const char* d : {"dos", "linux", "pair-send", "pair-receive"})
            mkdir(d, 0755);
    }
    ~Recovery() override
    {
        if (!HasFailure())
            system(("rm -rf " + root).c_str());
        else
            printf("files kept in %s\n", root.c_str());
    }

    // ZXFER with `args` (in "dos") against the tool (in "linux") through fault (null: a clean line);
    // the program's status, its wall time in seconds, the tool's status in toolStatus.
    int run(const std::vector<std::string>& tool, const std::vector<std::string>& args, LineFault* fault,
            bool toolSends)
    {
        pcmodel::Machine machine;
        pcmodel::CurrentMachine current(machine);
        resetDriverState();
        auto peer = std::make_unique<ToolPeer>(tool, root + "/linux", root + "/tool.log");
        ToolPeer* toolPeer = peer.get();
        if (fault != nullptr)
            peer->setFault(fault, toolSends);
        std::string error;
        EXPECT_TRUE(peer->start(error)) << error;
        machine.connect(0, std::move(peer));
        machine.setRealTime(true);
        EXPECT_EQ(chdir("dos"), 0);
        auto begun = std::chrono::steady_clock::now();
        pcmodel::ProgramResult result = machine.runProgram(programMain, args);
        EXPECT_EQ(chdir(".."), 0);
        output = machine.console().output();
        size_t lastProgress = output.rfind('\r');
        if (lastProgress != std::string::npos)
            output = output.substr(lastProgress + 1);
        toolStatus = toolPeer->wait(15000);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        return result.status;
    }

    // sz to rz on the same kind of line, for the baseline: its time, or -1 when it failed.
    double baseline(const std::string& name, const std::string& bytes, LineFault& fault)
    {
        system(("rm -f " + root + "/pair-send/* " + root + "/pair-receive/*").c_str());
        writeFile(root + "/pair-send/" + name, bytes);
        PairResult r = runToolPair({"sz", "-b", name}, root + "/pair-send", {"rz", "-b"}, root + "/pair-receive",
                                   fault, 300000);
        bool whole = readFile(root + "/pair-receive/" + name) == bytes;
        return r.senderStatus == 0 && r.receiverStatus == 0 && whole ? r.seconds : -1;
    }

    std::string root;
    std::string output;
    int toolStatus = 0;
    double seconds = 0;
};

// "min/median/max" of a few times.
std::string spread(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    char text[64];
    snprintf(text, sizeof text, "%.1f/%.1f/%.1f s", times.front(), times[times.size() / 2], times.back());
    return text;
}

// ---- crash recovery -----------------------------------------------------------------------------

// sz -r offers data.jsonl while DATA.JS$ is the part of another file (data.json, the same DOS name): sz's
// answer to the ZCRC over the part's length does not match, so the file starts at 0 and the other part
// stays; the part that is this file's start is continued.
TEST_F(Recovery, SzResumeOntoAnotherFilesPartStartsAgain)
{
    const std::string jsonl = randomBytes(30000, 21), json = randomBytes(12000, 22);
    writeFile(root + "/linux/data.jsonl", jsonl);
    const struct {
        const char* name;
        std::string partial;
        const char* after;  // in the summary
        bool partialStays;
    } cases[] = {
        {"another file's part", json, "30000 bytes in", true},
        {"this file's part", jsonl.substr(0, 12000), "resumed at 12000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system(("rm -f " + root + "/dos/*").c_str());
        writeFile(root + "/dos/DATA.JS$", c.partial);
        ASSERT_EQ(run({"sz", "-b", "-r", "data.jsonl"}, {"R", "Z", "."}, nullptr, true), 0) << output;
        EXPECT_EQ(toolStatus, 0);
        EXPECT_TRUE(readFile(root + "/dos/DATA.JSO") == jsonl) << "a file of two files' bytes";
        EXPECT_NE(output.find(c.after), std::string::npos) << output;
        EXPECT_EQ(readFile(root + "/dos/DATA.JS$") == c.partial, c.partialStays);
    }
}

// ---- damage after a good data header --------------------------------------------------------------

// sz sending, and three times a byte damaged and then the first subpacket after the ZDATA header that
// sz sends for the ZRPOS damaged too: that damage follows a header that matched, so it is asked for at
// once, not after the 10 s that both ends would otherwise wait (sz ends that subpacket with ZCRCW and
// waits). With the baseline, sz to rz on the same line, and both on a line that damages 1 byte in 5000
// either way, five times.
TEST_F(Recovery, DamageAfterAGoodHeaderIsAskedForAtOnce)
{
    const std::string bytes = randomBytes(60000, 31);
    writeFile(root + "/linux/noisy.bin", bytes);
    const std::vector<uint64_t> at = {10000, 25000, 40000};
    DamageAfterHeader fault(at);
    ASSERT_EQ(run({"sz", "-b", "noisy.bin"}, {"R", "Z", "."}, &fault, true), 0) << output;
    EXPECT_TRUE(readFile(root + "/dos/NOISY.BIN") == bytes);
    EXPECT_EQ(fault.afterHeader, 3u);
    // 60000 bytes take 5.5 s at 115200 baud; the six recoveries, a round trip each (not 10 s).
    EXPECT_LT(seconds, 15) << output;
    printf("sz to ZXFER, damage after a good header three times: %.1f s\n", seconds);
    if (!baselineWanted())
        return;
    DamageAfterHeader same(at);
    printf("sz to rz on the same line: %.1f s\n", baseline("noisy.bin", bytes, same));

    std::vector<double> zxfer, lrzsz;
    for (uint32_t seed = 100; seed < 105; ++seed) {
        RandomDamage noise(1.0 / 5000, seed);
        unlink((root + "/dos/NOISY.BIN").c_str());
        EXPECT_EQ(run({"sz", "-b", "noisy.bin"}, {"R", "Z", "."}, &noise, true), 0) << output;
        EXPECT_TRUE(readFile(root + "/dos/NOISY.BIN") == bytes);
        zxfer.push_back(seconds);
        RandomDamage sameNoise(1.0 / 5000, seed);
        lrzsz.push_back(baseline("noisy.bin", bytes, sameNoise));
    }
    printf("1 byte in 5000 damaged, 60000 bytes, min/median/max: sz to ZXFER %s, sz to rz %s\n",
           spread(zxfer).c_str(), spread(lrzsz).c_str());
}

// ---- the sender in step with the receiver -----------------------------------------------------------

// ZXFER sending to rz, the line failing near the file's end: a byte damaged and rz's ZRPOS for it lost,
// or the line dead for 15 s or 40 s. rz asks again once its own wait runs out; ZXFER listens long enough
// after its ZEOF for that, so the file arrives (ZEOF every 10 s kept restarting rz's wait: rz gave up and
// removed its part).
TEST_F(Recovery, ALostRetryNearTheEndLosesNoFile)
{
    const std::string bytes = randomBytes(40000, 41);
    writeFile(root + "/dos/TAIL.BIN", bytes);
    const struct {
        const char* name;
        std::function<std::unique_ptr<LineFault>()> make;
    } cases[] = {
        {"a lost ZRPOS", [] { return std::unique_ptr<LineFault>(new LostRetry(36000)); }},
        {"a line dead for 15 s", [] { return std::unique_ptr<LineFault>(new DeadLine(36000, 15)); }},
        {"a line dead for 40 s", [] { return std::unique_ptr<LineFault>(new DeadLine(36000, 40)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink((root + "/linux/tail.bin").c_str());
        std::unique_ptr<LineFault> fault = c.make();
        ASSERT_EQ(run({"rz", "-b"}, {"S", "Z", "TAIL.BIN"}, fault.get(), false), 0) << output;
        EXPECT_EQ(toolStatus, 0);
        EXPECT_TRUE(readFile(root + "/linux/tail.bin") == bytes);
        if (LostRetry* lost = dynamic_cast<LostRetry*>(fault.get())) {
            EXPECT_TRUE(lost->lost) << "the ZRPOS was lost";
        }
        printf("%s, 40000 bytes: ZXFER to rz %.1f s\n", c.name, seconds);
        if (baselineWanted()) {
            std::unique_ptr<LineFault> same = c.make();
            printf("%s, 40000 bytes: sz to rz %.1f s\n", c.name, baseline("tail.bin", bytes, *same));
        }
    }
}

}  // namespace
