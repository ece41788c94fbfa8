// ZMODEM, both ways: hex and binary headers with CRC-16 and CRC-32, ZDLE escaping, streamed data
// subpackets, recovery from a damaged or lost subpacket by ZRPOS, cancel by five CANs, and crash recovery
// (a receiver continues a partial file when the sender offers it). Each session call runs a whole
// session on the link, telling the observer of each file, and returns when it is over: a failure that
// ends it has sent the peer the cancel sequence (unless the peer cancelled). Either end asks again after
// 10 s of silence and gives up after 10 tries in a row (every exchange that moves no file forward is
// one); a sender waits 30 s for the answer to its ZEOF, longer than a receiver waits before it asks
// again. The wire side (namespace zmodem) builds and reads single frames.
#ifndef TRANSFER_ZMODEM_H
#define TRANSFER_ZMODEM_H

#include <stdint.h>

#include "link.h"
#include "session.h"

namespace transfer {

struct ZmodemOptions {
    bool resume;         // sending: offer crash recovery (the receiver may ask to start past 0)
    bool escapeControl;  // escape every control character both ways, for lines that eat some of them
};

// Sends the files in turn; a file that cannot be opened is reported and left out, one the receiver
// skips is reported as skipped. The outcome is the session's.
Outcome zmodemSend(Link& link, const char* const* paths, uint16_t count, const ZmodemOptions& options,
                   Observer& observer);
// Receives every file offered into `folder`, each under a safe 8.3 name; a file that fails is kept under
// its partial name, from which a sender that offers crash recovery continues.
Outcome zmodemReceive(Link& link, const char* folder, const ZmodemOptions& options, Observer& observer);

namespace zmodem {

// The frame types.
enum FrameType : uint8_t {
    zrqinit = 0, zrinit = 1, zsinit = 2, zack = 3, zfile = 4, zskip = 5, znak = 6, zabort = 7, zfin = 8,
    zrpos = 9, zdata = 10, zeof = 11, zferr = 12, zcrc = 13, zchallenge = 14, zcompl = 15, zcan = 16,
    zfreecnt = 17, zcommand = 18, zstderr = 19,
};

const uint8_t zpad = '*';
const uint8_t zdle = 0x18;
const uint8_t zbin = 'A';
const uint8_t zhex = 'B';
const uint8_t zbin32 = 'C';

// How a data subpacket ends (after ZDLE).
const uint8_t zcrce = 'h';  // the frame ends, no answer expected; a header follows
const uint8_t zcrcg = 'i';  // the frame goes on, no answer expected
const uint8_t zcrcq = 'j';  // the frame goes on, ZACK expected
const uint8_t zcrcw = 'k';  // the frame ends, ZACK expected
const uint8_t zrub0 = 'l';  // an escaped 7Fh
const uint8_t zrub1 = 'm';  // an escaped FFh

// ZRINIT's capabilities (ZF0).
const uint8_t canFullDuplex = 0x01;
const uint8_t canOverlapIo = 0x02;
const uint8_t canCrc32 = 0x20;
const uint8_t escapeAllControl = 0x40;
// ZFILE's conversion option (ZF0).
const uint8_t binaryFile = 1;
const uint8_t textFile = 2;  // lines end in LF: the receiver ends them its own way (CR LF here)
const uint8_t resumeFile = 3;

struct Header {
    uint8_t type;
    uint8_t data[4];  // ZP0..ZP3 (a position, LSB first), or ZF3..ZF0 (flags, ZF0 last)
    bool crc32;       // came, or goes, as a 32-bit binary header (its data subpackets have CRC-32 too)
};

inline uint32_t position(const Header& h)
{
    return static_cast<uint32_t>(h.data[0]) | static_cast<uint32_t>(h.data[1]) << 8 |
           static_cast<uint32_t>(h.data[2]) << 16 | static_cast<uint32_t>(h.data[3]) << 24;
}
Header makeHeader(uint8_t type, uint32_t positionOrFlags);
inline uint8_t flagZf0(const Header& h) { return h.data[3]; }

// What readHeader and readSubpacket give besides a header or data (the module's Read).
using transfer::Read;

// A frame type's name ("ZRPOS"), or null for a type that has none.
const char* frameName(uint8_t type);

// The wire side, apart from the sessions so that tests can build and check frames.
class Wire {
public:
    explicit Wire(Link& link) : link(link), escapeControl(false) {}

    void sendHexHeader(const Header& h);
    void sendBinaryHeader(const Header& h);
    // A data subpacket: data, ZDLE, `end`, the CRC (32-bit when crc32).
    void sendSubpacket(const uint8_t* data, uint16_t length, uint8_t end, bool crc32);

    // Waits up to timeoutMs for each byte; skips what is not a header (at most about 64 KiB of it).
    Read readHeader(Header& h, uint16_t timeoutMs);
    // Reads a subpacket of at most `capacity` bytes into data; `end` is how it ended.
    Read readSubpacket(uint8_t* data, uint16_t capacity, uint16_t& length, uint8_t& end, bool crc32);
    // Reads ZFILE's subpacket, whose name may be longer than capacity (a path of any depth): the name
    // comes as the file header's name keeper keeps it (its last component, and of a component too long,
    // its start and extension), checked with the rest all the same.
    Read readFileInfo(uint8_t* data, uint16_t capacity, uint16_t& length, uint8_t& end, bool crc32);

    Link& link;
    bool escapeControl;  // escape every control character (the peer asked for it)

private:
    void putEscaped(uint8_t byte);
    void putHex(uint8_t byte);
    // A byte with ZDLE escapes undone: 0..255, 0x100 | end for a subpacket's end, or a negative Read.
    int16_t readUnescaped(uint16_t timeoutMs);
    int16_t readHexByte(uint16_t timeoutMs);
    // readHeader and readSubpacket before the trace: format is the header's ('A', 'B', 'C' or 0 for
    // none yet); checked says that the frame came whole and its check value was compared.
    Read readHeaderBytes(Header& h, uint16_t timeoutMs, uint8_t& format, bool& checked);
    Read readData(uint8_t* data, uint16_t capacity, uint16_t& length, uint8_t& end, bool crc32, bool keepName);
    Read readSubpacketBytes(uint8_t* data, uint16_t capacity, uint16_t& length, uint8_t& end, bool crc32,
                            bool keepName, bool& checked);
    void traceHeader(bool sent, const Header& h, uint8_t format, const char* check);
};

const int16_t gotEnd = 0x100;
const int16_t readCancelled = -3;
const int16_t readDamaged = -4;

}  // namespace zmodem

}  // namespace transfer

#endif
