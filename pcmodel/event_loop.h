// The machine's virtual clock and the event loop that runs it forward, tied to the wall in live use.
#ifndef PCMODEL_EVENT_LOOP_H
#define PCMODEL_EVENT_LOOP_H

#include <functional>
#include <map>

#include "line.h"

namespace pcmodel {

// What the loop drives besides its own scheduled actions: the devices that act in time (the UARTs and
// the peers on their lines) and the CPU, which takes interrupts between events.
class TimedParts {
public:
    // The earliest time a device or peer wants to act; kNever when none does.
    virtual Microseconds nextDeviceEvent() const = 0;
    // The devices' own events due now (a character shifted out, one arriving, a FIFO timeout).
    virtual void processDeviceEvents() = 0;
    // The peers whose wake time has come act; true when any did.
    virtual bool wakePeers() = 0;
    // The CPU takes what is pending while its interrupt flag is set.
    virtual void takeInterrupts() = 0;

protected:
    ~TimedParts() {}
};

class EventLoop {
public:
    explicit EventLoop(TimedParts& parts) : parts_(parts) {}

    Microseconds now() const { return now_; }
    // The clock itself, for the parts that read it as it moves.
    const Microseconds& clock() const { return now_; }

    // Runs virtual time forward: the line moves, peers act, scheduled actions run, and interrupts are
    // taken after every event.
    void advanceTo(Microseconds when);
    // Runs until done() holds or `limit` has passed; returns done().
    bool runUntil(const std::function<bool()>& done, Microseconds limit);
    // Runs `action` when virtual time reaches `when` (not in the past).
    void at(Microseconds when, std::function<void()> action);
    // The time of the next scheduled action (kNever when none is).
    Microseconds nextActionTime() const { return scheduled_.empty() ? kNever : scheduled_.begin()->first; }
    // Live use: virtual time never runs ahead of the wall clock.
    void setRealTime(bool on);

private:
    Microseconds nextEventTime() const;
    void processDue();
    void pace(Microseconds when);

    TimedParts& parts_;
    Microseconds now_ = 0;
    std::multimap<Microseconds, std::function<void()>> scheduled_;
    bool realTime_ = false;
    Microseconds wallOrigin_ = 0;
};

}  // namespace pcmodel

#endif
