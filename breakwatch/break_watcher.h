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

// Every open SerialPort keeps one; a program may keep its own too, to see breaks with no port open.
// None of the calls waits or touches a UART.
class BreakWatcher {
public:
    // Constructed while no watcher is installed, it installs breakCounter on INT 1Bh and INT 23h (saving
    // both vectors) and is the owner; otherwise it only shares the record.
    BreakWatcher();
    // The owner's destruction puts both vectors back and zeroes the count; any other changes nothing.
    ~BreakWatcher();

    // Zeroes the count: breaks counted so far are forgotten (a SerialPort then no longer ends on them).
    void clear();
    // 1 while at least one break is counted, else 0; the count stays.
    int16_t broken() const;
    // Breaks (Ctrl-Break and Ctrl-C together) since the install or the last clear; wraps at 65536.
    uint16_t breakCount() const;
    // 1 while some watcher has breakCounter installed.
    int16_t installed() const;
    // 1 for the watcher that installed it.
    int16_t isOwner() const;
    // 1 when a watcher is installed and a break was counted, else 0; either way the count is zeroed, with
    // interrupts off for the test and the zeroing so that no break slips between them.
    int16_t testAndClear();

private:
    void install();
    void restore();

    BreakRecord* record;
};

// Inline: every byte operation of the driver asks it first.
inline int16_t BreakWatcher::broken() const { return record->count != 0; }

#endif
