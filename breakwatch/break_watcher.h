// Ctrl-Break and Ctrl-C interception: while a watcher is installed, both interrupts only count, so that
// the serial driver can close its ports in order instead of the program being ended with vectors hooked.
#ifndef BREAKWATCH_BREAK_WATCHER_H
#define BREAKWATCH_BREAK_WATCHER_H

#include <platform.h>
#include <stdint.h>

class BreakWatcher;

// The one record all watchers share. count is written by breakCounter at interrupt time (with interrupts
// disabled, so its increment is one step) and read and zeroed by the foreground as whole words.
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

class BreakWatcher {
public:
    BreakWatcher();
    ~BreakWatcher();

    void clear();
    int16_t broken() const;
    uint16_t breakCount() const;
    int16_t installed() const;
    int16_t isOwner() const;
    int16_t testAndClear();

private:
    void install();
    void restore();

    BreakRecord* record;
};

// Inline: every byte operation of the driver asks it first.
inline int16_t BreakWatcher::broken() const { return record->count != 0; }

#endif
