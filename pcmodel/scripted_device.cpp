// The scripted test device.
#include "scripted_device.h"

#include "fault.h"

namespace pcmodel {

ScriptedDevice::ScriptedDevice() : transparent_(true), format_(makeFormat(9600, 8, 'N', 1)) {}

ScriptedDevice::ScriptedDevice(const LineFormat& format) : transparent_(false), format_(format)
{
    format_.validate();
}

LineFormat ScriptedDevice::sendFormat() const { return transparent_ ? line()->uartFormat() : format_; }

void ScriptedDevice::doAt(Microseconds at, std::function<void(Line&)> action)
{
    if (line() && at < line()->now())
        fail("a scripted device action was scheduled in the past");
    actions_.emplace(at, std::move(action));
}

void ScriptedDevice::sendAt(Microseconds at, const std::string& bytes)
{
    doAt(at, [this, bytes](Line& line) {
        for (char byte : bytes)
            line.send(static_cast<uint8_t>(byte), sendFormat());
    });
}

void ScriptedDevice::sendByteAt(Microseconds at, uint8_t value, uint8_t faults)
{
    doAt(at, [this, value, faults](Line& line) { line.send(value, sendFormat(), faults); });
}

void ScriptedDevice::breakAt(Microseconds at, Microseconds duration)
{
    doAt(at, [](Line& line) { line.setBreak(true); });
    doAt(at + duration, [](Line& line) { line.setBreak(false); });
}

void ScriptedDevice::setModemLineAt(Microseconds at, ModemLine which, bool on)
{
    doAt(at, [which, on](Line& line) {
        switch (which) {
        case ModemLine::cts: line.setClearToSend(on); break;
        case ModemLine::dsr: line.setDataSetReady(on); break;
        case ModemLine::ri: line.setRingIndicator(on); break;
        case ModemLine::dcd: line.setCarrierDetect(on); break;
        }
    });
}

void ScriptedDevice::replyTo(const std::string& pattern, const std::string& reply, Microseconds delay)
{
    if (pattern.empty())
        fail("a scripted reply needs a non-empty pattern");
    replies_.push_back(Reply{pattern, reply, delay});
}

std::string ScriptedDevice::receivedText() const
{
    std::string text;
    for (const Received& byte : received_)
        text += static_cast<char>(byte.value);
    return text;
}

void ScriptedDevice::characterSent(uint8_t value, const LineFormat& format, Microseconds at)
{
    Received byte = {value, false, false, at};
    if (!transparent_) {
        DecodedCharacter decoded = decodeCharacter(value, format, format_);
        byte.value = decoded.value;
        byte.framingError = decoded.framingError;
        byte.parityError = decoded.parityError;
    }
    received_.push_back(byte);
    sinceReply_ += static_cast<char>(byte.value);
    for (const Reply& reply : replies_) {
        if (sinceReply_.size() >= reply.pattern.size() &&
            sinceReply_.compare(sinceReply_.size() - reply.pattern.size(), reply.pattern.size(), reply.pattern) == 0) {
            sinceReply_.clear();
            sendAt(at + reply.delay, reply.reply);
            break;
        }
    }
}

void ScriptedDevice::breakChanged(bool on, Microseconds)
{
    breakOn_ = on;
    if (on)
        ++breaksSeen_;
}

void ScriptedDevice::outputsChanged(bool dtr, bool rts, Microseconds)
{
    dtr_ = dtr;
    rts_ = rts;
}

Microseconds ScriptedDevice::wakeTime() const { return actions_.empty() ? kNever : actions_.begin()->first; }

void ScriptedDevice::advance(Microseconds now)
{
    while (!actions_.empty() && actions_.begin()->first <= now) {
        std::function<void(Line&)> action = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
        action(*line());
    }
}

}  // namespace pcmodel
