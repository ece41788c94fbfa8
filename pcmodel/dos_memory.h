// The modelled PC's memory: the real-mode megabyte, the interrupt vector table at its bottom, and the
// far blocks DOS's allocator hands out.
#ifndef PCMODEL_DOS_MEMORY_H
#define PCMODEL_DOS_MEMORY_H

#include <stdint.h>

#include <map>
#include <vector>

#include "far_address.h"

namespace pcmodel {

// Plain storage: the DOS calls' interrupt points are the machine's, not the memory's.
class DosMemory {
public:
    DosMemory();

    uint8_t* bytes() { return memory_.data(); }

    // The vector table holds real segment:offset values, as DOS's get and set vector calls see them.
    FarAddress vector(uint8_t number) const;
    void setVector(uint8_t number, FarAddress address);

    // Far blocks: 0 for an allocation of nothing, or when the arena is full or a failure was asked for.
    FarAddress allocate(uint16_t bytes);
    void release(FarAddress block);  // 0 is released as nothing
    // Fails outside a live block, except that the BIOS's table of serial ports (0040:0000 to 0040:0007,
    // COM1 to COM4's bases) may be read.
    uint8_t read(FarAddress block, uint16_t offset) const;
    static const uint16_t biosDataSegment = 0x0040;
    static const uint16_t serialTableBytes = 8;
    void write(FarAddress block, uint16_t offset, uint8_t value);
    void failNextAllocations(unsigned count) { failAllocations_ = count; }
    unsigned liveBlocks() const { return static_cast<unsigned>(blocks_.size()); }

private:
    struct Block {
        uint16_t paragraphs;
        uint16_t bytes;
    };
    const Block& liveBlock(FarAddress block, const char* operation) const;
    // The byte `offset` into a live block, failing loudly past its end.
    uint32_t blockByte(FarAddress block, uint16_t offset, bool writing) const;

    std::vector<uint8_t> memory_;
    std::map<uint16_t, Block> blocks_;  // by segment
    unsigned failAllocations_ = 0;
};

}  // namespace pcmodel

#endif
