// The event loop: what falls due runs in a fixed order, then the CPU takes interrupts, then time moves
// to the next event.
#include "event_loop.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "fault.h"

namespace pcmodel {

namespace {

Microseconds wallMicroseconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Microseconds>(ts.tv_sec) * 1000000 + static_cast<Microseconds>(ts.tv_nsec / 1000);
}

}  // namespace

Microseconds EventLoop::nextEventTime() const { return std::min(parts_.nextDeviceEvent(), nextActionTime()); }

void EventLoop::processDue()
{
    // Everything due now, until nothing more is (an action may make more due at the same moment).
    for (int round = 0;; ++round) {
        if (round > 100000)
            fail("events keep falling due without time passing");
        parts_.processDeviceEvents();
        bool acted = false;
        if (nextActionTime() <= now_) {
            std::function<void()> action = std::move(scheduled_.begin()->second);
            scheduled_.erase(scheduled_.begin());
            action();
            acted = true;
        }
        if (parts_.wakePeers())
            acted = true;
        // A peer that keeps asking for now is served once per moment.
        if (!acted || nextActionTime() > now_)
            return;
    }
}

void EventLoop::pace(Microseconds when)
{
    if (!realTime_)
        return;
    Microseconds wall = wallMicroseconds() - wallOrigin_;
    if (when > wall + 2000)
        usleep(static_cast<useconds_t>(when - wall));
}

void EventLoop::advanceTo(Microseconds when)
{
    if (when < now_)
        fail(format("time asked to run backwards, from %llu us to %llu us", static_cast<unsigned long long>(now_),
                    static_cast<unsigned long long>(when)));
    for (;;) {
        processDue();
        parts_.takeInterrupts();
        if (now_ >= when)
            return;
        Microseconds next = std::min(when, nextEventTime());
        if (realTime_)
            next = std::min(next, now_ + 1000);
        next = std::max(next, now_ + 1);
        pace(next);
        now_ = next;
    }
}

bool EventLoop::runUntil(const std::function<bool()>& done, Microseconds limit)
{
    Microseconds end = now_ + limit;
    for (;;) {
        if (done())
            return true;
        if (now_ >= end)
            return false;
        advanceTo(std::max(now_ + 1, std::min(end, nextEventTime())));
    }
}

void EventLoop::at(Microseconds when, std::function<void()> action)
{
    if (when < now_)
        fail(format("an action scheduled for %llu us, which has passed (now %llu us)",
                    static_cast<unsigned long long>(when), static_cast<unsigned long long>(now_)));
    scheduled_.emplace(when, std::move(action));
}

void EventLoop::setRealTime(bool on)
{
    realTime_ = on;
    wallOrigin_ = wallMicroseconds() - now_;
}

}  // namespace pcmodel
