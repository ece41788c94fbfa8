// Ctrl-Break and Ctrl-C interception: while a watcher is installed, both interrupts only count, so that
// the serial driver can close its ports in order instead of the program being ended with vectors hooked.
#ifndef BREAKWATCH_BREAK_WATCHER_H
#define BREAKWATCH_BREAK_WATCHER_H

#include <platform.h>
#include <stdint.h>

// Every open SerialPort keeps one; a program may keep its own too, to see breaks with no port open.
// None of the calls waits or touches a UART.
class BreakWatcher {
public:
    // Constructed while no watcher is installed, it installs a handler on INT 1Bh and INT 23h that only
    // counts (saving both vectors) and is the owner; otherwise it shares the owner's count.
    BreakWatcher();
    // The owner's destruction puts both vectors back and zeroes the count; any other changes nothing.
    ~BreakWatcher();

    // Zeroes the count: breaks counted so far are forgotten (a SerialPort then no longer ends on them).
    void clear();
    // 1 while at least one break is counted, else 0; the count stays.
    int16_t broken() const;
    // Breaks (Ctrl-Break and Ctrl-C together) since the install or the last clear; wraps at 65536.
    uint16_t breakCount() const;
    // 1 while some watcher has the counting handler installed.
    int16_t installed() const;
    // 1 for the watcher that installed it.
    int16_t isOwner() const;
    // 1 when a watcher is installed and a break was counted, else 0; either way the count is zeroed, with
    // interrupts off for the test and the zeroing so that no break slips between them.
    int16_t testAndClear();

private:
    void install();
    void restore();

    // The count all watchers share, written by the handler at interrupt time.
    const volatile uint16_t* counted;
};

// Inline: every byte operation of the driver asks it first.
inline int16_t BreakWatcher::broken() const { return *counted != 0; }

#endif
