// A record that keeps only its most recent entries, so that a long live session's memory stays flat.
#ifndef PCMODEL_RECENT_LOG_H
#define PCMODEL_RECENT_LOG_H

#include <stddef.h>

#include <string>
#include <vector>

#include "fault.h"

namespace pcmodel {

// When full, the older half goes. A test that reads the record after it let entries go would see a log
// with its start missing, so reading it then fails loudly instead.
template <typename Entry>
class RecentLog {
public:
    RecentLog(const char* name, size_t limit) : name_(name), limit_(limit < 2 ? 2 : limit) {}

    void push(const Entry& entry)
    {
        if (entries_.size() >= limit_) {
            size_t dropped = entries_.size() / 2;
            entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(dropped));
            dropped_ += dropped;
        }
        entries_.push_back(entry);
    }

    const std::vector<Entry>& entries() const
    {
        if (dropped_ != 0)
            fail(format("the %s let its oldest %zu entries go (it keeps the last %zu): clear it nearer to what "
                        "the test checks, or give the machine a larger log limit",
                        name_, dropped_, limit_));
        return entries_;
    }
    // What is kept, whether or not older entries went (for messages about the last few).
    const std::vector<Entry>& kept() const { return entries_; }
    void clear()
    {
        entries_.clear();
        dropped_ = 0;
    }

private:
    const char* name_;
    size_t limit_;
    size_t dropped_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace pcmodel

#endif
