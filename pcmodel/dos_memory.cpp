// The vector table and DOS's allocator over the modelled megabyte.
#include "dos_memory.h"

#include <algorithm>

#include "fault.h"

namespace pcmodel {

namespace {

// Far storage comes from the paragraphs above the program's segment and below video memory.
const uint16_t arenaFirstSegment = 0x2000;
const uint16_t arenaEndSegment = 0xA000;

}  // namespace

DosMemory::DosMemory() : memory_(1u << 20, 0) {}

FarAddress DosMemory::vector(uint8_t number) const
{
    const uint8_t* entry = &memory_[4u * number];
    uint16_t offset = static_cast<uint16_t>(entry[0] | entry[1] << 8);
    uint16_t segment = static_cast<uint16_t>(entry[2] | entry[3] << 8);
    return (static_cast<FarAddress>(segment) << 16) | offset;
}

void DosMemory::setVector(uint8_t number, FarAddress address)
{
    uint8_t* entry = &memory_[4u * number];
    entry[0] = static_cast<uint8_t>(address);
    entry[1] = static_cast<uint8_t>(address >> 8);
    entry[2] = static_cast<uint8_t>(address >> 16);
    entry[3] = static_cast<uint8_t>(address >> 24);
}

FarAddress DosMemory::allocate(uint16_t bytes)
{
    if (bytes == 0)
        return 0;
    if (failAllocations_ > 0) {
        --failAllocations_;
        return 0;
    }
    uint16_t paragraphs = static_cast<uint16_t>((bytes + 15u) / 16u);
    uint32_t candidate = arenaFirstSegment;
    for (const auto& block : blocks_) {
        if (candidate + paragraphs <= block.first)
            break;
        candidate = static_cast<uint32_t>(block.first) + block.second.paragraphs;
    }
    if (candidate + paragraphs > arenaEndSegment)
        return 0;
    uint16_t segment = static_cast<uint16_t>(candidate);
    blocks_[segment] = Block{paragraphs, bytes};
    // DOS hands out whatever the memory held; make stale contents visible rather than zero.
    std::fill(&memory_[segment * 16u], &memory_[segment * 16u] + paragraphs * 16u, 0xCC);
    return static_cast<FarAddress>(segment) << 16;
}

void DosMemory::release(FarAddress block)
{
    if (block == 0)
        return;
    liveBlock(block, "released");
    blocks_.erase(segmentOf(block));
}

const DosMemory::Block& DosMemory::liveBlock(FarAddress block, const char* operation) const
{
    auto found = blocks_.find(segmentOf(block));
    if (offsetOf(block) != 0 || found == blocks_.end())
        fail(format("far block %04X:%04X %s, but it is not a live allocated block", segmentOf(block),
                    offsetOf(block), operation));
    return found->second;
}

uint32_t DosMemory::blockByte(FarAddress block, uint16_t offset, bool writing) const
{
    const Block& live = liveBlock(block, writing ? "written" : "read");
    if (offset >= live.bytes)
        fail(format("far %s at offset %u of block %04X:0000, which is %u bytes long", writing ? "write" : "read",
                    offset, segmentOf(block), live.bytes));
    return segmentOf(block) * 16u + offset;
}

uint8_t DosMemory::read(FarAddress block, uint16_t offset) const
{
    uint32_t inBiosData = offsetOf(block) + static_cast<uint32_t>(offset);
    if (segmentOf(block) == biosDataSegment && inBiosData < serialTableBytes)
        return memory_[biosDataSegment * 16u + inBiosData];
    return memory_[blockByte(block, offset, false)];
}

void DosMemory::write(FarAddress block, uint16_t offset, uint8_t value)
{
    memory_[blockByte(block, offset, true)] = value;
}

}  // namespace pcmodel
