// A line peer for tests: sends bytes, breaks and modem-line changes at given times, answers patterns,
// and records what it received with the times.
#ifndef PCMODEL_SCRIPTED_DEVICE_H
#define PCMODEL_SCRIPTED_DEVICE_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "line.h"

namespace pcmodel {

enum class ModemLine { cts, dsr, ri, dcd };

class ScriptedDevice : public LinePeer {
public:
    // A transparent device: it sends in the UART's current format and records the values the UART sent.
    ScriptedDevice();
    // A device with a format of its own: what it receives is decoded with it (so mismatched settings
    // garble bytes and show framing and parity errors), and it sends in it.
    explicit ScriptedDevice(const LineFormat& format);

    struct Received {
        uint8_t value;
        bool framingError;
        bool parityError;
        Microseconds at;  // when the character's frame ended
    };

    // ---- script (times are absolute virtual times; bytes queue on the wire one after another) ----
    void sendAt(Microseconds at, const std::string& bytes);
    void sendByteAt(Microseconds at, uint8_t value, uint8_t faults = CharacterFault::none);
    void breakAt(Microseconds at, Microseconds duration);
    void setModemLineAt(Microseconds at, ModemLine line, bool on);
    // Runs `action` on the line at `at` (for anything the calls above do not cover).
    void doAt(Microseconds at, std::function<void(Line&)> action);
    // When what was received since the last answer ends with `pattern`, sends `reply` after `delay`.
    void replyTo(const std::string& pattern, const std::string& reply, Microseconds delay = 0);

    // ---- what happened ----------------------------------------------------------------------------
    const std::vector<Received>& received() const { return received_; }
    std::string receivedText() const;
    void clearReceived() { received_.clear(); }
    bool dtr() const { return dtr_; }
    bool rts() const { return rts_; }
    bool breakOn() const { return breakOn_; }
    unsigned breaksSeen() const { return breaksSeen_; }

    // LinePeer
    void characterSent(uint8_t value, const LineFormat& format, Microseconds at) override;
    void breakChanged(bool on, Microseconds at) override;
    void outputsChanged(bool dtr, bool rts, Microseconds at) override;
    Microseconds wakeTime() const override;
    void advance(Microseconds now) override;

private:
    struct Reply {
        std::string pattern;
        std::string reply;
        Microseconds delay;
    };
    LineFormat sendFormat() const;

    bool transparent_;
    LineFormat format_;
    std::multimap<Microseconds, std::function<void(Line&)>> actions_;
    std::vector<Reply> replies_;
    std::string sinceReply_;
    std::vector<Received> received_;
    bool dtr_ = false, rts_ = false, breakOn_ = false;
    unsigned breaksSeen_ = 0;
};

}  // namespace pcmodel

#endif
