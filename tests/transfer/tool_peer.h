// A Linux transfer program (sz, rz, sb, rb, sx, rx) on the far end of a modelled COM port: it runs on a
// socket, what it writes goes on the wire back to back at the UART's rate, and what the UART sends
// is written to it. Optionally a noisy line: each byte, either way, is corrupted or dropped with a given
// probability. Run the machine in real time: the program's timeouts are on the wall clock.
#ifndef TESTS_TRANSFER_TOOL_PEER_H
#define TESTS_TRANSFER_TOOL_PEER_H

#include <stdint.h>
#include <sys/types.h>

#include <random>
#include <string>
#include <vector>

#include "pcmodel/line.h"
#include "tests/transfer/line_fault.h"

namespace testing_support {

class ToolPeer : public pcmodel::LinePeer {
public:
    // argv[0] is looked up on PATH; the program runs in `folder` with its stderr in `logFile`.
    ToolPeer(const std::vector<std::string>& argv, const std::string& folder, const std::string& logFile);
    ~ToolPeer() override;

    // noiseRate: the chance that a byte is damaged (half of them a bit flipped, half dropped).
    void setNoise(double noiseRate, uint32_t seed);
    // The bytes go through `fault` (kept by the caller) instead; toolSends: the program is the sender.
    void setFault(LineFault* fault, bool toolSends)
    {
        fault_ = fault;
        toolSends_ = toolSends;
    }
    // Starts the program; false with `error` set when it cannot.
    bool start(std::string& error);
    // Waits (at most timeoutMs of wall time) for the program to end; its exit status, or -1 if it did
    // not end (it is then killed by its process id).
    int wait(int timeoutMs);
    unsigned damagedBytes() const { return damaged_; }

    void characterSent(uint8_t value, const pcmodel::LineFormat& format, pcmodel::Microseconds at) override;
    pcmodel::Microseconds wakeTime() const override;
    void advance(pcmodel::Microseconds now) override;

private:
    // false when the byte is to be dropped; otherwise it may have been changed.
    bool pass(uint8_t& byte, bool toTool);
    void flushOutput();

    std::vector<std::string> argv_;
    std::string folder_, logFile_;
    int tool_ = -1;  // our end of the program's standard input and output
    pid_t pid_ = -1;
    std::string toTool_;    // written by the UART, not yet taken by the program
    std::string fromTool_;  // written by the program, not yet on the wire
    pcmodel::Microseconds nextPoll_ = 0;
    double noise_ = 0;
    std::mt19937 random_;
    unsigned damaged_ = 0;
    LineFault* fault_ = nullptr;
    bool toolSends_ = false;
};

}  // namespace testing_support

#endif
