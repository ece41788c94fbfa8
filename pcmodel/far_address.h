// Real-mode segment:offset addresses as the vector table and DOS's allocator give them out.
#ifndef PCMODEL_FAR_ADDRESS_H
#define PCMODEL_FAR_ADDRESS_H

#include <stdint.h>

namespace pcmodel {

// Segment in the high word, offset in the low (the form a vector holds).
typedef uint32_t FarAddress;

inline uint16_t segmentOf(FarAddress address) { return static_cast<uint16_t>(address >> 16); }
inline uint16_t offsetOf(FarAddress address) { return static_cast<uint16_t>(address & 0xFFFF); }

}  // namespace pcmodel

#endif
