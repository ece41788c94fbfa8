// The peer of the exchange and program targets: a device on a PC-model line whose every byte, pause and
// line event comes from the fuzzer, read from its input as a script of operations. Besides raw bytes it
// can frame XMODEM blocks and ZMODEM headers and subpackets itself, intact or damaged, so that the
// fuzzer reaches past the checks.
#ifndef FUZZ_FUZZ_PEER_H
#define FUZZ_FUZZ_PEER_H

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "crc.h"
#include "pcmodel/line.h"
#include "support.h"

namespace fuzzing {

using pcmodel::Microseconds;
const Microseconds ms = 1000;

// FUZZ_TRACE=1 prints the peer's timeline and each run's end, for reading a finding.
inline bool tracing()
{
    static const bool on = getenv("FUZZ_TRACE") != nullptr;
    return on;
}
// What the peer can do, one operation at a time.
namespace Op {
const uint8_t raw = 0;         // [length][bytes]
const uint8_t block = 1;       // [number][flags][damage at][length][data]: an XMODEM block
const uint8_t hexHeader = 2;   // [type][4 bytes]
const uint8_t binHeader = 3;   // [type][4 bytes][crc32]
const uint8_t subpacket = 4;   // [end][flags][damage at][length][data]
const uint8_t lineEvent = 5;   // [what]: a break, a character with a framing or parity error, modem inputs
const uint8_t control = 6;     // [what]: CANs, or EOTs with bit 7 set (1 + what % 10 of them)
const uint8_t pause = 7;       // [tenths of a second]
const uint8_t afterOutput = 0x80;  // wait for the program to send something first
}  // namespace Op

namespace BlockFlag {
const uint8_t longBlock = 0x01;
const uint8_t checksum = 0x02;
const uint8_t damaged = 0x04;
const uint8_t badComplement = 0x08;
}  // namespace BlockFlag

// ZMODEM's escaping and checks, written apart from the module's own so that they check each other.
inline void putEscaped(std::string& out, uint8_t b)
{
    uint8_t low = b & 0x7F;
    if (low == 0x18 || low == 0x10 || low == 0x11 || low == 0x13) {
        out += static_cast<char>(0x18);
        out += static_cast<char>(b ^ 0x40);
    } else {
        out += static_cast<char>(b);
    }
}

class FuzzPeer : public pcmodel::LinePeer {
public:
    FuzzPeer(Input& in, bool checked, bool cancelAtEnd) : in_(in), checked_(checked), cancelAtEnd_(cancelAtEnd) {}

    void characterSent(uint8_t value, const pcmodel::LineFormat&, Microseconds at) override
    {
        if (tracing())
            fprintf(stderr, "%10llu us  program sent %02X\n", static_cast<unsigned long long>(at), value);
        // What the program sent while the peer's last words were still on their way answers what came
        // before them.
        if (waitingForOutput_ && at >= answeredFrom_) {
            waitingForOutput_ = false;
            nextAt_ = at + pendingDelay_;
        }
    }
    Microseconds wakeTime() const override { return waitingForOutput_ ? pcmodel::kNever : nextAt_; }
    void advance(Microseconds now) override
    {
        if (waitingForOutput_ || now < nextAt_)
            return;
        if (breakOn_) {
            line()->setBreak(false);
            breakOn_ = false;
        }
        if (scheduled_ == Scheduled::op) {
            ++ops_;
            if (tracing())
                fprintf(stderr, "%10llu us  peer: operation %02X\n", static_cast<unsigned long long>(now), op_);
            perform(op_ & 0x07);
        } else if (scheduled_ == Scheduled::cancel) {
            send(std::string(10, static_cast<char>(0x18)));
        }
        schedule(now);
    }

    Microseconds delays() const { return delays_; }
    unsigned ops() const { return ops_; }

private:
    enum class Scheduled { start, nothing, op, cancel };

    // The next operation: after its pause, counted from when the line is free or (Op::afterOutput) from
    // the program's next byte once the peer's last words have arrived.
    void schedule(Microseconds now)
    {
        Microseconds idle = line()->sendIdleAt();
        if (idle < now)
            idle = now;
        answeredFrom_ = idle;
        bool afterOutput;
        Microseconds delay;
        if (!in_.empty()) {
            scheduled_ = Scheduled::op;
            op_ = in_.byte();
            unsigned d = (op_ >> 3) & 0x0F;
            delay = static_cast<Microseconds>(d * d) * 20 * ms + extraDelay_;
            afterOutput = op_ & Op::afterOutput;
        } else if (scheduled_ != Scheduled::nothing && cancelAtEnd_) {
            // The script is over: the peer cancels once the program next says something (most runs, to
            // keep them short), or goes quiet.
            scheduled_ = Scheduled::cancel;
            delay = 0;
            afterOutput = true;
        } else {
            scheduled_ = Scheduled::nothing;
            nextAt_ = pcmodel::kNever;
            return;
        }
        extraDelay_ = 0;
        delays_ += delay;
        pendingDelay_ = delay;
        waitingForOutput_ = afterOutput;
        nextAt_ = idle + delay;
    }

    void send(const std::string& bytes, uint8_t faults = pcmodel::CharacterFault::none)
    {
        for (char c : bytes)
            line()->send(static_cast<uint8_t>(c), line()->uartFormat(), faults);
    }
    // Data for a block or subpacket: 7-bit in the checked mode.
    std::string data(size_t length)
    {
        std::string d = in_.bytes(length);
        if (checked_)
            for (char& c : d)
                c = static_cast<char>(c & 0x7F);
        return d;
    }
    void perform(uint8_t kind)
    {
        switch (kind) {
        case Op::raw: {
            std::string bytes = in_.bytes(in_.byte());
            if (!checked_)
                send(bytes);
            break;
        }
        case Op::block: sendBlock(); break;
        case Op::hexHeader: sendHexHeader(); break;
        case Op::binHeader: sendBinaryHeader(); break;
        case Op::subpacket: sendSubpacket(); break;
        case Op::lineEvent: {
            uint8_t what = in_.byte();
            switch (what & 0x07) {
            case 0:
                line()->setBreak(true);
                breakOn_ = true;
                break;
            case 1: send(std::string(1, static_cast<char>(in_.byte())), pcmodel::CharacterFault::badStop); break;
            case 2: send(std::string(1, static_cast<char>(in_.byte())), pcmodel::CharacterFault::badParity); break;
            default:
                line()->setClearToSend(what & 0x10);
                line()->setDataSetReady(what & 0x20);
                line()->setCarrierDetect(what & 0x40);
                line()->setRingIndicator(what & 0x80);
                break;
            }
            break;
        }
        case Op::control: {
            // CANs, or (bit 7) EOTs: the checked mode has no raw bytes, and XMODEM ends with EOT.
            uint8_t what = in_.byte();
            send(std::string(1 + (what & 0x7F) % 10, static_cast<char>(what & 0x80 ? 0x04 : 0x18)));
            break;
        }
        case Op::pause: extraDelay_ = static_cast<Microseconds>(in_.byte()) * 100 * ms; break;
        }
    }
    void sendBlock()
    {
        uint8_t number = in_.byte();
        uint8_t flags = in_.byte();
        uint16_t damageAt = in_.byte();
        size_t size = flags & BlockFlag::longBlock ? 1024 : 128;
        std::string d = data(in_.byte());
        d.resize(size, flags & 0x10 ? '\x1A' : '\0');
        std::string sent = d;
        if (checked_ && (flags & BlockFlag::damaged))
            sent[damageAt * 4 % size] |= static_cast<char>(0x80);
        std::string block = {static_cast<char>(size == 1024 ? 0x02 : 0x01), static_cast<char>(number),
                             static_cast<char>(flags & BlockFlag::badComplement ? number : ~number)};
        block += sent;
        if (flags & BlockFlag::checksum) {
            uint8_t sum = 0;
            for (char c : d)
                sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
            block += static_cast<char>(sum);
        } else {
            uint16_t crc = transfer::crc16(reinterpret_cast<const uint8_t*>(d.data()), static_cast<uint16_t>(size));
            block += static_cast<char>(crc >> 8);
            block += static_cast<char>(crc);
        }
        send(block);
    }
    void sendHexHeader()
    {
        static const char digits[] = "0123456789abcdef";
        uint8_t bytes[5];
        for (uint8_t& b : bytes)
            b = in_.byte();
        uint16_t crc = transfer::crc16(bytes, 5);
        std::string out = "**\x18" "B";
        auto hex = [&](uint8_t b) {
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        };
        for (uint8_t b : bytes)
            hex(b);
        hex(static_cast<uint8_t>(crc >> 8));
        hex(static_cast<uint8_t>(crc));
        out += "\r\x8A\x11";
        send(out);
    }
    void sendBinaryHeader()
    {
        uint8_t bytes[5];
        for (uint8_t& b : bytes)
            b = in_.byte();
        bool crc32 = in_.byte() & 1;
        std::string out = crc32 ? "*\x18" "C" : "*\x18" "A";
        for (uint8_t b : bytes)
            putEscaped(out, b);
        if (crc32) {
            uint32_t crc = ~transfer::crc32(bytes, 5);
            for (int i = 0; i < 4; ++i)
                putEscaped(out, static_cast<uint8_t>(crc >> (8 * i)));
        } else {
            uint16_t crc = transfer::crc16(bytes, 5);
            putEscaped(out, static_cast<uint8_t>(crc >> 8));
            putEscaped(out, static_cast<uint8_t>(crc));
        }
        send(out);
    }
    void sendSubpacket()
    {
        static const uint8_t ends[] = {'h', 'i', 'j', 'k'};
        uint8_t end = ends[in_.byte() % 4];
        uint8_t flags = in_.byte();
        uint8_t damageAt = in_.byte();
        bool crc32 = flags & 1;
        size_t length = in_.byte() * static_cast<size_t>(flags & 0x10 ? 4 : 1);
        std::string d = data(length);
        std::string sent = d;
        if (checked_ && (flags & BlockFlag::damaged) && !d.empty())
            sent[damageAt % d.size()] |= static_cast<char>(0x80);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(d.data());
        uint16_t size = static_cast<uint16_t>(d.size());
        std::string out;
        for (char c : sent)
            putEscaped(out, static_cast<uint8_t>(c));
        out += static_cast<char>(0x18);
        out += static_cast<char>(end);
        if (crc32) {
            uint32_t crc = ~transfer::crc32Update(transfer::crc32(bytes, size), end);
            for (int i = 0; i < 4; ++i)
                putEscaped(out, static_cast<uint8_t>(crc >> (8 * i)));
        } else {
            uint16_t crc = transfer::crc16Update(transfer::crc16(bytes, size), end);
            putEscaped(out, static_cast<uint8_t>(crc >> 8));
            putEscaped(out, static_cast<uint8_t>(crc));
        }
        if (end == 'k')
            out += '\x11';
        send(out);
    }

    Input& in_;
    bool checked_;
    bool cancelAtEnd_;
    bool waitingForOutput_ = false;
    bool breakOn_ = false;
    Scheduled scheduled_ = Scheduled::start;
    uint8_t op_ = 0;
    Microseconds nextAt_ = 0;
    Microseconds pendingDelay_ = 0;
    Microseconds answeredFrom_ = 0;
    Microseconds extraDelay_ = 0;
    Microseconds delays_ = 0;
    unsigned ops_ = 0;
};

}  // namespace fuzzing

#endif
