// ZMODEM headers, hex and binary (CRC-16 and CRC-32), as a receiver reads them off the line. Two kinds of
// input, chosen by the first byte:
//   - any bytes: every header read is bounded in bytes, and a header decoded encodes (hex, and binary in
//     its own CRC) into bytes that decode to the same header;
//   - a header the fuzzer describes, encoded, with one byte of its fields or CRC changed: the decoder
//     never takes it as intact.
#include <string.h>

#include "memory_link.h"

using fuzzing::Input;
using namespace transfer::zmodem;

namespace {

bool sameHeader(const Header& a, const Header& b)
{
    return a.type == b.type && memcmp(a.data, b.data, 4) == 0 && a.crc32 == b.crc32;
}

std::string encode(fuzzing::MemoryLink& m, const Header& h, bool hex)
{
    m.port.sent.clear();
    if (hex)
        m.wire.sendHexHeader(h);
    else
        m.wire.sendBinaryHeader(h);
    return m.port.sent;
}

void roundTrip(fuzzing::MemoryLink& m, const Header& decoded)
{
    for (bool hex : {true, false}) {
        Header h = decoded;
        if (hex)
            h.crc32 = false;
        std::string bytes = encode(m, h, hex);
        FUZZ_CHECK(encode(m, h, hex) == bytes, "the same header encoded twice differs");
        m.feed(bytes);
        Header back;
        FUZZ_CHECK(m.wire.readHeader(back, 10) == Read::ok, "an encoded header does not decode");
        FUZZ_CHECK(sameHeader(back, h), "an encoded header decodes to another");
        FUZZ_CHECK(encode(m, back, hex) == bytes, "a decoded header encodes to other bytes");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzzing::MemoryLink m;
    Input in(data, size);
    uint8_t mode = in.byte();
    m.wire.escapeControl = mode & 0x10;
    if ((mode & 1) == 0) {
        std::string bytes = in.bytes(in.left());
        m.feed(bytes);
        // Each read takes at least one byte or ends the stream, so the stream bounds the reads.
        for (size_t reads = 0; reads <= bytes.size() + 1; ++reads) {
            size_t before = m.port.incoming.size();
            Header h;
            Read r = m.wire.readHeader(h, 10);
            if (r == Read::timeout)
                return 0;
            FUZZ_CHECK(m.port.incoming.size() < before, "a header read took no byte");
            if (r == Read::ok) {
                std::deque<char> rest = m.port.incoming;
                roundTrip(m, h);
                m.port.incoming = rest;
            }
        }
        FUZZ_CHECK(false, "more header reads than bytes");
    }
    Header sent = makeHeader(in.byte(), in.dword());
    uint8_t format = in.byte() % 3;  // hex, binary CRC-16, binary CRC-32
    sent.crc32 = format == 2;
    uint8_t position = in.byte();
    uint8_t change = in.byte();
    if (change == 0)
        change = 1;
    std::string bytes = encode(m, sent, format == 0);
    // The bytes that carry the type, the position and the CRC: for hex, the 14 digits after "**", ZDLE, 'B';
    // for binary, every byte after '*', ZDLE, format that is neither ZDLE nor the byte after one (changing
    // those changes how the rest is read, which a CRC cannot be asked to catch).
    std::vector<size_t> places;
    if (format == 0) {
        for (size_t i = 4; i < 18; ++i)
            places.push_back(i);
    } else {
        for (size_t i = 3; i < bytes.size(); ++i) {
            if (static_cast<uint8_t>(bytes[i]) == zdle) {
                ++i;
                continue;
            }
            places.push_back(i);
        }
    }
    if (places.empty())
        return 0;
    size_t at = places[position % places.size()];
    uint8_t damaged = static_cast<uint8_t>(bytes[at] ^ change);
    uint8_t low = damaged & 0x7F;
    // A damaged byte the reader drops or escapes with (XON, XOFF, ZDLE) shifts the rest: left out.
    if (format != 0 && (damaged == zdle || low == 0x11 || low == 0x13 || (m.wire.escapeControl && (damaged & 0x60) == 0)))
        return 0;
    bytes[at] = static_cast<char>(damaged);
    m.feed(bytes);
    Header got;
    Read r = m.wire.readHeader(got, 10);
    // A hex digit keeps its value with the parity bit set: that change is no damage.
    bool parityOnly = format == 0 && change == 0x80;
    FUZZ_CHECK(r != Read::ok || (parityOnly && sameHeader(got, sent)),
               "a damaged header was taken as intact (format " + std::to_string(format) + ", byte " +
                   std::to_string(at) + ")");
    return 0;
}
