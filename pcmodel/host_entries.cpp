// The registry of host interrupt entries and the default vectors.
#include "host_entries.h"

#include <algorithm>
#include <vector>

#include "fault.h"

namespace pcmodel {

namespace {

// Host interrupt entries live at C800:0010, C800:0020, ... in the order they are first bound.
const uint16_t hostEntrySegment = 0xC800;
std::vector<HostEntry>& hostEntries()
{
    static std::vector<HostEntry> entries;
    return entries;
}

}  // namespace

FarAddress hostEntryAddress(HostEntry entry)
{
    std::vector<HostEntry>& entries = hostEntries();
    auto found = std::find(entries.begin(), entries.end(), entry);
    if (found == entries.end()) {
        if (entries.size() >= 0xFFF)
            fail("too many distinct interrupt entries");
        entries.push_back(entry);
        found = entries.end() - 1;
    }
    return (static_cast<FarAddress>(hostEntrySegment) << 16) |
           static_cast<FarAddress>(16 * (found - entries.begin() + 1));
}

HostEntry hostEntryAt(FarAddress address)
{
    if (segmentOf(address) != hostEntrySegment || (address & 0x0F) != 0)
        return nullptr;
    size_t index = offsetOf(address) / 16;
    if (index == 0 || index > hostEntries().size())
        return nullptr;
    return hostEntries()[index - 1];
}

FarAddress defaultVector(uint8_t number)
{
    if (number >= 0x20 && number <= 0x3F)  // DOS's vectors point into DOS
        return (0x0070u << 16) | (0x0100u + 4u * number);
    return (0xF000u << 16) | (0xE000u + 4u * number);
}

}  // namespace pcmodel
