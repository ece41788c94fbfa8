// The console a program's stdin and stdout are connected to while it runs.
#ifndef PCMODEL_CONSOLE_H
#define PCMODEL_CONSOLE_H

#include <stddef.h>

#include <deque>
#include <string>

#include "line.h"

namespace pcmodel {

// Tests script the input and read the output; the live runner connects the real terminal instead. How
// long a read waits, and what may happen meanwhile, is the machine's business (see Machine::consoleRead).
class Console {
public:
    // `text` becomes readable at virtual time `at` (scripted input is kept in time order).
    void type(Microseconds at, const std::string& text);
    void typeLine(Microseconds at, const std::string& line) { type(at, line + "\n"); }
    // After what was typed has been read, reads see end of input.
    void closeInput() { closed_ = true; }

    const std::string& output() const { return output_; }
    void clearOutput() { output_.clear(); }

    // Live use: read from and write to these file descriptors instead of the script.
    void connectTerminal(int inputFd, int outputFd);
    bool live() const { return terminalIn_ >= 0; }

    // Takes what is readable at `now`, scripted text up to and with its first LF: true with `count`
    // bytes (0 at the end of input), false when nothing is there yet.
    bool take(Microseconds now, char* buffer, size_t size, size_t& count);
    // When scripted input next becomes readable (kNever when none is scripted).
    Microseconds nextTypedAt() const { return script_.empty() ? kNever : script_.front().at; }
    void write(const char* data, size_t size);

private:
    struct Typed {
        Microseconds at;
        std::string text;
    };
    bool takeFromTerminal(char* buffer, size_t size, size_t& count);

    std::deque<Typed> script_;
    bool closed_ = false;
    std::string output_;
    int terminalIn_ = -1;
    int terminalOut_ = -1;
};

}  // namespace pcmodel

#endif
