// Table-driven CRCs; the tables are computed on first use, so they take no room in the .COM file.
#include "crc.h"

namespace transfer {

namespace {

uint16_t table16[256];
uint32_t table32[256];
bool tablesReady;

void buildTables()
{
    for (uint16_t i = 0; i < 256; ++i) {
        uint16_t c16 = static_cast<uint16_t>(i << 8);
        uint32_t c32 = i;
        for (int bit = 0; bit < 8; ++bit) {
            c16 = static_cast<uint16_t>((c16 & 0x8000) ? (c16 << 1) ^ 0x1021 : c16 << 1);
            c32 = (c32 & 1) ? (c32 >> 1) ^ 0xEDB88320ul : c32 >> 1;
        }
        table16[i] = c16;
        table32[i] = c32;
    }
    tablesReady = true;
}

}  // namespace

uint16_t crc16Update(uint16_t crc, uint8_t byte)
{
    if (!tablesReady)
        buildTables();
    return static_cast<uint16_t>(table16[((crc >> 8) ^ byte) & 0xFF] ^ (crc << 8));
}

uint16_t crc16(const uint8_t* data, uint16_t length, uint16_t crc)
{
    if (!tablesReady)
        buildTables();
    for (const uint8_t* end = data + length; data != end; ++data)
        crc = static_cast<uint16_t>(table16[static_cast<uint8_t>(crc >> 8) ^ *data] ^ (crc << 8));
    return crc;
}

uint32_t crc32Update(uint32_t crc, uint8_t byte)
{
    if (!tablesReady)
        buildTables();
    return table32[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

uint32_t crc32(const uint8_t* data, uint16_t length, uint32_t crc)
{
    if (!tablesReady)
        buildTables();
    for (const uint8_t* end = data + length; data != end; ++data)
        crc = table32[static_cast<uint8_t>(crc) ^ *data] ^ (crc >> 8);
    return crc;
}

}  // namespace transfer
