// ZMODEM. A receiver asks again after 10 s of silence, and either end gives up after 10 tries in a row;
// a header is looked for through at most 64 KiB of other bytes (what a streaming sender still has on the
// way after a ZRPOS).
#include "zmodem.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crc.h"
#include "file_header.h"
#include "files.h"
#include "trace.h"

namespace transfer {

namespace zmodem {

namespace {

const uint16_t headerTimeoutMs = 10000;
const uint16_t maxTries = 10;
// A receiver that lost data and then its ZRPOS asks again only once its own wait for a header runs out
// (10 s for most), and a ZEOF at a position it does not have starts that wait afresh: a ZEOF repeated
// as often as that would keep it from ever asking. So ZEOF waits 30 s for its answer, and is sent 4
// times, 2 minutes in all, before the sender gives up.
const uint16_t eofAnswerMs = 30000;
const uint16_t eofTries = 4;
const uint32_t maxGarbage = 65536ul;
const uint16_t subpacketSize = 1024;     // what the sender sends
const uint16_t largestSubpacket = 8192;  // what the receiver takes
const uint8_t cancelsToAbort = 5;

bool isHexDigit(int16_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// A negative code from Link::get or readUnescaped as a Read.
Read readOf(int16_t code)
{
    switch (code) {
    case cancelledHere: return Read::cancelledHere;
    case timedOut: return Read::timeout;
    case readCancelled: return Read::cancelled;
    default: return Read::damaged;
    }
}

const char* endName(uint8_t end)
{
    switch (end) {
    case zcrce: return "ZCRCE";
    case zcrcg: return "ZCRCG";
    case zcrcq: return "ZCRCQ";
    case zcrcw: return "ZCRCW";
    default: return "?";
    }
}

const char* failedRead(Read read)
{
    switch (read) {
    case Read::timeout: return "timeout";
    case Read::cancelled: return "cancelled by the other end";
    case Read::cancelledHere: return "cancelled here";
    default: return "damaged";
    }
}

const char* formatName(uint8_t format) { return format == zhex ? "hex" : format == zbin ? "bin16" : "bin32"; }

// What each byte value is to the wire, in bits: escaped when sent (ZDLE, DLE, XON, XOFF, with and without
// the parity bit), not plain data when received (ZDLE starts an escape; XON and XOFF are flow control),
// and a control character (escaped both ways when the line asks for it). Built on first use.
const uint8_t escapedSent = 0x01;
const uint8_t specialReceived = 0x02;
const uint8_t control = 0x04;
uint8_t byteKinds[256];

const uint8_t* kinds()
{
    if (byteKinds[zdle] == 0) {
        for (uint16_t b = 0; b < 256; ++b) {
            uint8_t low = static_cast<uint8_t>(b & 0x7F);
            uint8_t kind = (b & 0x60) == 0 ? control : 0;
            if (low == zdle || low == Ascii::dle || low == Ascii::xon || low == Ascii::xoff)
                kind |= escapedSent;
            if (b == zdle || low == Ascii::xon || low == Ascii::xoff)
                kind |= specialReceived;
            byteKinds[b] = kind;
        }
    }
    return byteKinds;
}

}  // namespace

const char* frameName(uint8_t type)
{
    static const char* const names[] = {
        "ZRQINIT", "ZRINIT", "ZSINIT", "ZACK", "ZFILE", "ZSKIP", "ZNAK", "ZABORT", "ZFIN", "ZRPOS",
        "ZDATA", "ZEOF", "ZFERR", "ZCRC", "ZCHALLENGE", "ZCOMPL", "ZCAN", "ZFREECNT", "ZCOMMAND", "ZSTDERR",
    };
    return type < sizeof names / sizeof names[0] ? names[type] : nullptr;
}

// "ZRPOS hex pos 1024", or with the flags ZF0 to ZF3 for the frames that carry flags, and what the check
// value said of a frame received.
void Wire::traceHeader(bool sent, const Header& h, uint8_t format, const char* check)
{
    Trace* trace = link.trace();
    if (trace == nullptr)
        return;
    char type[12];
    if (frameName(h.type) != nullptr)
        strcpy(type, frameName(h.type));
    else
        snprintf(type, sizeof type, "type %u", h.type);
    bool flags = h.type == zrqinit || h.type == zrinit || h.type == zsinit || h.type == zfile || h.type == zcommand;
    if (flags)
        trace->frame(sent, "%s %s flags %02x %02x %02x %02x%s%s", type, formatName(format), h.data[3], h.data[2],
                     h.data[1], h.data[0], check[0] ? " crc " : "", check);
    else
        trace->frame(sent, "%s %s pos %lu%s%s", type, formatName(format), static_cast<unsigned long>(position(h)),
                     check[0] ? " crc " : "", check);
}

Header makeHeader(uint8_t type, uint32_t positionOrFlags)
{
    Header h;
    h.type = type;
    for (int i = 0; i < 4; ++i)
        h.data[i] = static_cast<uint8_t>(positionOrFlags >> (8 * i));
    h.crc32 = false;
    return h;
}

// ---- sending ------------------------------------------------------------------------------------

void Wire::putEscaped(uint8_t byte)
{
    if (kinds()[byte] & (escapeControl ? escapedSent | control : escapedSent)) {
        link.put(zdle);
        link.put(static_cast<uint8_t>(byte ^ 0x40));
    } else {
        link.put(byte);
    }
}

void Wire::putHex(uint8_t byte)
{
    static const char digits[] = "0123456789abcdef";
    link.put(static_cast<uint8_t>(digits[byte >> 4]));
    link.put(static_cast<uint8_t>(digits[byte & 0x0F]));
}

void Wire::sendHexHeader(const Header& h)
{
    link.put(zpad);
    link.put(zpad);
    link.put(zdle);
    link.put(zhex);
    putHex(h.type);
    uint16_t crc = crc16Update(0, h.type);
    for (int i = 0; i < 4; ++i) {
        putHex(h.data[i]);
        crc = crc16Update(crc, h.data[i]);
    }
    putHex(static_cast<uint8_t>(crc >> 8));
    putHex(static_cast<uint8_t>(crc));
    traceHeader(true, h, zhex, "");
    link.put(Ascii::cr);
    link.put(Ascii::lf | 0x80);
    // XON restarts a sender that a stray XOFF stopped; ZFIN and ZACK go without, as the last word.
    if (h.type != zfin && h.type != zack)
        link.put(Ascii::xon);
}

void Wire::sendBinaryHeader(const Header& h)
{
    traceHeader(true, h, h.crc32 ? zbin32 : zbin, "");
    link.put(zpad);
    link.put(zdle);
    link.put(h.crc32 ? zbin32 : zbin);
    putEscaped(h.type);
    if (h.crc32) {
        uint32_t crc = crc32Update(0xFFFFFFFFul, h.type);
        for (int i = 0; i < 4; ++i) {
            putEscaped(h.data[i]);
            crc = crc32Update(crc, h.data[i]);
        }
        crc = ~crc;
        for (int i = 0; i < 4; ++i)
            putEscaped(static_cast<uint8_t>(crc >> (8 * i)));
    } else {
        uint16_t crc = crc16Update(0, h.type);
        for (int i = 0; i < 4; ++i) {
            putEscaped(h.data[i]);
            crc = crc16Update(crc, h.data[i]);
        }
        putEscaped(static_cast<uint8_t>(crc >> 8));
        putEscaped(static_cast<uint8_t>(crc));
    }
}

void Wire::sendSubpacket(const uint8_t* data, uint16_t length, uint8_t end, bool crc32)
{
    if (Trace* trace = link.trace())
        trace->frame(true, "data %u %s %s", length, endName(end), crc32 ? "crc32" : "crc16");
    // Runs of bytes that go as they are, and the escaped ones, gathered in a staging buffer that goes to
    // the port whole.
    const uint8_t* kind = kinds();
    uint8_t mask = escapeControl ? escapedSent | control : escapedSent;
    uint8_t out[256 + 2];
    uint16_t used = 0;
    const uint8_t* stop = data + length;
    for (const uint8_t* p = data; p != stop;) {
        uint16_t room = static_cast<uint16_t>(256 - used);
        const uint8_t* runEnd = stop - p > room ? p + room : stop;
        const uint8_t* q = p;
        while (q != runEnd && !(kind[*q] & mask))
            ++q;
        memcpy(out + used, p, static_cast<size_t>(q - p));
        used = static_cast<uint16_t>(used + (q - p));
        p = q;
        if (p != runEnd) {
            out[used++] = zdle;
            out[used++] = static_cast<uint8_t>(*p++ ^ 0x40);
        }
        if (used >= 256) {
            link.put(out, used);
            used = 0;
        }
    }
    out[used++] = zdle;
    out[used++] = end;
    link.put(out, used);
    if (crc32) {
        uint32_t crc = ~crc32Update(transfer::crc32(data, length), end);
        for (int i = 0; i < 4; ++i)
            putEscaped(static_cast<uint8_t>(crc >> (8 * i)));
    } else {
        uint16_t crc = crc16Update(crc16(data, length), end);
        putEscaped(static_cast<uint8_t>(crc >> 8));
        putEscaped(static_cast<uint8_t>(crc));
    }
    if (end == zcrcw)
        link.put(Ascii::xon);
}

// ---- receiving ----------------------------------------------------------------------------------

int16_t Wire::readUnescaped(uint16_t timeoutMs)
{
    int16_t c;
    for (;;) {
        c = link.get(timeoutMs);
        if (c < 0)
            return c;
        if (c == zdle)
            break;
        // XON and XOFF are flow control, never data: data has them escaped.
        uint8_t low = static_cast<uint8_t>(c & 0x7F);
        if (low == Ascii::xon || low == Ascii::xoff)
            continue;
        if (escapeControl && (c & 0x60) == 0)
            continue;
        return c;
    }
    for (uint8_t cancels = 1;;) {
        c = link.get(timeoutMs);
        if (c < 0)
            return c;
        if (c == zdle) {
            if (++cancels == cancelsToAbort)
                return readCancelled;
            continue;
        }
        if (cancels > 1)
            return readDamaged;
        switch (c) {
        case zcrce:
        case zcrcg:
        case zcrcq:
        case zcrcw: return static_cast<int16_t>(gotEnd | c);
        case zrub0: return 0x7F;
        case zrub1: return 0xFF;
        case Ascii::xon:
        case Ascii::xon | 0x80:
        case Ascii::xoff:
        case Ascii::xoff | 0x80: continue;
        default: return (c & 0x60) == 0x40 ? static_cast<int16_t>(c ^ 0x40) : readDamaged;
        }
    }
}

int16_t Wire::readHexByte(uint16_t timeoutMs)
{
    int16_t value = 0;
    for (int i = 0; i < 2; ++i) {
        int16_t c = link.get(timeoutMs);
        if (c < 0)
            return c;
        c &= 0x7F;
        if (!isHexDigit(c))
            return readDamaged;
        value = static_cast<int16_t>(value << 4 | (c <= '9' ? c - '0' : c - 'a' + 10));
    }
    return value;
}

Read Wire::readHeader(Header& h, uint16_t timeoutMs)
{
    uint8_t format = 0;
    bool checked = false;
    Read read = readHeaderBytes(h, timeoutMs, format, checked);
    if (checked)
        traceHeader(false, h, format, read == Read::ok ? "ok" : "bad");
    else if (Trace* trace = link.trace())
        trace->frame(false, "header %s", failedRead(read));
    return read;
}

Read Wire::readHeaderBytes(Header& h, uint16_t timeoutMs, uint8_t& format, bool& checked)
{
    uint8_t cancels = 0;
    for (uint32_t garbage = 0; garbage < maxGarbage; ++garbage) {
        int16_t c = link.get(timeoutMs);
        if (c == timedOut)
            return Read::timeout;
        if (c == cancelledHere)
            return Read::cancelledHere;
        if (c == zdle) {
            if (++cancels == cancelsToAbort)
                return Read::cancelled;
            continue;
        }
        cancels = 0;
        if (c != zpad)
            continue;
        // One or two ZPADs, ZDLE, the format; a line of nothing but ZPADs is garbage like any other.
        do
            c = link.get(timeoutMs);
        while (c == zpad && ++garbage < maxGarbage);
        if (c != zdle)
            continue;
        c = link.get(timeoutMs);
        if (c < 0)
            return readOf(c);
        uint8_t bytes[9];
        uint8_t count;
        if (c == zhex) {
            count = 7;
            for (uint8_t i = 0; i < count; ++i) {
                int16_t b = readHexByte(timeoutMs);
                if (b < 0)
                    return readOf(b);
                bytes[i] = static_cast<uint8_t>(b);
            }
            // CR and LF (with or without the parity bit) end a hex header; XON may follow them.
            int16_t end = link.get(100);
            if ((end & 0x7F) == Ascii::cr)
                link.get(100);
        } else if (c == zbin || c == zbin32) {
            count = c == zbin ? 7 : 9;
            for (uint8_t i = 0; i < count; ++i) {
                int16_t b = readUnescaped(timeoutMs);
                if (b < 0 || b >= gotEnd)
                    return readOf(b < 0 ? b : readDamaged);
                bytes[i] = static_cast<uint8_t>(b);
            }
        } else {
            continue;
        }
        h.type = bytes[0];
        memcpy(h.data, bytes + 1, 4);
        h.crc32 = count == 9;
        format = static_cast<uint8_t>(c);
        checked = true;
        bool intact = h.crc32 ? transfer::crc32(bytes, 9) == crc32Residue : crc16(bytes, 7) == 0;
        return intact ? Read::ok : Read::damaged;
    }
    return Read::damaged;
}

Read Wire::readSubpacket(uint8_t* data, uint16_t capacity, uint16_t& length, uint8_t& end, bool crc32)
{
    return readData(data, capacity, length, end, crc32, false);
}

Read Wire::readFileInfo(uint8_t* data, uint16_t capacity, uint16_t& length, uint8_t& end, bool crc32)
{
    return readData(data, capacity, length, end, crc32, true);
}

Read Wire::readData(uint8_t* data, uint16_t capacity, uint16_t& length, uint8_t& end, bool crc32, bool keepName)
{
    bool checked = false;
    Read read = readSubpacketBytes(data, capacity, length, end, crc32, keepName, checked);
    if (Trace* trace = link.trace()) {
        if (checked)
            trace->frame(false, "data %u %s %s %s", length, endName(end), crc32 ? "crc32" : "crc16",
                         read == Read::ok ? "ok" : "bad");
        else
            trace->frame(false, "data %s", failedRead(read));
    }
    return read;
}

Read Wire::readSubpacketBytes(uint8_t* data, uint16_t capacity, uint16_t& length, uint8_t& end, bool crc32,
                              bool keepName, bool& checked)
{
    length = 0;
    // The check over what is not in data as it came: a file's name is kept apart until its zero, and only
    // the name keeper's part of it is stored, so its bytes are counted one by one.
    uint32_t check32 = 0xFFFFFFFFul;
    uint16_t check16 = 0;
    bool ended = false;
    if (keepName && capacity > 0) {
        uint16_t nameRoom = capacity < maxPath ? static_cast<uint16_t>(capacity - 1) : static_cast<uint16_t>(maxPath - 1);
        NameKeeper name(reinterpret_cast<char*>(data), nameRoom);
        for (;;) {
            int16_t c = readUnescaped(headerTimeoutMs);
            if (c < 0)
                return readOf(c);
            if (c >= gotEnd) {
                end = static_cast<uint8_t>(c);
                ended = true;
                break;
            }
            uint8_t byte = static_cast<uint8_t>(c);
            if (crc32)
                check32 = crc32Update(check32, byte);
            else
                check16 = crc16Update(check16, byte);
            if (byte == 0)
                break;
            name.add(static_cast<char>(byte));
        }
        length = name.size();
        if (!ended)
            data[length++] = 0;
    }
    uint16_t counted = length;  // data before this is in the check already
    const uint8_t* kind = kinds();
    uint8_t mask = escapeControl ? specialReceived | control : specialReceived;
    while (!ended) {
        // A run of plain data straight from what the link holds; anything else goes the long way.
        uint16_t held;
        const uint8_t* p = link.held(held);
        uint16_t room = static_cast<uint16_t>(capacity - length);
        const uint8_t* stop = p + (held < room ? held : room);
        const uint8_t* q = p;
        while (q != stop && !(kind[*q] & mask))
            ++q;
        if (q != p) {
            uint16_t run = static_cast<uint16_t>(q - p);
            memcpy(data + length, p, run);
            link.take(run);
            length = static_cast<uint16_t>(length + run);
            continue;
        }
        int16_t c = readUnescaped(headerTimeoutMs);
        if (c < 0)
            return readOf(c);
        if (c >= gotEnd) {
            end = static_cast<uint8_t>(c);
            break;
        }
        if (length == capacity)
            return Read::damaged;
        data[length++] = static_cast<uint8_t>(c);
    }
    uint16_t stored = static_cast<uint16_t>(length - counted);
    if (crc32)
        check32 = transfer::crc32(data + counted, stored, check32);
    else
        check16 = crc16(data + counted, stored, check16);
    uint8_t check[4];
    uint8_t checkLength = crc32 ? 4 : 2;
    for (uint8_t i = 0; i < checkLength; ++i) {
        int16_t c = readUnescaped(headerTimeoutMs);
        if (c < 0 || c >= gotEnd)
            return readOf(c < 0 ? c : readDamaged);
        check[i] = static_cast<uint8_t>(c);
    }
    checked = true;
    bool intact;
    if (crc32)
        intact = transfer::crc32(check, 4, crc32Update(check32, end)) == crc32Residue;
    else
        intact = crc16(check, 2, crc16Update(check16, end)) == 0;
    return intact ? Read::ok : Read::damaged;
}

}  // namespace zmodem

using namespace zmodem;

namespace {

struct Buffer {
    uint8_t data[subpacketSize];
};

// ---- the sending session ------------------------------------------------------------------------

class Sender {
public:
    Sender(Link& link, const ZmodemOptions& options, Observer& observer)
        : wire(link), link(link), options(options), observer(observer), crc32(false)
    {
        wire.escapeControl = options.escapeControl;
    }

    Outcome start();
    // The file's outcome; a failure of the session as a whole ends the batch (sessionOver).
    Outcome sendFile(const char* path, uint16_t filesLeft, uint32_t bytesLeft, bool& sessionOver);
    Outcome finish();

    Outcome abort(Failure failure, uint16_t dosError = 0) { return link.abort(failure, dosError); }

private:
    Outcome offer(SourceFile& file, const char* path, uint16_t filesLeft, uint32_t bytesLeft, uint32_t& from);
    Outcome stream(SourceFile& file, uint32_t from);
    void sendHeader(uint8_t type, uint32_t value)
    {
        Header h = makeHeader(type, value);
        h.crc32 = crc32;
        wire.sendBinaryHeader(h);
    }
    // A header the receiver sent while we stream: true (with h) when one came.
    bool peekHeader(Header& h, Read& read);
    // ZEOF sent, and the receiver's answer to it (ZRINIT, ZRPOS, ZSKIP, or a cancel) in h and read;
    // false when none came within eofAnswerMs.
    bool awaitEndAnswer(Header& h, Read& read);

    Wire wire;
    Link& link;
    const ZmodemOptions& options;
    Observer& observer;
    bool crc32;
    FileProgress progress;
    Buffer buffer;
};

Outcome Sender::start()
{
    link.putText("rz\r");
    for (uint16_t attempt = 0; attempt < maxTries; ++attempt) {
        wire.sendHexHeader(makeHeader(zrqinit, 0));
        Header h;
        Read read = wire.readHeader(h, headerTimeoutMs);
        if (read == Read::cancelled || read == Read::cancelledHere)
            return abort(outcomeOf(read).failure);
        if (read != Read::ok)
            continue;
        if (h.type == zrinit) {
            crc32 = (flagZf0(h) & canCrc32) != 0;
            if (flagZf0(h) & escapeAllControl)
                wire.escapeControl = true;
            return success();
        }
        if (h.type == zchallenge)
            wire.sendHexHeader(makeHeader(zack, position(h)));
        if (h.type == zrqinit)
            return abort(Failure::protocol);  // the other end is sending too
    }
    return abort(Failure::timeout);
}

Outcome Sender::offer(SourceFile& file, const char* path, uint16_t filesLeft, uint32_t bytesLeft, uint32_t& from)
{
    // YMODEM's header, then the files and bytes left.
    char* p = reinterpret_cast<char*>(buffer.data) +
              encodeFileHeader(path, file.size, file.unixTime, buffer.data, sizeof buffer.data);
    *p++ = ' ';
    p = putNumber(p, filesLeft, 10);
    *p++ = ' ';
    p = putNumber(p, bytesLeft, 10);
    uint16_t length = static_cast<uint16_t>(p + 1 - reinterpret_cast<char*>(buffer.data));

    // Every header that is not the answer counts as a try: a receiver that only repeats ZRINIT, or asks
    // for check values without end, cannot keep the offer going for ever.
    bool send = true;
    uint16_t timeout = headerTimeoutMs;
    for (uint16_t attempt = 0; attempt < maxTries; ++attempt) {
        if (send) {
            Header offerHeader = makeHeader(zfile, 0);
            offerHeader.data[3] = options.resume ? resumeFile : binaryFile;
            offerHeader.crc32 = crc32;
            wire.sendBinaryHeader(offerHeader);
            wire.sendSubpacket(buffer.data, length, zcrcw, crc32);
            timeout = headerTimeoutMs;
            send = false;
        }
        Header h;
        Read read = wire.readHeader(h, timeout);
        if (read == Read::cancelled || read == Read::cancelledHere)
            return abort(outcomeOf(read).failure);
        if (read == Read::ok && h.type == zrpos) {
            from = position(h);
            return success();
        }
        if (read == Read::ok && h.type == zskip)
            return failed(Failure::skipped);
        if (read == Read::ok && h.type == zrinit) {
            // Perhaps one the receiver repeated before our offer reached it: the answer to the offer may
            // still follow, and offering a file twice confuses some receivers.
            timeout = 1000;
            continue;
        }
        if (read == Read::ok && h.type == zcrc) {
            // The receiver compares a partial file with the start of ours: the CRC-32 of as many bytes
            // as it has (0: the whole file).
            uint32_t left = position(h) == 0 ? file.size : position(h);
            uint32_t crc = 0xFFFFFFFFul;
            uint8_t chunk[256];
            uint16_t got = 0;
            file.seek(0);
            while (left > 0 &&
                   file.read(chunk, left < sizeof chunk ? static_cast<uint16_t>(left) : sizeof chunk, got) ==
                       platform::FileError::none &&
                   got > 0) {
                crc = transfer::crc32(chunk, got, crc);
                left -= got;
            }
            sendHeader(zcrc, ~crc);
            continue;
        }
        // No answer, a damaged one or ZNAK: the offer did not arrive.
        send = true;
        ++progress.retries;
    }
    return abort(Failure::timeout);
}

bool Sender::peekHeader(Header& h, Read& read)
{
    for (;;) {
        int16_t c = link.get(0);
        if (c == timedOut)
            return false;
        if (c == cancelledHere) {
            read = Read::cancelledHere;
            return true;
        }
        if (c == zpad || c == zdle) {
            // A header's bytes come back to back: one cut short by the line must not stall the stream
            // for a whole header timeout.
            link.unget(static_cast<uint8_t>(c));
            read = wire.readHeader(h, 1000);
            return true;
        }
        link.countNoise();
    }
}

bool Sender::awaitEndAnswer(Header& h, Read& read)
{
    sendHeader(zeof, progress.bytes);
    uint32_t sent = platform::milliseconds();
    for (;;) {
        uint32_t waited = platform::milliseconds() - sent;
        if (waited >= eofAnswerMs)
            return false;
        read = wire.readHeader(h, static_cast<uint16_t>(eofAnswerMs - waited));
        if (read == Read::cancelled || read == Read::cancelledHere)
            return true;
        // ZACK, and damaged headers (the receiver says again if it matters), need nothing.
        if (read == Read::ok && (h.type == zrinit || h.type == zrpos || h.type == zskip))
            return true;
    }
}

Outcome Sender::stream(SourceFile& file, uint32_t from)
{
    uint16_t sameSpot = 0;
    uint32_t lastRestart = 0xFFFFFFFFul;
    for (uint16_t restarts = 0;;) {
        uint16_t error = file.seek(from);
        if (error != platform::FileError::none)
            return abort(Failure::localFile, error);
        progress.bytes = from;
        sendHeader(zdata, from);
        bool restart = false;
        while (!restart) {
            uint16_t got;
            if ((error = file.read(buffer.data, subpacketSize, got)) != platform::FileError::none)
                return abort(Failure::localFile, error);
            bool last = progress.bytes + got >= file.size;
            wire.sendSubpacket(buffer.data, got, last ? zcrce : zcrcg, crc32);
            progress.bytes += got;
            observer.fileProgress(progress);
            Header h;
            Read read = Read::ok;
            if (last) {
                for (uint16_t attempt = 0; !awaitEndAnswer(h, read); ++attempt) {
                    if (attempt + 1 == eofTries)
                        return abort(Failure::timeout);
                    ++progress.retries;
                }
            } else if (!peekHeader(h, read)) {
                continue;
            }
            if (read == Read::cancelled || read == Read::cancelledHere)
                return abort(outcomeOf(read).failure);
            if (read != Read::ok)
                continue;  // a damaged header: the receiver says again if it matters
            switch (h.type) {
            // Ready for the next file before this one's end: the receiver did not take it.
            case zrinit: return last ? success() : failed(Failure::skipped);
            case zskip: return failed(Failure::skipped);
            case zrpos:
                from = position(h);
                if (from > file.size)
                    return abort(Failure::protocol);
                ++progress.errors;
                ++progress.retries;
                // The same spot failing again and again is a line that cannot carry this file.
                sameSpot = from == lastRestart ? static_cast<uint16_t>(sameSpot + 1) : 0;
                lastRestart = from;
                if (sameSpot >= 2 * maxTries || ++restarts > 1000)
                    return abort(Failure::tooManyErrors);
                restart = true;
                break;
            default: break;  // ZACK and the like need nothing
            }
        }
    }
}

Outcome Sender::sendFile(const char* path, uint16_t filesLeft, uint32_t bytesLeft, bool& sessionOver)
{
    sessionOver = false;
    SourceFile file;
    startProgress(progress, path, path, 0);
    uint16_t error = file.open(path);
    if (error != platform::FileError::none) {
        Outcome outcome = failed(Failure::localFile, error);
        observer.fileFinished(progress, outcome);
        return outcome;
    }
    progress.size = file.size;
    observer.fileStarted(progress);
    uint32_t from = 0;
    Outcome outcome = offer(file, path, filesLeft, bytesLeft, from);
    if (outcome.failure == Failure::none) {
        if (from > file.size) {
            outcome = abort(Failure::protocol);
        } else {
            progress.resumedFrom = from;
            outcome = stream(file, from);
        }
    }
    sessionOver = outcome.failure != Failure::none && outcome.failure != Failure::skipped;
    if (sessionOver)
        link.drain();
    observer.fileFinished(progress, outcome);
    return outcome;
}

Outcome Sender::finish()
{
    for (uint16_t attempt = 0; attempt < maxTries; ++attempt) {
        wire.sendHexHeader(makeHeader(zfin, 0));
        Header h;
        Read read = wire.readHeader(h, headerTimeoutMs);
        if (read == Read::cancelled || read == Read::cancelledHere)
            return abort(outcomeOf(read).failure);
        if (read == Read::ok && h.type == zfin) {
            link.putText("OO");
            link.drain();
            return success();
        }
    }
    return abort(Failure::timeout);
}

// ---- the receiving session ----------------------------------------------------------------------

class Receiver : public StartCheck {
public:
    Receiver(Link& link, const char* folder, const ZmodemOptions& options, Observer& observer)
        : wire(link), link(link), folder(folder), options(options), observer(observer),
          data(static_cast<uint8_t*>(malloc(largestSubpacket))), capacity(largestSubpacket), interrupted(Read::ok)
    {
        wire.escapeControl = options.escapeControl;
        // Without the memory, subpackets of up to 1 KiB are taken, as most senders send.
        if (data == nullptr) {
            data = fallback.data;
            capacity = sizeof fallback.data;
        }
    }
    ~Receiver()
    {
        if (data != fallback.data)
            free(data);
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    Outcome run();

    Outcome abort(Failure failure, uint16_t dosError = 0) { return link.abort(failure, dosError); }

    // The ZCRC exchange: asked with the length, the sender answers with its check value.
    bool senderCrc(uint32_t length, uint32_t& crc) override;

private:
    void sendReady()
    {
        uint8_t flags = canFullDuplex | canOverlapIo | canCrc32;
        if (options.escapeControl)
            flags |= escapeAllControl;
        wire.sendHexHeader(makeHeader(zrinit, static_cast<uint32_t>(flags) << 24));
    }
    void sendPosition(uint32_t at) { wire.sendHexHeader(makeHeader(zrpos, at)); }
    // The file offered with ZFILE (its subpacket read); the file's outcome. A failure that ends the
    // session sets sessionOver.
    Outcome receiveFile(const Header& offer, bool& sessionOver);
    // text: the sender's LF line ends are written as CR LF.
    Outcome receiveData(ReceivedFile& file, bool text);
    Outcome writeText(ReceivedFile& file, const uint8_t* bytes, uint16_t length);
    // Reads and drops the subpacket of a ZFILE that is not taken (one sent again).
    void skipOffer(const Header& offer)
    {
        uint16_t length;
        uint8_t end;
        wire.readFileInfo(data, capacity, length, end, offer.crc32);
    }

    Wire wire;
    Link& link;
    const char* folder;
    const ZmodemOptions& options;
    Observer& observer;
    FileProgress progress;
    // Where subpackets are read: 8 KiB from the heap, or the fallback.
    uint8_t* data;
    uint16_t capacity;
    Buffer fallback;
    FileHeader header;
    Read interrupted;     // a cancel that came during the ZCRC exchange, which has no outcome of its own
    uint8_t lastWritten;  // a text file's last byte, so that a CR LF split between subpackets stays one
};

Outcome Receiver::run()
{
    // Exchanges in a row that brought no file forward: a damaged or missing header, a repeated ZRQINIT
    // or ZEOF, a ZRINIT (the other end is a receiver too), an offer that could not be taken.
    uint16_t idle = 0;
    sendReady();
    for (;;) {
        Header h;
        Read read = wire.readHeader(h, headerTimeoutMs);
        if (read == Read::cancelled || read == Read::cancelledHere)
            return abort(outcomeOf(read).failure);
        bool progressed = false;
        if (read == Read::ok && h.type == zfile) {
            bool sessionOver;
            Outcome outcome = receiveFile(h, sessionOver);
            if (sessionOver)
                return outcome;
            progressed = outcome.failure == Failure::none;
        } else if (read == Read::ok && h.type == zfin) {
            wire.sendHexHeader(makeHeader(zfin, 0));
            // "OO" is the sender's last word; it may not come at all.
            link.get(1000);
            link.get(100);
            link.drain();
            return success();
        }
        if (progressed) {
            idle = 0;
        } else if (++idle >= maxTries) {
            return abort(read == Read::timeout ? Failure::timeout : Failure::tooManyErrors);
        }
        if (read == Read::ok && h.type == zsinit) {
            uint16_t length;
            uint8_t end;
            if (wire.readSubpacket(data, capacity, length, end, h.crc32) == Read::ok)
                wire.sendHexHeader(makeHeader(zack, 0));
            else
                wire.sendHexHeader(makeHeader(znak, 0));
        } else if (read == Read::ok && h.type == zcommand) {
            // Commands from the far end are never run.
            wire.sendHexHeader(makeHeader(zcompl, 1));
        } else {
            sendReady();
        }
    }
}

bool Receiver::senderCrc(uint32_t length, uint32_t& crc)
{
    for (uint16_t attempt = 0; attempt < 3; ++attempt) {
        wire.sendHexHeader(makeHeader(zcrc, length));
        Header h;
        Read read = wire.readHeader(h, headerTimeoutMs);
        if (read == Read::cancelled || read == Read::cancelledHere) {
            interrupted = read;
            return false;
        }
        if (read == Read::ok && h.type == zcrc) {
            crc = position(h);
            return true;
        }
        if (read == Read::ok && h.type == zfile)
            skipOffer(h);  // the sender did not hear us and offers again
    }
    return false;
}

Outcome Receiver::receiveFile(const Header& offer, bool& sessionOver)
{
    sessionOver = false;
    uint16_t length;
    uint8_t end;
    Read read = wire.readFileInfo(data, capacity, length, end, offer.crc32);
    if (read == Read::cancelled || read == Read::cancelledHere) {
        sessionOver = true;
        return abort(outcomeOf(read).failure);
    }
    if (read != Read::ok) {
        // Not an answer the sender waits for: ZRINIT (from run) makes it offer again.
        return failed(Failure::tooManyErrors);
    }
    parseFileHeader(data, length, header);
    ReceivedFile file(progress, observer);
    if (header.sizeUnusable) {
        wire.sendHexHeader(makeHeader(zskip, 0));
        startProgress(progress, header.name, header.name, unknownSize);
        return file.end(failed(Failure::unusableSize), false);
    }
    uint16_t error = file.open(folder, header.name, header.size, flagZf0(offer) == resumeFile ? this : nullptr);
    if (interrupted != Read::ok) {
        // Cancelled while the partial files were compared: the one just made for a fresh start goes.
        sessionOver = true;
        return file.end(abort(outcomeOf(interrupted).failure), false);
    }
    if (error != platform::FileError::none) {
        // This file cannot be written here; the sender goes on with the next.
        wire.sendHexHeader(makeHeader(zskip, 0));
        return file.end(failed(Failure::localFile, error), true);
    }
    file.started();
    Outcome outcome = receiveData(file, flagZf0(offer) == textFile);
    if (outcome.failure == Failure::none && (outcome = file.complete(header.unixTime)).failure != Failure::none)
        link.sendCancel();
    if (outcome.failure != Failure::none) {
        sessionOver = true;
        link.drain();
    }
    return file.end(outcome, true);
}

Outcome Receiver::writeText(ReceivedFile& file, const uint8_t* bytes, uint16_t length)
{
    static const uint8_t cr = Ascii::cr;
    uint16_t runStart = 0;
    for (uint16_t i = 0; i < length; ++i) {
        uint8_t before = i > 0 ? bytes[i - 1] : lastWritten;
        if (bytes[i] != Ascii::lf || before == Ascii::cr)
            continue;
        // The run before the LF, then the CR it lacks; the LF starts the next run.
        Outcome written = file.write(bytes + runStart, static_cast<uint16_t>(i - runStart));
        if (written.failure == Failure::none)
            written = file.write(&cr, 1);
        if (written.failure != Failure::none)
            return written;
        runStart = i;
    }
    if (length > 0)
        lastWritten = bytes[length - 1];
    return file.write(bytes + runStart, static_cast<uint16_t>(length - runStart));
}

Outcome Receiver::receiveData(ReceivedFile& file, bool text)
{
    lastWritten = 0;
    uint32_t at = progress.bytes;
    uint16_t failures = 0;
    uint32_t askedAt = platform::milliseconds();
    sendPosition(at);
    for (;;) {
        Header h;
        Read read = wire.readHeader(h, headerTimeoutMs);
        if (read == Read::cancelled || read == Read::cancelledHere)
            return abort(outcomeOf(read).failure);
        bool matched = false;  // the damage, if any, came after a data header for where we are
        if (read == Read::ok && h.type == zdata && position(h) == at) {
            matched = true;
            // Subpackets until the frame ends, or one is damaged.
            for (;;) {
                uint16_t length;
                uint8_t end;
                read = wire.readSubpacket(data, capacity, length, end, h.crc32);
                if (read == Read::cancelled || read == Read::cancelledHere)
                    return abort(outcomeOf(read).failure);
                if (read != Read::ok)
                    break;
                Outcome written = text ? writeText(file, data, length) : file.write(data, length);
                if (written.failure != Failure::none)
                    return abort(written.failure, written.dosError);
                at += length;
                failures = 0;
                observer.fileProgress(progress);
                if (end == zcrcw || end == zcrcq)
                    wire.sendHexHeader(makeHeader(zack, at));
                if (end == zcrcw || end == zcrce)
                    break;
            }
            if (read == Read::ok)
                continue;
        } else if (read == Read::ok && h.type == zeof && position(h) == at) {
            return success();
        } else if (read == Read::ok && h.type == zfile) {
            skipOffer(h);  // our ZRPOS was lost and the sender offers the file again
        } else if (read == Read::ok && h.type == zfin) {
            return abort(Failure::protocol);
        }
        // Nothing written: damage, silence, a data header or an end for another position (the data
        // before it was lost), the offer again, or a header that has no place here. Each counts.
        ++progress.errors;
        if (++failures >= maxTries)
            return abort(read == Read::timeout ? Failure::timeout : Failure::tooManyErrors);
        // A damaged header is most often the sender's data still on its way from before the last ZRPOS;
        // asking again for each would restart the sender over and over. Damage after a data header
        // that matched is new: the sender waits (after ZCRCW) or streams on past it, so we ask at once.
        uint32_t now = platform::milliseconds();
        if (read == Read::damaged && !matched && now - askedAt < 1000)
            continue;
        askedAt = now;
        ++progress.retries;
        sendPosition(at);
    }
}

}  // namespace

Outcome zmodemSend(Link& link, const char* const* paths, uint16_t count, const ZmodemOptions& options,
                   Observer& observer)
{
    Sender sender(link, options, observer);
    Outcome outcome = sender.start();
    if (outcome.failure != Failure::none) {
        link.drain();
        return outcome;
    }
    for (uint16_t i = 0; i < count; ++i) {
        bool sessionOver;
        outcome = sender.sendFile(paths[i], static_cast<uint16_t>(count - i), 0, sessionOver);
        if (sessionOver)
            return outcome;
    }
    return sender.finish();
}

Outcome zmodemReceive(Link& link, const char* folder, const ZmodemOptions& options, Observer& observer)
{
    Receiver receiver(link, folder, options, observer);
    return receiver.run();
}

}  // namespace transfer
