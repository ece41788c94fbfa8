// The break watcher's inside: the record every watcher shares and the interrupt entry that counts into it.
// The watcher and the tests that inspect it include this; programs see only break_watcher.h.
#ifndef BREAKWATCH_BREAK_RECORD_H
#define BREAKWATCH_BREAK_RECORD_H

#include <platform.h>
#include <stdint.h>

class BreakWatcher;

// count is written by breakCounter at interrupt time (with interrupts disabled, so its increment is one
// step) and read and zeroed by the foreground as whole words.
struct BreakRecord {
    platform::FarAddress savedCtrlBreak;  // INT 1Bh before the install
    platform::FarAddress savedCtrlC;      // INT 23h before the install
    BreakWatcher* owner;                  // the watcher that installed breakCounter; null when none has
    volatile uint16_t count;              // breaks since the install or the last clear
};

extern BreakRecord breakRecord;

// The handler of INT 1Bh and INT 23h while a watcher is installed: adds 1 to breakRecord.count and returns
// from the interrupt, never chaining to the handlers it replaced (so DOS resumes an interrupted call).
extern "C" void breakCounter();

constexpr uint8_t ctrlBreakVector = 0x1B;
constexpr uint8_t ctrlCVector = 0x23;

#endif
