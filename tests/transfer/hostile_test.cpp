// ZXFER against hostile and unlucky peers on the PC model, in virtual time: crash recovery that must not
// join two files, a partial name that must not destroy a file, names DOS takes for devices, sizes no file
// can have, and peers whose exchanges never move a file forward.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crc.h"
#include "pcmodel/machine.h"
#include "platform/host/test_support.h"
#include "tests/transfer/scripted_peer.h"
#include "zmodem.h"

namespace {

using namespace transfer_test;
using namespace transfer::zmodem;

// ---- ZMODEM frames, made here byte by byte (not by the code under test) -------------------------

void putEscaped(std::string& out, uint8_t byte)
{
    uint8_t low = byte & 0x7F;
    if (low == zdle || low == 0x10 || low == 0x11 || low == 0x13) {
        out += static_cast<char>(zdle);
        out += static_cast<char>(byte ^ 0x40);
    } else {
        out += static_cast<char>(byte);
    }
}

std::string hexHeader(uint8_t type, uint32_t position)
{
    static const char digits[] = "0123456789abcdef";
    uint8_t bytes[5] = {type, static_cast<uint8_t>(position), static_cast<uint8_t>(position >> 8),
                        static_cast<uint8_t>(position >> 16), static_cast<uint8_t>(position >> 24)};
    uint16_t crc = transfer::crc16(bytes, 5);
    std::string out = "**\x18" "B";
    for (uint8_t b : bytes)
        out += std::string{digits[b >> 4], digits[b & 15]};
    out += std::string{digits[crc >> 12], digits[(crc >> 8) & 15], digits[(crc >> 4) & 15], digits[crc & 15]};
    return out + "\r\x8a\x11";
}

// A binary header with CRC-32; flags go in ZF0 (the last byte), a position LSB first.
std::string binaryHeader(uint8_t type, uint32_t positionOrFlags)
{
    uint8_t bytes[5] = {type, static_cast<uint8_t>(positionOrFlags), static_cast<uint8_t>(positionOrFlags >> 8),
                        static_cast<uint8_t>(positionOrFlags >> 16), static_cast<uint8_t>(positionOrFlags >> 24)};
    uint32_t crc = ~transfer::crc32(bytes, 5);
    std::string out = "*\x18" "C";
    for (uint8_t b : bytes)
        putEscaped(out, b);
    for (int i = 0; i < 4; ++i)
        putEscaped(out, static_cast<uint8_t>(crc >> (8 * i)));
    return out;
}

std::string subpacket(const std::string& data, uint8_t end)
{
    std::string out;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
    for (uint8_t b : data)
        putEscaped(out, b);
    out += static_cast<char>(zdle);
    out += static_cast<char>(end);
    uint32_t crc = ~crc32Update(transfer::crc32(bytes, static_cast<uint16_t>(data.size())), end);
    for (int i = 0; i < 4; ++i)
        putEscaped(out, static_cast<uint8_t>(crc >> (8 * i)));
    return out;
}

uint32_t crcOf(const std::string& data, size_t length)
{
    return ~transfer::crc32(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint16_t>(length));
}

struct Offered {
    std::string info;  // "name\0size time"
    std::string data;
    bool resume;
};

std::string offer(const Offered& file)
{
    uint8_t conversion = file.resume ? resumeFile : binaryFile;
    return binaryHeader(zfile, static_cast<uint32_t>(conversion) << 24) + subpacket(file.info + '\0', zcrcw);
}

// The data from `from` to the end, then ZEOF.
std::string dataFrom(const std::string& data, uint32_t from)
{
    std::string out = binaryHeader(zdata, from);
    for (size_t at = from; at < data.size() || at == from; at += 1024) {
        bool last = at + 1024 >= data.size();
        out += subpacket(data.substr(at, 1024), last ? zcrce : zcrcg);
        if (last)
            break;
    }
    return out + binaryHeader(zeof, static_cast<uint32_t>(data.size()));
}

std::string info(const std::string& name, size_t size) { return name + '\0' + std::to_string(size) + " 13132027400"; }

// ---- a sender scripted on the receiver's hex headers --------------------------------------------

// The answer to each header ZXFER sends as a receiver (type and position), "" for none.
using Reply = std::function<std::string(uint8_t type, uint32_t position)>;

// Decodes the hex headers in what ZXFER sends, each one to reply, and keeps them for the test to read.
struct HeaderScript {
    Reply reply;
    std::vector<std::pair<uint8_t, uint32_t>> seen;
    std::string hex;  // digits of the header being read
    int state = 0;    // 0: looking, 1: '*' seen, 2: ZDLE seen, 3: reading digits

    void feed(ReactivePeer& peer, uint8_t byte)
    {
        if (state == 3) {
            hex += static_cast<char>(byte);
            if (hex.size() < 14)
                return;
            unsigned value[7];
            for (int i = 0; i < 7; ++i)
                value[i] = static_cast<unsigned>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
            uint32_t position = value[1] | value[2] << 8 | value[3] << 16 | static_cast<uint32_t>(value[4]) << 24;
            seen.push_back({static_cast<uint8_t>(value[0]), position});
            state = 0;
            std::string answer = reply(static_cast<uint8_t>(value[0]), position);
            if (!answer.empty())
                peer.send(answer);
            return;
        }
        if (byte == '*')
            state = 1;
        else if (state == 1 && byte == zdle)
            state = 2;
        else if (state == 2 && byte == 'B') {
            state = 3;
            hex.clear();
        } else
            state = 0;
    }
    // The positions of the headers of one type, in order.
    std::vector<uint32_t> positions(uint8_t type) const
    {
        std::vector<uint32_t> out;
        for (auto& h : seen)
            if (h.first == type)
                out.push_back(h.second);
        return out;
    }
};

// A sender that does everything right, for the files in turn: ZRINIT gets the next offer (ZFIN after
// the last), ZRPOS the data from there, ZCRC the check value of as many bytes, ZFIN "OO". answerCrc
// false: ZCRC goes unanswered, as from a sender that does not know it.
Reply wellBehaved(std::vector<Offered> files, bool answerCrc = true)
{
    auto next = std::make_shared<size_t>(0);
    return [files, next, answerCrc](uint8_t type, uint32_t position) -> std::string {
        switch (type) {
        case zrinit: return *next < files.size() ? offer(files[(*next)++]) : hexHeader(zfin, 0);
        case zrpos: return dataFrom(files[*next - 1].data, position);
        case zcrc: return answerCrc ? binaryHeader(zcrc, crcOf(files[*next - 1].data, position)) : "";
        case zfin: return "OO";
        default: return "";
        }
    };
}

class Hostile : public ScriptedTransfer {
public:
    ~Hostile() override { platform::declareDevice(""); }

    // Runs ZXFER against the script; a program that does not end by `limit` of virtual time is
    // cancelled with Ctrl-Break (status 5), so that a peer that keeps it busy fails the test, not hangs
    // it. The virtual time taken goes into seconds.
    int runAgainst(const std::vector<std::string>& args, pcmodel::Microseconds limit = 600 * 1000000ull)
    {
        peer.onByte = [this](ReactivePeer& p, uint8_t byte) { script.feed(p, byte); };
        pcmodel::Microseconds started = machine.now();
        unsigned thisRun = runs;
        for (int i = 1; i <= 5; ++i)
            machine.at(started + limit + i * 1000000ull, [this, thisRun] {
                if (thisRun == runs)
                    machine.pressCtrlBreak();
            });
        int status = run(args);
        seconds = static_cast<double>(machine.now() - started) / 1e6;
        // What the peer still had on the line goes before the next case.
        ++runs;
        peer.onByte = nullptr;
        machine.advance(2000 * testing_support::ms);
        return status;
    }
    // Sends bytes every intervalMs until the program that runs next has ended.
    void every(uint32_t intervalMs, std::string bytes)
    {
        unsigned run = runs;
        machine.at(machine.now() + intervalMs * 1000ull, [this, intervalMs, bytes, run] {
            if (run != runs)
                return;
            peer.send(bytes);
            every(intervalMs, bytes);
        });
    }

    HeaderScript script;
    double seconds = 0;
    unsigned runs = 0;
};

void writeBytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// ---- crash recovery -------------------------------------------------------------------------------

// data.json and data.jsonl have one DOS name. A partial file of that name is continued only when the
// sender's check value (ZCRC over the partial's length) shows it to be the start of the file offered;
// otherwise the file starts at 0 under a partial name of its own, and the other partial stays as it was.
TEST_F(Hostile, ResumeOnlyOntoThePartialThatIsTheOfferedFilesStart)
{
    const std::string json = pattern('j', 3000), jsonl = pattern('L', 5000);
    const struct {
        const char* name;
        std::string partial;
        bool answerCrc;
        uint32_t from;       // where the data is asked for
        bool partialStays;   // DATA.JS$ afterwards, as it was
    } cases[] = {
        {"another file's part", json, true, 0, true},
        {"this file's part", jsonl.substr(0, 3000), true, 3000, false},
        {"a sender that gives no check value", jsonl.substr(0, 3000), false, 0, true},
        {"a part longer than the file", jsonl + "more", true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system("rm -f ./*");
        writeBytes("DATA.JS$", c.partial);
        script = HeaderScript();
        script.reply = wellBehaved({{info("data.jsonl", jsonl.size()), jsonl, true}}, c.answerCrc);
        machine.console().clearOutput();
        EXPECT_EQ(runAgainst({"R", "Z", "."}), 0) << output;
        EXPECT_TRUE(readFile("DATA.JSO") == jsonl) << "a file of two files' bytes";
        ASSERT_FALSE(script.positions(zrpos).empty());
        EXPECT_EQ(script.positions(zrpos)[0], c.from);
        if (c.partialStays) {
            EXPECT_TRUE(readFile("DATA.JS$") == c.partial);
            EXPECT_EQ(files(), "DATA.JS$\nDATA.JSO\n");
        } else {
            EXPECT_EQ(files(), "DATA.JSO\n");
            EXPECT_NE(output.find("resumed at 3000"), std::string::npos) << output;
        }
    }
}

// ---- partial names ----------------------------------------------------------------------------------

// REPORT.TX$ is somebody's file, not a part of ours: a receive of report.txt, failed or whole, by any
// protocol, leaves it as it was.
TEST_F(Hostile, AFileNamedLikeAPartialSurvives)
{
    const std::string data = pattern('r', 128);
    std::string block0 = std::string("report.txt") + '\0' + "128";
    block0.resize(128, '\0');
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> replies;  // to the program's bytes in turn (XMODEM, YMODEM)
        int status;
        const char* complete;  // the file received, or null
    } cases[] = {
        {"XMODEM cancelled", {"R", "X", "REPORT.TXT"}, {xmodemBlock(1, data), "\x18\x18"}, 5, nullptr},
        {"YMODEM cancelled", {"R", "Y", "."}, {xmodemBlock(0, block0), "", xmodemBlock(1, data), "\x18\x18"}, 5,
         nullptr},
        {"ZMODEM whole", {"R", "Z", "."}, {}, 0, "REPORT.TXT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system("rm -f ./*");
        writeBytes("REPORT.TX$", "somebody's");
        script = HeaderScript();
        script.reply = wellBehaved({{info("report.txt", data.size()), data, false}});
        if (c.replies.empty()) {
            runAgainst(c.args);
        } else {
            peer.onByte = inTurn(c.replies);
            run(c.args);
        }
        EXPECT_EQ(readFile("REPORT.TX$"), "somebody's");
        if (c.complete != nullptr) {
            EXPECT_TRUE(readFile(c.complete) == data);
            EXPECT_EQ(files(), "REPORT.TX$\nREPORT.TXT\n");
        } else {
            EXPECT_EQ(files(), "REPORT.TX$\n");
        }
        machine.console().clearOutput();
    }
}

// ---- names DOS takes for devices --------------------------------------------------------------------

// A driver made EMMXXXX0 a device: emmxxxx0.txt would open it (whatever the extension), write into it
// and lose the file and the rest of the batch. The name is asked about and mapped like CON.
TEST_F(Hostile, ANameDosTakesForADeviceIsMappedLikeCon)
{
    platform::declareDevice("EMMXXXX0");
    const std::string first = pattern('e', 300), second = pattern('n', 200);
    script.reply = wellBehaved({{info("emmxxxx0.txt", first.size()), first, false},
                                {info("next.txt", second.size()), second, false}});
    EXPECT_EQ(runAgainst({"R", "Z", "."}), 0) << output;
    EXPECT_EQ(files(), "NEXT.TXT\n_EMMXXXX.TXT\n");
    EXPECT_TRUE(readFile("_EMMXXXX.TXT") == first);
    EXPECT_TRUE(readFile("NEXT.TXT") == second);

    // The user's own name for an XMODEM file, the same.
    system("rm -f ./*");
    peer.onByte = inTurn({xmodemBlock(1, first.substr(0, 128)), "\x04", "\x04"});
    EXPECT_EQ(run({"R", "X", "emmxxxx0.bin"}), 0) << output;
    EXPECT_EQ(files(), "_EMMXXXX.BIN\n");
}

// ---- sizes no file can have ---------------------------------------------------------------------------

// A YMODEM size of 4294967296 wrapped to an empty file reported transferred. A size no file here can have
// fails that file with its reason (YMODEM, which cannot decline one file, ends the batch; ZMODEM skips
// the file and goes on).
TEST_F(Hostile, ASizeNoFileCanHaveFailsThatFile)
{
    for (const char* size : {"4294967296", "4294967295", "18446744073709551617", "12abc", "-5"}) {
        SCOPED_TRACE(size);
        system("rm -f ./*");
        machine.console().clearOutput();
        std::string block0 = std::string("huge.bin") + '\0' + size + " 13132027400";
        block0.resize(128, '\0');
        peer.received.clear();
        peer.onByte = inTurn({xmodemBlock(0, block0), xmodemBlock(1, pattern('h', 128)), "\x04", "\x04"});
        EXPECT_EQ(run({"R", "Y", "."}), 3) << output;
        EXPECT_NE(output.find("huge.bin: 0 bytes, 0 errors, 0 retries: FAILED, the sender gave a size no file here "
                              "can have"),
                  std::string::npos)
            << output;
        EXPECT_EQ(files(), "");
        EXPECT_NE(peer.received.find(std::string(8, '\x18')), std::string::npos) << "the sender is told";
    }

    system("rm -f ./*");
    machine.console().clearOutput();
    const std::string data = pattern('s', 100);
    script.reply = wellBehaved({{std::string("huge.bin") + '\0' + "4294967296", "", false},
                                {info("small.bin", data.size()), data, false}});
    EXPECT_EQ(runAgainst({"R", "Z", "."}), 3) << output;
    EXPECT_EQ(script.positions(zskip).size(), 1u);
    EXPECT_EQ(files(), "SMALL.BIN\n");
    EXPECT_TRUE(readFile("SMALL.BIN") == data);
    EXPECT_NE(output.find("1 transferred, 1 failed"), std::string::npos) << output;
}

// ---- exchanges that make no progress ------------------------------------------------------------------

// Each peer here would keep ZXFER busy for as long as it went on (each case's limit ends it with
// Ctrl-Break, status 5, if so). Every exchange that brings no file forward counts toward the failure
// limit, and the session ends with its outcome; a path too long for a subpacket buffer is no such
// exchange, but a file like any other.
TEST_F(Hostile, PeersThatMakeNoProgressEndTheSession)
{
    const std::string data = pattern('p', 2000);
    std::string longPath;
    while (longPath.size() < 1500)
        longPath += "a-rather-long-folder-name/";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::function<void(Hostile&)> start;
        int status;
        double atMost;  // seconds of virtual time
    } cases[] = {
        {"an endless stream of ZPADs",
         {"R", "Z", "."},
         [](Hostile& t) {
             t.script.reply = [](uint8_t, uint32_t) { return ""; };
             t.every(5, std::string(64, '*'));
         },
         4, 120},
        {"ZEOF at a wrong position",
         {"R", "Z", "."},
         [&data](Hostile& t) {
             Reply good = wellBehaved({{info("eof.bin", data.size()), data, false}});
             t.script.reply = [good](uint8_t type, uint32_t position) {
                 return type == zrpos ? binaryHeader(zeof, 999) : good(type, position);
             };
         },
         4, 30},
        {"the same ZFILE again and again",
         {"R", "Z", "."},
         [&data](Hostile& t) {
             Offered file = {info("again.bin", data.size()), data, false};
             t.script.reply = [file](uint8_t type, uint32_t) { return type == zfin ? "" : offer(file); };
         },
         4, 60},
        {"ZRINIT every 0.3 s to a receiver",
         {"R", "Z", "."},
         [](Hostile& t) {
             t.script.reply = [](uint8_t, uint32_t) { return ""; };
             t.every(300, hexHeader(zrinit, static_cast<uint32_t>(canCrc32) << 24));
         },
         4, 30},
        {"ZRINIT every 0.3 s to a sender",
         {"S", "Z", "SEND.BIN"},
         [](Hostile& t) {
             writeBytes("SEND.BIN", "x");
             t.script.reply = [](uint8_t, uint32_t) { return ""; };
             t.every(300, hexHeader(zrinit, static_cast<uint32_t>(canCrc32) << 24));
         },
         4, 30},
        {"a path over 1024 bytes",
         {"R", "Z", "."},
         [&](Hostile& t) {
             t.script.reply = wellBehaved({{info(longPath + "long-named.txt", data.size()), data, false}});
         },
         0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system("rm -f ./*");
        machine.console().clearOutput();
        script = HeaderScript();
        c.start(*this);
        EXPECT_EQ(runAgainst(c.args, 300 * 1000000ull), c.status) << output;
        EXPECT_LE(seconds, c.atMost);
        if (c.status == 0) {
            EXPECT_EQ(files(), "LONG-NAM.TXT\n");
            EXPECT_TRUE(readFile("LONG-NAM.TXT") == data);
        }
    }
}

}  // namespace
