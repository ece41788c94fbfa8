// What the transfer module's tests on the PC model share: a port that keeps its bytes in memory, a
// scripted peer on COM1 and the fixture that runs ZXFER against it in a folder of its own, and ZMODEM
// frames and XMODEM blocks made to be sent.
#ifndef TESTS_TRANSFER_SCRIPTED_PEER_H
#define TESTS_TRANSFER_SCRIPTED_PEER_H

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
#include "link.h"
#include "pcmodel/machine.h"
#include "platform.h"
#include "tests/driver/driver_fixture.h"
#include "zmodem.h"

namespace transfer_test {

using namespace transfer;

// A SerialPort whose bytes stay in memory: what is put is what is got back.
class MemoryPort : public SerialPort {
public:
    MemoryPort() : SerialPort(1, 1, 3, 0x00, 0x00, 64, 0, 0, 0) {}
    int16_t getChar(char& out, uint16_t) override
    {
        if (bytes.empty())
            return 0;
        out = bytes.front();
        bytes.pop_front();
        return 1;
    }
    void ungetChar(char c) override { bytes.push_front(c); }
    void putChar(char c) override { bytes.push_back(c); }
    std::deque<char> bytes;
};

// A peer that answers each byte the UART sends through a script of the test's.
class ReactivePeer : public pcmodel::LinePeer {
public:
    std::function<void(ReactivePeer&, uint8_t)> onByte;
    std::string received;
    void send(const std::string& bytes)
    {
        for (char c : bytes)
            line()->send(static_cast<uint8_t>(c), line()->uartFormat());
    }
    void characterSent(uint8_t value, const pcmodel::LineFormat&, pcmodel::Microseconds) override
    {
        received.push_back(static_cast<char>(value));
        if (onByte)
            onByte(*this, value);
    }
};

inline std::string xmodemBlock(uint8_t number, const std::string& data, bool damaged = false)
{
    std::string block = {static_cast<char>(data.size() == 1024 ? Ascii::stx : Ascii::soh), static_cast<char>(number),
                         static_cast<char>(~number)};
    block += data;
    uint16_t crc = crc16(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint16_t>(data.size()));
    block += static_cast<char>(crc >> 8);
    block += static_cast<char>(crc);
    if (damaged)
        block[10] ^= 0x20;
    return block;
}

// A script that answers the program's n-th byte with replies[n] (an empty one: no answer), then
// nothing. It only answers: what the program sent is compared afterwards (an expectation failing in
// here would be printed into the program's console).
inline std::function<void(ReactivePeer&, uint8_t)> inTurn(std::vector<std::string> replies)
{
    auto step = std::make_shared<size_t>(0);
    return [replies, step](ReactivePeer& p, uint8_t) {
        if (*step < replies.size())
            p.send(replies[*step]);
        ++*step;
    };
}

inline std::string pattern(char c, size_t n)
{
    std::string s(n, c);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(c + i % 7);
    return s;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ScriptedTransfer : public ::testing::Test {
protected:
    ScriptedTransfer()
    {
        testing_support::resetDriverState();
        char folder[] = "/tmp/zxfer-unit-XXXXXX";
        root = mkdtemp(folder);
        EXPECT_EQ(chdir(root.c_str()), 0);
        machine.connect(0, peer);
    }
    ~ScriptedTransfer() override { system(("rm -rf " + root).c_str()); }

    int run(const std::vector<std::string>& args)
    {
        pcmodel::ProgramResult result = machine.runProgram(programMain, args);
        output = machine.console().output();
        return result.status;
    }
    // The folder's files, sorted, as "NAME" items.
    std::string files(const std::string& folder = ".")
    {
        std::string list;
        FILE* p = popen(("LC_ALL=C ls " + folder).c_str(), "r");
        char line[256];
        while (p && fgets(line, sizeof line, p))
            list += line;
        if (p)
            pclose(p);
        return list;
    }

    std::string root;
    pcmodel::Machine machine;
    pcmodel::CurrentMachine current{machine};
    ReactivePeer peer;
    std::string output;
};

// ZMODEM frames as a sender puts them on the line, made through an in-memory port.
inline std::string zmodemFrames(const std::function<void(zmodem::Wire&)>& build)
{
    testing_support::resetDriverState();
    std::string bytes;
    {
        pcmodel::Machine machine;
        pcmodel::CurrentMachine current(machine);
        MemoryPort port;
        Link link(port, nullptr);
        zmodem::Wire wire(link);
        build(wire);
        bytes.assign(port.bytes.begin(), port.bytes.end());
    }
    testing_support::resetDriverState();
    return bytes;
}

}  // namespace transfer_test

#endif
