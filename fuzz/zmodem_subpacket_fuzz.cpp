// ZMODEM data subpackets (ZDLE escapes, the four ends, CRC-16 and CRC-32) as a receiver reads them. Two
// kinds of input, chosen by the first byte:
//   - any bytes: reads are bounded, never write past the buffer given (the sanitizer watches it), and
//     what is read intact sends again as bytes that read back the same;
//   - data the fuzzer gives, sent as a subpacket with one byte of its data or CRC changed: the reader
//     never takes it as intact.
#include <string.h>

#include <vector>

#include "memory_link.h"

using fuzzing::Input;
using namespace transfer::zmodem;

namespace {

const uint8_t ends[] = {zcrce, zcrcg, zcrcq, zcrcw};

std::string encode(fuzzing::MemoryLink& m, const uint8_t* data, uint16_t length, uint8_t end, bool crc32)
{
    m.port.sent.clear();
    m.wire.sendSubpacket(data, length, end, crc32);
    return m.port.sent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzzing::MemoryLink m;
    Input in(data, size);
    uint8_t mode = in.byte();
    bool crc32 = mode & 2;
    m.wire.escapeControl = mode & 0x10;
    uint16_t capacity = static_cast<uint16_t>(in.word() % 1025);
    if ((mode & 1) == 0) {
        std::string bytes = in.bytes(in.left());
        m.feed(bytes);
        for (size_t reads = 0; reads <= bytes.size() + 1; ++reads) {
            // Exactly `capacity` bytes, so that a write past them is seen.
            std::vector<uint8_t> buffer(capacity);
            uint16_t length = 0xFFFF;
            uint8_t end = 0;
            size_t before = m.port.incoming.size();
            Read r = m.wire.readSubpacket(buffer.data(), capacity, length, end, crc32);
            if (r == Read::timeout)
                return 0;
            FUZZ_CHECK(length <= capacity, "a subpacket longer than its buffer");
            FUZZ_CHECK(m.port.incoming.size() < before, "a subpacket read took no byte");
            if (r == Read::ok) {
                FUZZ_CHECK(memchr(ends, end, sizeof ends) != nullptr, "an intact subpacket with no end");
                std::deque<char> rest = m.port.incoming;
                std::string again = encode(m, buffer.data(), length, end, crc32);
                m.feed(again);
                std::vector<uint8_t> back(capacity);
                uint16_t backLength;
                uint8_t backEnd;
                FUZZ_CHECK(m.wire.readSubpacket(back.data(), capacity, backLength, backEnd, crc32) == Read::ok,
                           "a subpacket sent again does not read back");
                FUZZ_CHECK(backLength == length && backEnd == end && memcmp(back.data(), buffer.data(), length) == 0,
                           "a subpacket sent again reads back otherwise");
                FUZZ_CHECK(m.port.incoming.empty() || (end == zcrcw && m.port.incoming.size() == 1),
                           "a subpacket sent again leaves bytes unread");
                m.port.incoming = rest;
            }
        }
        FUZZ_CHECK(false, "more subpacket reads than bytes");
    }
    uint8_t end = ends[in.byte() % 4];
    uint16_t position = in.word();
    uint8_t change = in.byte();
    if (change == 0)
        change = 1;
    std::string payload = in.bytes(capacity);
    std::string bytes = encode(m, reinterpret_cast<const uint8_t*>(payload.data()),
                               static_cast<uint16_t>(payload.size()), end, crc32);
    // The data and CRC bytes that stand alone: a ZDLE or the byte after one (the end among them), and the
    // XON after ZCRCW, decide how the rest is read, which no CRC can be asked to catch.
    std::vector<size_t> places;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (static_cast<uint8_t>(bytes[i]) == zdle) {
            ++i;
            continue;
        }
        if (end == zcrcw && i + 1 == bytes.size())
            continue;
        places.push_back(i);
    }
    if (places.empty())
        return 0;
    size_t at = places[position % places.size()];
    uint8_t damaged = static_cast<uint8_t>(bytes[at] ^ change);
    uint8_t low = damaged & 0x7F;
    if (damaged == zdle || low == 0x11 || low == 0x13 || (m.wire.escapeControl && (damaged & 0x60) == 0))
        return 0;
    bytes[at] = static_cast<char>(damaged);
    m.feed(bytes);
    std::vector<uint8_t> buffer(1024);
    uint16_t length;
    uint8_t gotEnd;
    Read r = m.wire.readSubpacket(buffer.data(), 1024, length, gotEnd, crc32);
    FUZZ_CHECK(r != Read::ok, "a damaged subpacket was taken as intact (byte " + std::to_string(at) + ")");
    return 0;
}
