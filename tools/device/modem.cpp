// The bundled modem's command interpreter and its paced output.
#include "modem.h"

#include <ctype.h>

#include <stdexcept>

namespace device {

namespace {

// S0 rings to answer, S1 ring count, S2 escape character, S3 line end, S4 line feed, S5 backspace,
// S6 dial-tone wait, S7 carrier wait, S8 comma pause, S9 carrier detect time, S10 carrier loss time,
// S11 tone duration, S12 escape guard time: the usual power-on values.
const uint8_t kRegisterDefaults[] = {0, 0, 43, 13, 10, 8, 2, 50, 2, 6, 14, 95, 50};

const unsigned kRegisterLineEnd = 3;
const unsigned kRegisterLineFeed = 4;
const unsigned kRegisterBackspace = 5;

char upper(char c) { return static_cast<char>(toupper(static_cast<unsigned char>(c))); }

// The decimal number at line[i..], if any. Saturates instead of overflowing: every number the
// command set takes is small, and a huge one must still be rejected.
bool readNumber(const char* line, size_t length, size_t& i, unsigned& value)
{
    if (i >= length || line[i] < '0' || line[i] > '9')
        return false;
    value = 0;
    while (i < length && line[i] >= '0' && line[i] <= '9') {
        value = value > 1000 ? value : value * 10 + static_cast<unsigned>(line[i] - '0');
        ++i;
    }
    return true;
}

}  // namespace

const char Modem::kIdentification[] = "ZELK BENCH MODEM ZB-24 V1.0";

Modem::Modem(const LineSettings& settings)
    : settings_(settings), characterTime_(settings.characterTimeMicros())
{
    static_assert(sizeof kRegisterDefaults == kRegisterCount, "one default per register");
    reset();
}

void Modem::reset()
{
    echo_ = true;
    currentRegister_ = 0;
    for (unsigned n = 0; n < kRegisterCount; ++n)
        registers_[n] = kRegisterDefaults[n];
}

bool Modem::hasRegister(unsigned n) const { return n < kRegisterCount; }

uint8_t Modem::sRegister(unsigned n) const
{
    if (!hasRegister(n))
        throw std::out_of_range("the modem has no register S" + std::to_string(n));
    return registers_[n];
}

void Modem::receive(uint8_t value, uint64_t atMicros)
{
    if (atMicros < lastInput_)
        throw std::logic_error("modem input time went backwards: " + std::to_string(atMicros) + " us after " +
                               std::to_string(lastInput_) + " us");
    lastInput_ = atMicros;

    if (echo_ && output_.size() < kOutputQueueLimit)
        queue(value, atMicros);

    if (afterTerminator_) {
        afterTerminator_ = false;
        if (value == registers_[kRegisterLineFeed])
            return;
    }
    if (value == registers_[kRegisterLineEnd]) {
        afterTerminator_ = true;
        executeLine(atMicros);
        lineLength_ = 0;
        lineOverflowed_ = false;
        return;
    }
    if (value == registers_[kRegisterBackspace]) {
        if (lineLength_ > 0 && !lineOverflowed_)
            --lineLength_;
        return;
    }
    if (lineLength_ < line_.size())
        line_[lineLength_++] = static_cast<char>(value);
    else
        lineOverflowed_ = true;
}

void Modem::executeLine(uint64_t atMicros)
{
    const char* line = line_.data();
    const size_t length = lineLength_;
    if (length < 2 || upper(line[0]) != 'A' || upper(line[1]) != 'T')
        return;  // not a command: a modem in command mode says nothing to it
    if (lineOverflowed_) {
        queueResult("ERROR", atMicros);
        return;
    }

    // Spaces may stand anywhere between and inside commands ("AT E1 S0 ?").
    std::array<char, kCommandBufferSize> commands;
    size_t count = 0;
    for (size_t k = 2; k < length; ++k)
        if (line[k] != ' ')
            commands[count++] = line[k];

    bool ok = true;
    size_t i = 0;
    while (ok && i < count) {
        const char command = upper(commands[i++]);
        unsigned n = 0;
        const bool hasNumber = readNumber(commands.data(), count, i, n);
        switch (command) {
        case 'E':
            ok = n <= 1;
            if (ok)
                echo_ = n == 1;
            break;
        case 'I':
            ok = n == 0;
            if (ok)
                queueResult(kIdentification, atMicros);
            break;
        case 'Z':
            ok = n == 0;
            if (ok) {
                reset();
                i = count;  // a reset ends the line: what follows Z is not looked at
            }
            break;
        case 'S':
            ok = hasNumber && hasRegister(n);
            if (ok)
                currentRegister_ = n;
            break;
        case '?':
            ok = !hasNumber;
            if (ok) {
                char digits[4];
                unsigned value = registers_[currentRegister_];
                digits[0] = static_cast<char>('0' + value / 100);
                digits[1] = static_cast<char>('0' + value / 10 % 10);
                digits[2] = static_cast<char>('0' + value % 10);
                digits[3] = '\0';
                queueResult(digits, atMicros);
            }
            break;
        case '=':
            ok = n <= 255;
            if (ok)
                registers_[currentRegister_] = static_cast<uint8_t>(n);
            break;
        default:
            ok = false;
            break;
        }
    }
    queueResult(ok ? "OK" : "ERROR", atMicros);
}

void Modem::queue(uint8_t value, uint64_t atMicros) { output_.push_back(Pending{value, atMicros}); }

void Modem::queueResult(const std::string& text, uint64_t atMicros)
{
    if (output_.size() >= kOutputQueueLimit)
        return;
    const uint8_t lineEnd = registers_[kRegisterLineEnd];
    const uint8_t lineFeed = registers_[kRegisterLineFeed];
    queue(lineEnd, atMicros);
    queue(lineFeed, atMicros);
    for (char c : text)
        queue(static_cast<uint8_t>(c), atMicros);
    queue(lineEnd, atMicros);
    queue(lineFeed, atMicros);
}

std::optional<OutputByte> Modem::nextOutput() const
{
    if (output_.empty())
        return std::nullopt;
    const Pending& next = output_.front();
    const uint64_t start = next.producedMicros > lineFreeAt_ ? next.producedMicros : lineFreeAt_;
    return OutputByte{next.value, start, start + characterTime_};
}

void Modem::takeOutput()
{
    std::optional<OutputByte> next = nextOutput();
    if (!next)
        throw std::logic_error("takeOutput with nothing to send");
    lineFreeAt_ = next->doneMicros;
    output_.pop_front();
}

}  // namespace device
