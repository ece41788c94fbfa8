// A transfer link over a port whose bytes stay in memory: what the fuzzer gives is what the decoders
// read, and what the encoders put is kept apart, so that a frame can be encoded and read back.
#ifndef FUZZ_MEMORY_LINK_H
#define FUZZ_MEMORY_LINK_H

#include <deque>
#include <string>

#include <serial_port.h>

#include "link.h"
#include "pcmodel/machine.h"
#include "support.h"
#include "zmodem.h"

namespace fuzzing {

class MemoryPort : public SerialPort {
public:
    // A closed port (no UART is asked): only the byte operations below are used.
    MemoryPort() : SerialPort(1, 1, 3, 0x00, 0x00, 64, 0, 0, 0) {}
    int16_t getChar(char& out, uint16_t) override
    {
        if (incoming.empty())
            return 0;
        out = incoming.front();
        incoming.pop_front();
        return 1;
    }
    void ungetChar(char c) override { incoming.push_front(c); }
    void putChar(char c) override { sent.push_back(c); }
    std::deque<char> incoming;
    std::string sent;
};

// One machine for the whole fuzzing run: the decoders only need it current.
struct MemoryLink {
    MemoryLink() : current(machine), link(port, nullptr), wire(link) {}
    void feed(const std::string& bytes)
    {
        port.incoming.assign(bytes.begin(), bytes.end());
        port.sent.clear();
    }
    pcmodel::Machine machine;
    pcmodel::CurrentMachine current;
    MemoryPort port;
    transfer::Link link;
    transfer::zmodem::Wire wire;
};

}  // namespace fuzzing

#endif
