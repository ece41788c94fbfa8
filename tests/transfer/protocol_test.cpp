// The transfer module in virtual time: the safe names a sender's name becomes, DOS times, ZMODEM's frames
// through an in-memory port, and the error paths of XMODEM, YMODEM and ZMODEM against scripted peers on
// the PC model (damaged blocks, a cancel, a peer that stops or goes silent mid-file, a hostile name, a
// damaged subpacket, a declined file, a position asked for again, a ZCRCQ, a part with and without recovery).
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "crc.h"
#include "file_header.h"
#include "files.h"
#include "names.h"
#include "pcmodel/machine.h"
#include "tests/driver/driver_fixture.h"
#include "tests/transfer/scripted_peer.h"
#include "zmodem.h"

namespace {

using namespace transfer;
using namespace transfer_test;

// ---- names and times ----------------------------------------------------------------------------

TEST(SafeDosName, NeverAPathADeviceOrAPartialName)
{
    const struct {
        const char* offered;
        const char* expected;
    } cases[] = {
        {"readme.txt", "README.TXT"},
        {"..\\..\\AUTOEXEC.BAT", "AUTOEXEC.BAT"},
        {"/etc/passwd", "PASSWD"},
        {"C:\\DOS\\COMMAND.COM", "COMMAND.COM"},
        {"a very long name.text", "A_VERY_L.TEX"},
        {"archive.tar.gz", "ARCHIVE_.GZ"},
        {".bashrc", "BASHRC"},
        {"con", "_CON"},
        {"COM1.txt", "_COM1.TXT"},
        {"nul", "_NUL"},
        {"report.tx$", "REPORT.TX_"},
        {"what?*<>|.x", "WHAT____.X"},
        {"", "FILE"},
        {"..", "FILE"},
        {"dir/", "FILE"},
    };
    for (const auto& c : cases) {
        char name[dosNameSize];
        safeDosName(c.offered, name);
        EXPECT_STREQ(name, c.expected) << c.offered;
    }
}

TEST(SafeDosName, PartialAndNumberedVariants)
{
    const struct {
        const char* name;
        const char* partial;
        const char* first;
        const char* tenth;
    } cases[] = {
        {"REPORT.TXT", "REPORT.TX$", "REPORT~1.TXT", "REPOR~10.TXT"},
        {"README", "README.$", "README~1", "READM~10"},
        {"A.C", "A.C$", "A~1.C", "A~10.C"},
        {"ABCDEFGH.ZIP", "ABCDEFGH.ZI$", "ABCDEF~1.ZIP", "ABCDE~10.ZIP"},
    };
    for (const auto& c : cases) {
        char out[dosNameSize];
        partialName(c.name, out);
        EXPECT_STREQ(out, c.partial);
        numberedName(c.name, 1, out);
        EXPECT_STREQ(out, c.first);
        numberedName(c.name, 10, out);
        EXPECT_STREQ(out, c.tenth);
    }
}

TEST(DosTime, RoundTripsAndClampsBefore1980)
{
    const struct {
        uint32_t unixTime;
        uint16_t date, time;
    } cases[] = {
        {315532800u, 0x0021, 0x0000},   // 1980-01-01 00:00:00
        {951782400u, 0x285D, 0x0000},   // 2000-02-29 (a leap day)
        {1500000000u, 0x4AEE, 0x1500},  // 2017-07-14 02:40:00
    };
    for (const auto& c : cases) {
        platform::FileTime t = dosTimeFromUnix(c.unixTime);
        EXPECT_EQ(t.date, c.date) << c.unixTime;
        EXPECT_EQ(t.time, c.time) << c.unixTime;
        EXPECT_EQ(unixFromDosTime(t), c.unixTime);
    }
    EXPECT_EQ(dosTimeFromUnix(0).date, 0x0021) << "before 1980 is 1980";
    EXPECT_EQ(unixFromDosTime(dosTimeFromUnix(1500000001u)), 1500000000u) << "DOS keeps even seconds";
}

// ---- the file header of YMODEM and ZMODEM ------------------------------------------------------

// What follows the name may be missing or malformed, and the name may fill the data: nothing past the
// data's length is read (the bytes after it here would be taken for a size and a time). A size that no
// file here can have (4 GiB or more, or not a number) is said to be so, never wrapped or dropped: it
// would make an empty or a cut file look transferred. A name too long to keep keeps what makes its DOS
// name: the last component, its start and its extension.
TEST(FileHeader, ReadsWhatIsGivenAndNothingPastTheData)
{
    const std::string longPath = std::string(60, 'd') + "/" + std::string(40, 'e') + "/report.txt";
    const std::string longName = std::string(100, 'n') + ".tar.gzip";
    const struct {
        std::string data;
        std::string name;
        uint32_t size, unixTime;
        bool unusable;
    } cases[] = {
        {std::string("report.txt\0" "1234 13132027400 0 0", 31), "report.txt", 1234, 1500000000u, false},
        {std::string("a\0" "56", 4), "a", 56, 0, false},
        {std::string("a\0", 2), "a", unknownSize, 0, false},
        {"fills", "fills", unknownSize, 0, false},
        {"", "", unknownSize, 0, false},
        {std::string(200, 'n') + '\0' + "9", std::string(maxPath - 1, 'n'), 9, 0, false},
        {longPath + '\0' + "9", "report.txt", 9, 0, false},
        {longName + '\0' + "9", std::string(maxPath - 1 - 16, 'n') + ".gzip", 9, 0, false},
        {std::string("a\0" "4294967294 0", 14), "a", 4294967294u, 0, false},
        {std::string("a\0" "4294967296 0", 14), "a", unknownSize, 0, true},
        {std::string("a\0" "4294967295", 12), "a", unknownSize, 0, true},
        {std::string("a\0" "99999999999999999999 7", 24), "a", unknownSize, 7, true},
        {std::string("a\0" "12abc 7", 9), "a", unknownSize, 7, true},
        {std::string("a\0" "x12 7", 7), "a", unknownSize, 7, true},
        {std::string("a\0" "12 9x", 7), "a", 12, 0, false},
    };
    for (const auto& c : cases) {
        std::string bytes = c.data + std::string("\0" "777 777", 8);
        FileHeader header;
        parseFileHeader(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint16_t>(c.data.size()), header);
        EXPECT_EQ(header.name, c.name) << c.data;
        EXPECT_EQ(header.size, c.size) << c.data;
        EXPECT_EQ(header.unixTime, c.unixTime) << c.data;
        EXPECT_EQ(header.sizeUnusable, c.unusable) << c.data;
    }
}

// The name sent is the path's last part in lower case; one too long for the block is cut, never the
// numbers after it.
TEST(FileHeader, EncodesWhatItReadsBack)
{
    const struct {
        std::string path;
        std::string name;
    } cases[] = {
        {"C:\\DOS\\REPORT.TXT", "report.txt"},
        {"Mixed.Case", "mixed.case"},
        {std::string(300, 'A'), std::string(128 - 56, 'a')},
    };
    for (const auto& c : cases) {
        uint8_t block[128];
        uint16_t length = encodeFileHeader(c.path.c_str(), 4294967295u - 1, 1500000000u, block, sizeof block);
        ASSERT_LT(length, sizeof block);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block)), c.name);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(block) + c.name.size() + 1), "4294967294 13132027400 100644 0");
        FileHeader header;
        parseFileHeader(block, sizeof block, header);
        EXPECT_EQ(header.size, 4294967294u);
        EXPECT_EQ(header.unixTime, 1500000000u);
    }
}

// ---- ZMODEM frames through an in-memory port ----------------------------------------------------

// The driver's state is reset before the port below opens: reset after, it would lose the open port's
// storage, which the port's close then could not give back.
struct DriverStateReset {
    DriverStateReset() { testing_support::resetDriverState(); }
};

class Frames : public ::testing::Test {
protected:
    DriverStateReset reset;
    pcmodel::Machine machine;
    pcmodel::CurrentMachine current{machine};
    MemoryPort port;
    Link link{port, nullptr};
    zmodem::Wire wire{link};
};

TEST_F(Frames, HeadersOfEveryFormatComeBackIntact)
{
    for (int format = 0; format < 3; ++format) {
        zmodem::Header sent = zmodem::makeHeader(zmodem::zdata, 0x11180D93u);  // bytes that need escaping
        sent.crc32 = format == 2;
        if (format == 0)
            wire.sendHexHeader(sent);
        else
            wire.sendBinaryHeader(sent);
        zmodem::Header got;
        ASSERT_EQ(wire.readHeader(got, 10), zmodem::Read::ok) << format;
        EXPECT_EQ(got.type, sent.type);
        EXPECT_EQ(zmodem::position(got), 0x11180D93u) << format;
        EXPECT_EQ(got.crc32, sent.crc32);
    }
}

// Every byte value through a subpacket, with each CRC and with every control character escaped: what
// goes on the line never holds a raw ZDLE, DLE, XON or XOFF (a line or a modem would eat them), nor with
// escapeControl any control character, and what comes back is what was sent.
TEST_F(Frames, SubpacketsEscapeWhatALineMightEat)
{
    uint8_t data[256];
    for (int i = 0; i < 256; ++i)
        data[i] = static_cast<uint8_t>(i);
    for (int mode = 0; mode < 4; ++mode) {
        bool crc32 = mode & 1;
        wire.escapeControl = mode & 2;
        wire.sendSubpacket(data, sizeof data, zmodem::zcrcw, crc32);
        std::string onLine(port.bytes.begin(), port.bytes.end());
        for (size_t i = 0; i < onLine.size(); ++i) {
            uint8_t c = static_cast<uint8_t>(onLine[i]);
            bool endOfPacket = i + 1 == onLine.size() && c == 0x11;  // the XON after ZCRCW
            if (c == zmodem::zdle) {
                ++i;
                continue;
            }
            EXPECT_TRUE(endOfPacket || ((c & 0x7F) != 0x10 && (c & 0x7F) != 0x11 && (c & 0x7F) != 0x13))
                << "raw byte " << int(c) << " in mode " << mode;
            if (wire.escapeControl) {
                EXPECT_TRUE(endOfPacket || (c & 0x60) != 0) << "raw control " << int(c) << " in mode " << mode;
            }
        }
        uint8_t back[1024];
        uint16_t length;
        uint8_t end;
        ASSERT_EQ(wire.readSubpacket(back, sizeof back, length, end, crc32), zmodem::Read::ok) << mode;
        EXPECT_EQ(end, zmodem::zcrcw);
        ASSERT_EQ(length, 256);
        EXPECT_EQ(memcmp(back, data, 256), 0) << mode;
        port.bytes.clear();
    }
}

TEST_F(Frames, DamageAndCancelAreSeen)
{
    const uint8_t data[] = "a subpacket";
    for (bool crc32 : {false, true}) {
        wire.sendSubpacket(data, sizeof data, zmodem::zcrcg, crc32);
        port.bytes[3] ^= 0x01;
        uint8_t back[64];
        uint16_t length;
        uint8_t end;
        EXPECT_EQ(wire.readSubpacket(back, sizeof back, length, end, crc32), zmodem::Read::damaged) << crc32;
        port.bytes.clear();
    }
    zmodem::Header h = zmodem::makeHeader(zmodem::zrpos, 1234);
    wire.sendBinaryHeader(h);
    port.bytes[5] ^= 0x40;
    EXPECT_EQ(wire.readHeader(h, 10), zmodem::Read::damaged);
    port.bytes.assign(5, static_cast<char>(Ascii::can));
    EXPECT_EQ(wire.readHeader(h, 10), zmodem::Read::cancelled);
    port.bytes.assign({'x', static_cast<char>(Ascii::can), static_cast<char>(Ascii::can),
                       static_cast<char>(Ascii::can), static_cast<char>(Ascii::can), static_cast<char>(Ascii::can)});
    uint8_t back[64];
    uint16_t length;
    uint8_t end;
    EXPECT_EQ(wire.readSubpacket(back, sizeof back, length, end, false), zmodem::Read::cancelled);
}

// ---- the programs' error paths against scripted peers -------------------------------------------

// A damaged block is asked for again, a repeated one (its ACK lost) is written once, and the first EOT
// is checked by a second.
TEST_F(ScriptedTransfer, XmodemRecoversDamagedAndRepeatedBlocks)
{
    std::string one = pattern('a', 128), two = pattern('A', 128);
    peer.onByte = inTurn({xmodemBlock(1, one, true), xmodemBlock(1, one), xmodemBlock(1, one), xmodemBlock(2, two),
                          "\x04", "\x04"});
    EXPECT_EQ(run({"R", "X", "OUT.BIN"}), 0) << output;
    EXPECT_EQ(peer.received, "CC\x06\x06\x06\x15\x06") << "a damaged first block is asked for again with C";
    EXPECT_EQ(readFile("OUT.BIN"), one + two);
    EXPECT_NE(output.find("1 errors"), std::string::npos) << output;
    EXPECT_EQ(files(), "OUT.BIN\n");
}

// The sender reads each block while the line carries the one before: a NAK (or a 'C' taken as one)
// brings back the block it answers, byte for byte, never the one read ahead; a file's tail goes in short
// blocks.
TEST_F(ScriptedTransfer, XmodemSenderRepeatsTheBlockThatWasRefused)
{
    const std::string data = pattern('k', 2200);
    std::ofstream("SEND.BIN", std::ios::binary) << data;
    std::vector<std::string> blocks;  // as they came, EOT as "\x04"
    std::string partial;
    peer.onByte = [&](ReactivePeer& p, uint8_t byte) {
        partial.push_back(static_cast<char>(byte));
        size_t whole = partial[0] == Ascii::stx ? 1029 : partial[0] == Ascii::soh ? 133 : 1;
        if (partial.size() < whole)
            return;
        blocks.push_back(partial);
        partial.clear();
        size_t copies = 0;
        for (const std::string& b : blocks)
            copies += b[0] == blocks.back()[0] && b.substr(1, 1) == blocks.back().substr(1, 1);
        // Block 2 refused with a NAK, block 3 with a 'C', the first EOT with a NAK.
        uint8_t number = static_cast<uint8_t>(blocks.back().size() > 1 ? blocks.back()[1] : 0);
        bool refuse = copies == 1 && (number == 2 || number == 3 || blocks.back() == "\x04");
        p.send(!refuse ? "\x06" : number == 3 ? "C" : "\x15");
    };
    machine.at(machine.now() + 500 * testing_support::ms, [&] { peer.send("C"); });
    EXPECT_EQ(run({"S", "XK", "SEND.BIN"}), 0) << output;
    std::string padded = data + std::string(2 * 1024 + 2 * 128 - data.size(), '\x1A');
    std::vector<std::string> expected = {
        xmodemBlock(1, padded.substr(0, 1024)),    xmodemBlock(2, padded.substr(1024, 1024)),
        xmodemBlock(2, padded.substr(1024, 1024)), xmodemBlock(3, padded.substr(2048, 128)),
        xmodemBlock(3, padded.substr(2048, 128)),  xmodemBlock(4, padded.substr(2176, 128)),
        "\x04",                                    "\x04"};
    ASSERT_EQ(blocks.size(), expected.size()) << output;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(blocks[i] == expected[i]) << "block " << i << " as sent";
    EXPECT_NE(output.find("2200 bytes in "), std::string::npos) << output;
    EXPECT_NE(output.find("2 errors, 2 retries"), std::string::npos) << output;
}

// At 115200 a receiver's FIFO interrupts at 8 bytes; a sender, brought only short answers, at every
// byte, so that an ACK is not held for the FIFO's timeout of four character times.
TEST_F(ScriptedTransfer, TheFifoTriggerFollowsTheDirection)
{
    std::ofstream("SEND.BIN") << "x";
    const struct {
        std::vector<std::string> args;
        uint8_t trigger, other;  // FCR as the open sets it: enabled, both FIFOs cleared, the trigger
    } cases[] = {{{"S", "X", "SEND.BIN"}, 0x07, 0x87}, {{"R", "X", "OUT.BIN"}, 0x87, 0x07}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        size_t from = machine.portLog().size();
        run(c.args);  // no peer answers: the program gives up
        bool set = false, otherSet = false;
        const std::vector<pcmodel::PortAccess>& log = machine.portLog();
        for (size_t i = from; i < log.size(); ++i) {
            if (log[i].port != 0x3FA || !log[i].isWrite)
                continue;
            set = set || log[i].value == c.trigger;
            otherSet = otherSet || log[i].value == c.other;
        }
        EXPECT_TRUE(set);
        EXPECT_FALSE(otherSet);
    }
}

// A peer that cancels, or stops, mid-file: a clear end, the status that says which, and no file that
// looks complete (XMODEM and YMODEM remove the partial file).
TEST_F(ScriptedTransfer, XmodemPeerThatCancelsOrStopsLeavesNoFile)
{
    const struct {
        const char* after;
        int status;
        const char* message;
    } cases[] = {{"\x18\x18", 5, "cancelled by the other end"}, {"", 4, "the other end stopped answering"}};
    for (const auto& c : cases) {
        int step = 0;
        peer.received.clear();
        peer.onByte = [&](ReactivePeer& p, uint8_t) {
            if (step++ == 0)
                p.send(xmodemBlock(1, pattern('a', 128)));
            else if (step == 2)
                p.send(c.after);
        };
        pcmodel::Microseconds started = machine.now();
        EXPECT_EQ(run({"R", "X", "OUT.BIN"}), c.status) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        EXPECT_EQ(files(), "");
        if (c.status == 4) {
            // Ten requests 10 s apart, then the cancel sequence.
            EXPECT_GE(machine.now() - started, 100u * testing_support::ms * 1000);
            EXPECT_NE(peer.received.find(std::string(8, '\x18')), std::string::npos);
        }
        machine.console().clearOutput();
    }
}

// A name that climbs out of the folder lands inside it, and an existing file keeps its contents: the
// new one is written under a numbered variant. The last block is cut to the size block 0 gave, and the
// file gets the time block 0 gave.
TEST_F(ScriptedTransfer, YmodemHostileNameStaysInTheFolder)
{
    mkdir("IN", 0755);
    std::ofstream("IN/AUTOEXEC.BAT") << "original";
    std::string header = std::string("..\\..\\AUTOEXEC.BAT") + '\0' + "100 13132027400 0";
    header.resize(128, '\0');
    std::string data = pattern('0', 128);
    peer.onByte = inTurn({xmodemBlock(0, header), "", xmodemBlock(1, data), "\x04", "\x04", "",
                          xmodemBlock(0, std::string(128, '\0'))});
    EXPECT_EQ(run({"R", "Y", "IN"}), 0) << output;
    EXPECT_EQ(peer.received, "C\x06" "C\x06\x15\x06" "C\x06");
    EXPECT_EQ(files(), "IN\n") << "nothing outside the folder";
    EXPECT_EQ(files("IN"), "AUTOEXEC.BAT\nAUTOEX~1.BAT\n");
    EXPECT_EQ(readFile("IN/AUTOEXEC.BAT"), "original");
    EXPECT_EQ(readFile("IN/AUTOEX~1.BAT"), data.substr(0, 100));
    struct stat info;
    ASSERT_EQ(stat("IN/AUTOEX~1.BAT", &info), 0);
    EXPECT_EQ(info.st_mtime, 1500000000);
    EXPECT_NE(output.find("new name"), std::string::npos) << output;
}

// A transfer that runs across midnight, when the BIOS sets its tick count back to 0, neither fails nor
// reports a wrong time or rate: 5120 bytes at 9600 baud take about 5.5 s, begun 3 s before midnight.
TEST_F(ScriptedTransfer, ATransferAcrossMidnightReportsItsTrueTimeAndRate)
{
    const std::string data = pattern('m', 5120);
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::function<void()> start;  // sets the peer going
    } cases[] = {
        {"XMODEM",
         {"R", "X", "/B:9600", "OUT.BIN"},
         [&] {
             // Each byte the receiver sends (C, then ACKs) gets the next block, then the EOT it asks for twice.
             unsigned sent = 0;
             peer.onByte = [&, sent](ReactivePeer& p, uint8_t) mutable {
                 if (sent < 40)
                     p.send(xmodemBlock(static_cast<uint8_t>(sent + 1), data.substr(sent * 128, 128)));
                 else if (sent < 42)
                     p.send("\x04");
                 ++sent;
             };
         }},
        {"RAW", {"R", "RAW", "/B:9600", "OUT.BIN"}, [&] {
             peer.onByte = nullptr;
             machine.at(machine.now() + 500 * testing_support::ms, [&] { peer.send(data); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        unlink("OUT.BIN");
        machine.console().clearOutput();
        machine.setTicksSinceMidnight(pcmodel::Timer::ticksPerDay - 55);  // 3.0 s to midnight
        c.start();
        EXPECT_EQ(run(c.args), 0) << output;
        EXPECT_TRUE(readFile("OUT.BIN") == data);
        size_t at = output.find("OUT.BIN: 5120 bytes in ");
        ASSERT_NE(at, std::string::npos) << output;
        unsigned seconds = 0, tenths = 0, rate = 0;
        ASSERT_EQ(sscanf(output.c_str() + at, "OUT.BIN: 5120 bytes in %u.%u s, %u bytes/s", &seconds, &tenths, &rate),
                  3)
            << output;
        // At 9600 baud a byte takes 1.04 ms: the data alone 5.3 s (960 bytes/s, a little over as the rate
        // counts from the first byte to the last), XMODEM's block frames 5.5 s.
        EXPECT_GE(seconds * 10 + tenths, 53u) << output;
        EXPECT_LE(seconds * 10 + tenths, 58u) << output;
        EXPECT_GE(rate, 880u) << output;
        EXPECT_LE(rate, 965u) << output;
    }
}

// A ZMODEM sender that goes silent in the middle of a frame: the receiver asks again ten times, 10 s
// apart, then ends with a clear message and status 4, and the part received stays under its partial
// name (never one that looks complete), as a later resume needs it.
TEST_F(ScriptedTransfer, ZmodemSenderThatGoesSilentLeavesOnlyThePartialFile)
{
    std::string data = pattern('a', 2048);
    std::string offer = zmodemFrames([](zmodem::Wire& w) {
        w.sendBinaryHeader(zmodem::makeHeader(zmodem::zfile, static_cast<uint32_t>(zmodem::binaryFile) << 24));
        const char info[] = "silent.bin\0" "100000 13132027400";
        w.sendSubpacket(reinterpret_cast<const uint8_t*>(info), sizeof info, zmodem::zcrcw, false);
    });
    std::string firstPart = zmodemFrames([&data](zmodem::Wire& w) {
        w.sendBinaryHeader(zmodem::makeHeader(zmodem::zdata, 0));
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
        w.sendSubpacket(bytes, 1024, zmodem::zcrcg, false);
        w.sendSubpacket(bytes + 1024, 1024, zmodem::zcrcg, false);
    });
    // Each hex header the receiver sends (ZRINIT, then ZRPOS) ends with XON.
    int headers = 0;
    peer.onByte = [&](ReactivePeer& p, uint8_t byte) {
        if (byte != Ascii::xon)
            return;
        if (headers == 0)
            p.send(offer);
        else if (headers == 1)
            p.send(firstPart);
        ++headers;
    };
    pcmodel::Microseconds started = machine.now();
    EXPECT_EQ(run({"R", "Z", "."}), 4) << output;
    pcmodel::Microseconds took = machine.now() - started;
    EXPECT_NE(output.find("the other end stopped answering"), std::string::npos) << output;
    EXPECT_NE(output.find("kept as .\\SILENT.BI$"), std::string::npos) << output;
    EXPECT_EQ(files(), "SILENT.BI$\n");
    EXPECT_TRUE(readFile("SILENT.BI$") == data);
    EXPECT_GE(took, 100u * testing_support::ms * 1000) << "ten requests 10 s apart";
    EXPECT_LE(took, 130u * testing_support::ms * 1000);
    EXPECT_GE(headers, 11) << "the ZRINIT and ten position requests";
    EXPECT_NE(peer.received.find(std::string(8, '\x18')), std::string::npos) << "the cancel sequence";
}

// The frame trace (/T:file) has a line for each block and signal each way, with what the check value
// said.
TEST_F(ScriptedTransfer, XmodemTraceHasALineForEachFrame)
{
    std::string one = pattern('a', 128), two = pattern('A', 128);
    peer.onByte = inTurn({xmodemBlock(1, one, true), xmodemBlock(1, one), xmodemBlock(2, two), "\x04", "\x04"});
    EXPECT_EQ(run({"R", "X", "OUT.BIN", "/T:TRACE.TXT"}), 0) << output;
    EXPECT_EQ(readFile("TRACE.TXT"), "> C\n"
                                     "< block 1 128 crc16 bad\n"
                                     "> C\n"
                                     "< block 1 128 crc16 ok\n"
                                     "> ACK\n"
                                     "< block 2 128 crc16 ok\n"
                                     "> ACK\n"
                                     "< EOT\n"
                                     "> NAK\n"
                                     "< EOT\n"
                                     "> ACK\n");
    EXPECT_EQ(readFile("OUT.BIN"), one + two);
    EXPECT_EQ(files(), "OUT.BIN\nTRACE.TXT\n");
}

// A file that cannot get its name at the end (another program made one of that name meanwhile): status
// 3 with the reason, the other file untouched, and the part received removed, not left behind.
TEST_F(ScriptedTransfer, XmodemFileThatCannotBeNamedLeavesNoPart)
{
    int step = 0;
    peer.onByte = [&](ReactivePeer& p, uint8_t) {
        if (step == 0) {
            p.send(xmodemBlock(1, pattern('a', 128)));
            std::ofstream("OUT.BIN") << "other";
        } else if (step < 3) {
            p.send("\x04");
        }
        ++step;
    };
    EXPECT_EQ(run({"R", "X", "OUT.BIN"}), 3) << output;
    EXPECT_NE(output.find("OUT.BIN: 128 bytes"), std::string::npos) << output;
    EXPECT_NE(output.find("FAILED"), std::string::npos) << output;
    EXPECT_EQ(files(), "OUT.BIN\n");
    EXPECT_EQ(readFile("OUT.BIN"), "other");
}

// A file that takes less than a second gets no rate: the clock's steps would make one up ("56000
// bytes/s" for 56 bytes).
TEST_F(ScriptedTransfer, AFileUnderASecondHasNoRate)
{
    peer.onByte = inTurn({xmodemBlock(1, pattern('a', 128)), "\x04", "\x04"});
    EXPECT_EQ(run({"R", "X", "OUT.BIN"}), 0) << output;
    EXPECT_NE(output.find("OUT.BIN: 128 bytes in 0."), std::string::npos) << output;
    EXPECT_EQ(output.find("bytes/s"), std::string::npos) << output;
}

// A whole ZMODEM file through a scripted sender, one subpacket damaged: the trace shows each header and
// subpacket with its position or flags and its check, and the receiver's ZRPOS that recovers it. That
// ZRPOS goes at once: the damage follows a data header that matched, so it is no stale data from before
// an earlier ZRPOS, and this sender (like one that ends its first subpacket with ZCRCW) waits for it.
TEST_F(ScriptedTransfer, ZmodemTraceHasALineForEachFrame)
{
    std::string data = pattern('a', 1500);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
    std::string offer = zmodemFrames([](zmodem::Wire& w) {
        zmodem::Header h = zmodem::makeHeader(zmodem::zfile, static_cast<uint32_t>(zmodem::binaryFile) << 24);
        h.crc32 = true;
        w.sendBinaryHeader(h);
        const char info[] = "traced.bin\0" "1500 13132027400";
        w.sendSubpacket(reinterpret_cast<const uint8_t*>(info), sizeof info, zmodem::zcrcw, true);
    });
    std::string damaged = zmodemFrames([bytes](zmodem::Wire& w) {
        zmodem::Header h = zmodem::makeHeader(zmodem::zdata, 0);
        h.crc32 = true;
        w.sendBinaryHeader(h);
        w.sendSubpacket(bytes, 1024, zmodem::zcrcg, true);
    });
    damaged[40] ^= 0x01;
    std::string rest = zmodemFrames([bytes](zmodem::Wire& w) {
        zmodem::Header h = zmodem::makeHeader(zmodem::zdata, 0);
        h.crc32 = true;
        w.sendBinaryHeader(h);
        w.sendSubpacket(bytes, 1024, zmodem::zcrcg, true);
        w.sendSubpacket(bytes + 1024, 476, zmodem::zcrce, true);
        h = zmodem::makeHeader(zmodem::zeof, 1500);
        h.crc32 = true;
        w.sendBinaryHeader(h);
    });
    std::string fin = zmodemFrames([](zmodem::Wire& w) { w.sendHexHeader(zmodem::makeHeader(zmodem::zfin, 0)); });
    // Each header the receiver sends but ZFIN and ZACK ends with XON: ZRINIT, ZRPOS, ZRPOS, ZRINIT.
    int headers = 0;
    peer.onByte = [&](ReactivePeer& p, uint8_t byte) {
        if (byte == Ascii::xon) {
            const std::string* next[] = {&offer, &damaged, &rest, &fin};
            if (headers < 4)
                p.send(*next[headers]);
            ++headers;
        } else if (byte == '\x0a' && headers == 4) {
            p.send("OO");  // after the receiver's ZFIN
            ++headers;
        }
    };
    pcmodel::Microseconds started = machine.now();
    EXPECT_EQ(run({"R", "Z", ".", "/t:TRACE.TXT"}), 0) << output;
    EXPECT_LT(machine.now() - started, 3000 * testing_support::ms) << "the damaged subpacket is asked for at once";
    EXPECT_EQ(readFile("TRACED.BIN"), data);
    EXPECT_EQ(readFile("TRACE.TXT"), "> ZRINIT hex flags 23 00 00 00\n"
                                     "< ZFILE bin32 flags 01 00 00 00 crc ok\n"
                                     "< data 28 ZCRCW crc32 ok\n"
                                     "> ZRPOS hex pos 0\n"
                                     "< ZDATA bin32 pos 0 crc ok\n"
                                     "< data 1024 ZCRCG crc32 bad\n"
                                     "> ZRPOS hex pos 0\n"
                                     "< ZDATA bin32 pos 0 crc ok\n"
                                     "< data 1024 ZCRCG crc32 ok\n"
                                     "< data 476 ZCRCE crc32 ok\n"
                                     "< ZEOF bin32 pos 1500 crc ok\n"
                                     "> ZRINIT hex flags 23 00 00 00\n"
                                     "< ZFIN hex pos 0 crc ok\n"
                                     "> ZFIN hex pos 0\n");
}

}  // namespace

namespace {

// ---- ZMODEM statuses and recoveries against scripted peers ---------------------------------------

// A script of steps in turn: once what the program sent (from where the step before matched) holds
// `after`, the peer sends `reply`. A step whose `after` never comes leaves the rest unsent.
struct Step {
    std::string after;
    std::string reply;
};

std::function<void(ReactivePeer&, uint8_t)> onSeeing(std::vector<Step> steps)
{
    auto next = std::make_shared<size_t>(0);
    auto from = std::make_shared<size_t>(0);
    return [steps, next, from](ReactivePeer& p, uint8_t) {
        while (*next < steps.size()) {
            size_t at = p.received.find(steps[*next].after, *from);
            if (at == std::string::npos)
                return;
            *from = at + steps[*next].after.size();
            p.send(steps[*next].reply);
            ++*next;
        }
    };
}

std::string hexHeader(uint8_t type, uint32_t value)
{
    return zmodemFrames([=](zmodem::Wire& w) { w.sendHexHeader(zmodem::makeHeader(type, value)); });
}
// The start of a hex header of `type`, whatever it carries.
std::string hexHeaderOf(uint8_t type) { return hexHeader(type, 0).substr(0, 6); }
// A binary header with CRC-16, as a sender that was not offered CRC-32 sends it.
std::string binaryHeader(uint8_t type, uint32_t value)
{
    return zmodemFrames([=](zmodem::Wire& w) { w.sendBinaryHeader(zmodem::makeHeader(type, value)); });
}

// A ZFILE offer of `name` and `size` with conversion option zf0; a data frame: subpackets of `data`
// from `from`, of the lengths given, each ending as given.
std::string zmodemOffer(const std::string& name, size_t size, uint8_t zf0)
{
    return zmodemFrames([=](zmodem::Wire& w) {
        w.sendBinaryHeader(zmodem::makeHeader(zmodem::zfile, static_cast<uint32_t>(zf0) << 24));
        std::string info = name + '\0' + std::to_string(size) + " 13132027400";
        info += '\0';
        w.sendSubpacket(reinterpret_cast<const uint8_t*>(info.data()), static_cast<uint16_t>(info.size()),
                        zmodem::zcrcw, false);
    });
}
std::string zmodemData(const std::string& data, uint32_t from, std::vector<std::pair<uint16_t, uint8_t>> packets)
{
    return zmodemFrames([&](zmodem::Wire& w) {
        w.sendBinaryHeader(zmodem::makeHeader(zmodem::zdata, from));
        uint32_t at = from;
        for (const auto& packet : packets) {
            w.sendSubpacket(reinterpret_cast<const uint8_t*>(data.data()) + at, packet.first, packet.second, false);
            at += packet.first;
        }
    });
}

const uint32_t plainReceiver = static_cast<uint32_t>(zmodem::canFullDuplex | zmodem::canOverlapIo) << 24;

// What the data frames a sender put on the line (with CRC-16 headers) hold: each frame's position, and
// whether every intact subpacket carried the file's bytes at the position it came for. Each frame is
// read from its own header on, as a receiver hunting for headers after its ZRPOS finds it: a frame the
// sender broke off to go back ends in the next one's header.
struct Decoded {
    std::vector<uint32_t> dataFrames;
    bool allInPlace = true;
    uint32_t end = 0;  // where the last subpacket ended
};

Decoded decodeSent(const std::string& sent, const std::string& file)
{
    Decoded d;
    const std::string frameStart = binaryHeader(zmodem::zdata, 0).substr(0, 4);
    testing_support::resetDriverState();
    {
        pcmodel::Machine machine;
        pcmodel::CurrentMachine current(machine);
        MemoryPort port;
        Link link(port, nullptr);
        zmodem::Wire wire(link);
        for (size_t from = sent.find(frameStart); from != std::string::npos; from = sent.find(frameStart, from + 1)) {
            port.bytes.assign(sent.begin() + static_cast<std::ptrdiff_t>(from), sent.end());
            zmodem::Header h;
            if (wire.readHeader(h, 10) != zmodem::Read::ok || h.type != zmodem::zdata)
                continue;
            uint32_t at = zmodem::position(h);
            d.dataFrames.push_back(at);
            for (;;) {
                uint8_t data[1024];
                uint16_t length;
                uint8_t end;
                if (wire.readSubpacket(data, sizeof data, length, end, h.crc32) != zmodem::Read::ok)
                    break;
                if (at + length > file.size() || memcmp(data, file.data() + at, length) != 0)
                    d.allInPlace = false;
                at += length;
                d.end = at;
                if (end == zmodem::zcrce || end == zmodem::zcrcw)
                    break;
            }
        }
    }
    testing_support::resetDriverState();
    return d;
}

// Sending: a receiver that declines the file ends it as skipped (status 3), the session going on to its
// end; a receiver that asks, mid-stream, for an earlier position gets the file again from exactly there.
TEST_F(ScriptedTransfer, ZmodemSenderFollowsTheReceiver)
{
    const std::string data = pattern('s', 6000);
    std::ofstream("SEND.BIN", std::ios::binary) << data;
    const std::string fin = hexHeaderOf(zmodem::zfin);
    const struct {
        const char* name;
        std::vector<Step> steps;
        int status;
        const char* line;
        std::vector<uint32_t> dataFrames;
    } cases[] = {
        {"declined",
         {{hexHeaderOf(zmodem::zrqinit), hexHeader(zmodem::zrinit, plainReceiver)},
          {binaryHeader(zmodem::zfile, 0).substr(0, 4), hexHeader(zmodem::zskip, 0)},
          {fin, hexHeader(zmodem::zfin, 0)}},
         3,
         "SEND.BIN: 0 bytes, 0 errors, 0 retries: FAILED, skipped by the other end",
         {}},
        {"asked back",
         {{hexHeaderOf(zmodem::zrqinit), hexHeader(zmodem::zrinit, plainReceiver)},
          {binaryHeader(zmodem::zfile, 0).substr(0, 4), hexHeader(zmodem::zrpos, 0)},
          {std::string("\x18i", 2), ""},
          {std::string("\x18i", 2), ""},
          {std::string("\x18i", 2), hexHeader(zmodem::zrpos, 1000)},
          {binaryHeader(zmodem::zdata, 1000), ""},
          {binaryHeader(zmodem::zeof, 6000), hexHeader(zmodem::zrinit, plainReceiver)},
          {fin, hexHeader(zmodem::zfin, 0)}},
         0,
         "SEND.BIN: 6000 bytes in ",
         {0, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer.received.clear();
        machine.console().clearOutput();
        peer.onByte = onSeeing(c.steps);
        EXPECT_EQ(run({"S", "Z", "SEND.BIN"}), c.status) << output;
        EXPECT_NE(output.find(c.line), std::string::npos) << output;
        EXPECT_NE(peer.received.find(fin), std::string::npos) << "the session ends with ZFIN";
        Decoded d = decodeSent(peer.received, data);
        EXPECT_EQ(d.dataFrames, c.dataFrames);
        EXPECT_TRUE(d.allInPlace) << "every subpacket holds the file's bytes at its position";
        if (c.status == 0) {
            EXPECT_EQ(d.end, 6000u);
        }
    }
}

// Receiving: a ZCRCQ subpacket is answered with ZACK at the position after it, the frame going on; an
// offer without crash recovery starts from 0 although a part of that name is there, and leaves that part
// alone (a part continued would be the old bytes with the new file's tail); an offer with it continues the
// part once the sender's check value over the part's length matches.
TEST_F(ScriptedTransfer, ZmodemReceiverAnswersWhatTheSenderAsks)
{
    const std::string data = pattern('r', 1500);
    const struct {
        const char* name;
        std::string part;  // left in SILENT.BI$ beforehand
        uint8_t zf0;
        uint32_t from;  // the position the receiver asks for
        std::vector<std::pair<uint16_t, uint8_t>> packets;
        std::string answer;  // what the program sends after the first subpacket
    } cases[] = {
        {"ZCRCQ", "", zmodem::binaryFile, 0, {{1024, zmodem::zcrcq}, {476, zmodem::zcrce}},
         hexHeader(zmodem::zack, 1024)},
        {"part, no recovery", std::string(300, 'x'), zmodem::binaryFile, 0,
         {{1024, zmodem::zcrcg}, {476, zmodem::zcrce}}, ""},
        {"part, recovery", data.substr(0, 300), zmodem::resumeFile, 300, {{724, zmodem::zcrcq}, {476, zmodem::zcrce}},
         hexHeader(zmodem::zack, 1024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        system("rm -f ./*");
        if (!c.part.empty())
            std::ofstream("SILENT.BI$", std::ios::binary) << c.part;
        peer.received.clear();
        machine.console().clearOutput();
        std::vector<Step> steps = {{hexHeaderOf(zmodem::zrinit), zmodemOffer("silent.bin", 1500, c.zf0)}};
        if (c.from > 0) {
            uint32_t crc = ~transfer::crc32(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint16_t>(c.from));
            steps.push_back({hexHeader(zmodem::zcrc, c.from), hexHeader(zmodem::zcrc, crc)});
        }
        steps.push_back({hexHeader(zmodem::zrpos, c.from),
                         zmodemData(data, c.from, c.packets) + binaryHeader(zmodem::zeof, 1500)});
        steps.push_back({hexHeaderOf(zmodem::zrinit), hexHeader(zmodem::zfin, 0)});
        steps.push_back({hexHeaderOf(zmodem::zfin), "OO"});
        peer.onByte = onSeeing(steps);
        EXPECT_EQ(run({"R", "Z", "."}), 0) << output;
        bool partLeft = !c.part.empty() && c.from == 0;
        EXPECT_EQ(files(), partLeft ? "SILENT.BI$\nSILENT.BIN\n" : "SILENT.BIN\n");
        EXPECT_TRUE(readFile("SILENT.BIN") == data);
        if (partLeft) {
            EXPECT_TRUE(readFile("SILENT.BI$") == c.part) << "a part not continued is not touched";
        }
        size_t asked = peer.received.find(hexHeader(zmodem::zrpos, c.from));
        EXPECT_EQ(peer.received.find(hexHeaderOf(zmodem::zrpos), asked + 1), std::string::npos)
            << "one position asked for, at " << c.from;
        if (!c.answer.empty()) {
            EXPECT_NE(peer.received.find(c.answer), std::string::npos) << "ZACK at the position after the ZCRCQ";
        } else {
            EXPECT_EQ(peer.received.find(hexHeaderOf(zmodem::zack)), std::string::npos);
        }
        if (c.from > 0) {
            EXPECT_NE(output.find("resumed at 300"), std::string::npos) << output;
        }
    }
}

}  // namespace

namespace {

// Raw receiving has no check of its own: bytes the receive ring dropped while the program was held up
// (a slow disk write here) end it as failed, with the reason, and leave no file that looks whole.
TEST_F(ScriptedTransfer, RawBytesDroppedByAFullRingFailTheFile)
{
    const std::string data = pattern('d', 24000);
    machine.at(machine.now() + 500 * testing_support::ms, [&] { peer.send(data); });
    // The program held up for 3 s at its first step after 600 ms outside an interrupt, with interrupts
    // enabled, as a disk write holds it: the interrupt service goes on filling the ring meanwhile.
    std::function<void()> holdUp = [&] {
        if (machine.interruptsEnabled() && machine.interruptDepth() == 0)
            machine.waitMilliseconds(3000);
        else
            machine.atStep(machine.steps() + 1, holdUp);
    };
    machine.at(machine.now() + 600 * testing_support::ms, [&] { machine.atStep(machine.steps() + 1, holdUp); });
    EXPECT_EQ(run({"R", "RAW", "/B:115200", "OUT.BIN"}), 4) << output;
    EXPECT_NE(output.find("FAILED, bytes were lost, they came faster than they could be taken"), std::string::npos)
        << output;
    EXPECT_EQ(files(), "") << output;
}

}  // namespace

namespace {

// A file offered as text (its lines ending in LF) is written with CR LF line ends; a line already ending
// in CR LF keeps it, when the two fall in different subpackets too.
TEST_F(ScriptedTransfer, ZmodemTextFileGetsDosLineEnds)
{
    const std::string sent = "one\ntwo\r\nthree\r\n\nfour\n";
    const uint16_t first = 15;  // ends after "three\r"
    peer.onByte = onSeeing({{hexHeaderOf(zmodem::zrinit), zmodemOffer("notes.txt", sent.size(), zmodem::textFile)},
                            {hexHeader(zmodem::zrpos, 0),
                             zmodemData(sent, 0, {{first, zmodem::zcrcg},
                                                  {static_cast<uint16_t>(sent.size() - first), zmodem::zcrce}}) +
                                 binaryHeader(zmodem::zeof, static_cast<uint32_t>(sent.size()))},
                            {hexHeaderOf(zmodem::zrinit), hexHeader(zmodem::zfin, 0)},
                            {hexHeaderOf(zmodem::zfin), "OO"}});
    EXPECT_EQ(run({"R", "Z", "."}), 0) << output;
    EXPECT_EQ(files(), "NOTES.TXT\n");
    EXPECT_EQ(readFile("NOTES.TXT"), "one\r\ntwo\r\nthree\r\n\r\nfour\r\n");
}

}  // namespace
