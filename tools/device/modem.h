// The bundled device: an AT-command modem in command mode, as bytes in and paced bytes out. It knows
// nothing of sockets or of the PC model, and no clock but the times its caller hands it.
#ifndef TOOLS_DEVICE_MODEM_H
#define TOOLS_DEVICE_MODEM_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <deque>
#include <optional>
#include <string>

#include "line_settings.h"

namespace device {

// One character the modem puts on its line: it starts at startMicros and its last stop bit ends at
// doneMicros, one character time of the modem's own settings later.
struct OutputByte {
    uint8_t value;
    uint64_t startMicros;
    uint64_t doneMicros;
};

// Command set: AT, E0/E1 (echo), I/I0 (identification), Z (reset), Sn? / Sn=v / ? / =v (registers),
// several on one line (ATE0S7?), spaces between them ignored, letters in either case, a number left
// out read as 0 (ATE is ATE0). A command that fails answers ERROR; those before it on the line have
// taken effect and those after it are not looked at. A line ends in the S3 character (CR); an S4
// character (LF) straight after it is dropped, and S5 (backspace) takes back the last character. A
// line that does not start with AT is echoed and otherwise ignored. Results are verbose and framed
// S3 S4: "\r\nOK\r\n".
class Modem {
public:
    // Characters a command line may hold, AT included; a longer command is answered ERROR.
    static constexpr size_t kCommandBufferSize = 80;
    // Characters waiting to go out. Once that many wait, echo and further results are dropped: a
    // sender that outruns the modem's line loses output, but never grows it without bound. A result
    // started below the limit is queued whole.
    static constexpr size_t kOutputQueueLimit = 4096;
    static const char kIdentification[];

    explicit Modem(const LineSettings& settings);

    const LineSettings& settings() const { return settings_; }

    // One character time on the modem's line for the characters taken from now on, in place of its
    // settings' own: a modem that follows a UART's format sets the UART's as it changes, and 0 leaves
    // the pacing to whatever carries the bytes.
    void setCharacterTime(uint64_t micros) { characterTime_ = micros; }

    // A character arrived, complete, at `atMicros`. Times never go backwards (std::logic_error).
    void receive(uint8_t value, uint64_t atMicros);

    // The next character to send and when, or nothing; takeOutput() removes it. A character starts
    // when it was produced or when the one before it has finished, whichever is later.
    std::optional<OutputByte> nextOutput() const;
    void takeOutput();

    bool echoOn() const { return echo_; }
    // The value of S-register n; std::out_of_range for a register the modem does not have.
    uint8_t sRegister(unsigned n) const;

private:
    static constexpr unsigned kRegisterCount = 13;

    struct Pending {
        uint8_t value;
        uint64_t producedMicros;
    };

    void reset();
    void executeLine(uint64_t atMicros);
    void queue(uint8_t value, uint64_t atMicros);
    void queueResult(const std::string& text, uint64_t atMicros);
    bool hasRegister(unsigned n) const;

    LineSettings settings_;
    uint64_t characterTime_;
    uint64_t lastInput_ = 0;
    uint64_t lineFreeAt_ = 0;  // when the character last taken has finished
    std::deque<Pending> output_;

    std::array<char, kCommandBufferSize> line_{};
    size_t lineLength_ = 0;
    bool lineOverflowed_ = false;
    bool afterTerminator_ = false;

    bool echo_ = true;
    unsigned currentRegister_ = 0;
    std::array<uint8_t, kRegisterCount> registers_{};
};

}  // namespace device

#endif
