// The check values of the transfer protocols: CRC-16 of XMODEM and ZMODEM (polynomial 0x1021, MSB first,
// starting at 0) and the CRC-32 of ZMODEM's 32-bit frames (polynomial 0xEDB88320, LSB first).
#ifndef TRANSFER_CRC_H
#define TRANSFER_CRC_H

#include <stdint.h>

namespace transfer {

uint16_t crc16Update(uint16_t crc, uint8_t byte);
uint16_t crc16(const uint8_t* data, uint16_t length, uint16_t crc = 0);

// Starts at 0xFFFFFFFF; the value sent is the complement. Running the check over the data and the four
// bytes sent after it (LSB first) leaves crc32Residue.
uint32_t crc32Update(uint32_t crc, uint8_t byte);
uint32_t crc32(const uint8_t* data, uint16_t length, uint32_t crc = 0xFFFFFFFFul);
const uint32_t crc32Residue = 0xDEBB20E3ul;

}  // namespace transfer

#endif
