// Damaging lines for the live transfer tests: a fault sees each byte between a file's sender and its
// receiver, with its direction, and passes, changes or drops it. The same fault serves ZXFER against a
// tool (ToolPeer) and two tools against each other (tool_pair.h), so that both meet the same line.
#ifndef TESTS_TRANSFER_LINE_FAULT_H
#define TESTS_TRANSFER_LINE_FAULT_H

#include <stdint.h>

#include <chrono>
#include <random>
#include <vector>

namespace testing_support {

class LineFault {
public:
    virtual ~LineFault() {}
    // toReceiver: the byte goes from the file's sender to its receiver. false: it is dropped.
    virtual bool pass(bool toReceiver, uint8_t& byte) = 0;
};

// Each byte, either way, damaged with a chance of `rate`: half of them a bit flipped, half dropped.
class RandomDamage : public LineFault {
public:
    RandomDamage(double rate, uint32_t seed) : rate(rate), random(seed) {}
    bool pass(bool, uint8_t& byte) override
    {
        if (std::uniform_real_distribution<double>(0, 1)(random) >= rate)
            return true;
        ++damaged;
        if (random() & 1)
            return false;
        byte ^= static_cast<uint8_t>(1u << (random() % 8));
        return true;
    }
    unsigned damaged = 0;

private:
    double rate;
    std::mt19937 random;
};

// One byte to the receiver damaged at `at` (counted from the start), and then the receiver's next ZRPOS,
// the one that asks for it again, lost: from its type on to the end of its line.
class LostRetry : public LineFault {
public:
    explicit LostRetry(uint64_t at) : at(at) {}
    bool pass(bool toReceiver, uint8_t& byte) override
    {
        if (toReceiver) {
            if (sent++ == at)
                byte ^= 0x04;
            return true;
        }
        if (dropping) {
            dropping = byte != 0x11;  // the XON after CR LF
            return false;
        }
        // A hex header: ZPAD ZDLE 'B', then the type's two digits ("09" for ZRPOS).
        seen = (seen << 8 | byte) & 0xFFFFFFFFu;
        if (sent > at && !lost && seen == (0x18u << 24 | 'B' << 16 | '0' << 8 | '9')) {
            lost = dropping = true;
            return false;
        }
        return true;
    }
    bool lost = false;

private:
    uint64_t at;
    uint64_t sent = 0;
    uint32_t seen = 0;
    bool dropping = false;
};

// Damage in the first subpacket after a data header, the one a ZRPOS brings: at each of `at` (counted
// from the start) a byte to the receiver is damaged, and then a byte early in the first subpacket after
// the next ZDATA header.
class DamageAfterHeader : public LineFault {
public:
    explicit DamageAfterHeader(std::vector<uint64_t> at) : at(std::move(at)) {}
    bool pass(bool toReceiver, uint8_t& byte) override
    {
        if (!toReceiver)
            return true;
        ++sent;
        if (sinceHeader >= 0 && ++sinceHeader == 40) {
            byte ^= 0x04;
            sinceHeader = -1;
            ++afterHeader;
            return true;
        }
        // A binary ZDATA header: ZDLE, the format ('A' or 'C'), the type 0Ah.
        seen = (seen << 8 | byte) & 0xFFFFFFu;
        if (armed && (seen == (0x18u << 16 | 'C' << 8 | 0x0A) || seen == (0x18u << 16 | 'A' << 8 | 0x0A))) {
            armed = false;
            sinceHeader = 0;
        }
        if (next < at.size() && sent == at[next]) {
            byte ^= 0x04;
            ++next;
            armed = true;
        }
        return true;
    }
    unsigned afterHeader = 0;  // the subpackets after a header damaged

private:
    std::vector<uint64_t> at;
    size_t next = 0;
    uint64_t sent = 0;
    uint32_t seen = 0;
    bool armed = false;
    int sinceHeader = -1;
};

// The line dead, both ways, for `seconds` of wall time from the moment byte `at` goes to the receiver.
class DeadLine : public LineFault {
public:
    DeadLine(uint64_t at, double seconds) : at(at), length(seconds) {}
    bool pass(bool toReceiver, uint8_t&) override
    {
        if (toReceiver && sent++ == at)
            diedAt = std::chrono::steady_clock::now();
        if (sent <= at)
            return true;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - diedAt).count() >= length;
    }

private:
    uint64_t at;
    double length;
    uint64_t sent = 0;
    std::chrono::steady_clock::time_point diedAt;
};

}  // namespace testing_support

#endif
