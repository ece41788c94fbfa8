// XMODEM and YMODEM. Timeouts and limits as the protocols give them: a receiver asks again every 10 s
// (3 s while it waits for the first block), a byte inside a block may be 1 s late, a sender waits 60 s
// for the receiver to start, and a block is tried at most 10 times.
#include "xmodem.h"

#include <ctype.h>
#include <string.h>

#include "files.h"
#include "names.h"
#include "crc.h"

namespace transfer {

namespace {

const uint16_t shortBlock = 128;
const uint16_t longBlock = 1024;
const uint16_t blockTimeoutMs = 10000;
const uint16_t startRetryMs = 3000;
const uint16_t byteTimeoutMs = 1000;
const uint16_t startWaitMs = 60000;
const uint16_t maxTries = 10;
const uint16_t crcRequests = 3;
const uint8_t crcRequest = 'C';

enum class Reply : uint8_t { ack, nak, cancelled, cancelledHere, timeout };
enum class Got : uint8_t { block, eot, damaged, timeout, cancelled, cancelledHere };

struct Block {
    uint8_t number;
    uint16_t size;
    uint8_t data[longBlock];
};

class Protocol {
public:
    Protocol(Link& link, Observer& observer) : link(link), observer(observer) {}

    // ---- sending ----
    Outcome awaitStart(bool& crc);
    Outcome sendBlock(uint8_t number, const uint8_t* data, uint16_t size, bool crc);
    Outcome sendEnd();
    Outcome sendFileData(SourceFile& file, bool crc, bool longBlocks);

    // ---- receiving ----
    Got receiveBlock(Block& block, bool crc, uint16_t timeoutMs);
    Outcome receiveFileData(TargetFile& file, uint32_t size, bool& crc, bool askForCrc);

    Outcome abort(Failure failure, uint16_t dosError = 0)
    {
        if (failure != Failure::cancelledByPeer)
            link.sendCancel();
        return failed(failure, dosError);
    }

    Link& link;
    Observer& observer;
    FileProgress progress;
    Block block;

private:
    Reply awaitReply();
};

// ---- sending ------------------------------------------------------------------------------------

// A second CAN within a second confirms a cancel; a lone CAN is line noise.
bool confirmCancel(Link& link) { return link.get(byteTimeoutMs) == Ascii::can; }

Outcome Protocol::awaitStart(bool& crc)
{
    for (uint16_t waited = 0; waited < startWaitMs / blockTimeoutMs;) {
        int16_t c = link.get(blockTimeoutMs);
        if (c == crcRequest || c == Ascii::nak) {
            crc = c == crcRequest;
            return success();
        }
        if (c == cancelledHere)
            return abort(Failure::cancelledHere);
        if (c == Ascii::can && confirmCancel(link))
            return failed(Failure::cancelledByPeer);
        if (c == timedOut)
            ++waited;
        else
            link.countNoise();
    }
    return abort(Failure::timeout);
}

Reply Protocol::awaitReply()
{
    // Noise is skipped for at most as many bytes as a block holds, so a babbling line still times out.
    for (uint16_t skipped = 0; skipped < 2 * longBlock; ++skipped) {
        int16_t c = link.get(blockTimeoutMs);
        switch (c) {
        case Ascii::ack: return Reply::ack;
        case Ascii::nak:
        case crcRequest: return Reply::nak;
        case cancelledHere: return Reply::cancelledHere;
        case timedOut: return Reply::timeout;
        case Ascii::can:
            if (confirmCancel(link))
                return Reply::cancelled;
            break;
        default: break;
        }
        link.countNoise();
    }
    return Reply::timeout;
}

Outcome Protocol::sendBlock(uint8_t number, const uint8_t* data, uint16_t size, bool crc)
{
    for (uint16_t attempt = 0; attempt < maxTries; ++attempt) {
        if (attempt > 0)
            ++progress.retries;
        link.put(size == longBlock ? Ascii::stx : Ascii::soh);
        link.put(number);
        link.put(static_cast<uint8_t>(~number));
        link.put(data, size);
        if (crc) {
            uint16_t check = crc16(data, size);
            link.put(static_cast<uint8_t>(check >> 8));
            link.put(static_cast<uint8_t>(check));
        } else {
            uint8_t sum = 0;
            for (uint16_t i = 0; i < size; ++i)
                sum = static_cast<uint8_t>(sum + data[i]);
            link.put(sum);
        }
        switch (awaitReply()) {
        case Reply::ack: return success();
        case Reply::cancelled: return failed(Failure::cancelledByPeer);
        case Reply::cancelledHere: return abort(Failure::cancelledHere);
        case Reply::nak:
        case Reply::timeout: ++progress.errors; break;
        }
    }
    return abort(Failure::tooManyErrors);
}

Outcome Protocol::sendEnd()
{
    for (uint16_t attempt = 0; attempt < maxTries; ++attempt) {
        link.put(Ascii::eot);
        switch (awaitReply()) {
        case Reply::ack: return success();
        case Reply::cancelled: return failed(Failure::cancelledByPeer);
        case Reply::cancelledHere: return abort(Failure::cancelledHere);
        case Reply::nak:
        case Reply::timeout: break;
        }
    }
    return abort(Failure::timeout);
}

Outcome Protocol::sendFileData(SourceFile& file, bool crc, bool longBlocks)
{
    uint8_t number = 1;
    for (;;) {
        uint32_t left = file.size - progress.bytes;
        // The tail goes in short blocks when a long one would be mostly padding.
        uint16_t size = longBlocks && crc && left > 896 ? longBlock : shortBlock;
        uint16_t got;
        uint16_t error = file.read(block.data, size, got);
        if (error != platform::FileError::none)
            return abort(Failure::localFile, error);
        if (got == 0)
            break;
        memset(block.data + got, Ascii::sub, size - got);
        Outcome sent = sendBlock(number++, block.data, size, crc);
        if (sent.failure != Failure::none)
            return sent;
        progress.bytes += got;
        observer.fileProgress(progress);
    }
    return sendEnd();
}

void startProgress(FileProgress& progress, const char* name, const char* offered, uint32_t size)
{
    memset(&progress, 0, sizeof progress);
    progress.name = name;
    progress.offered = offered;
    progress.size = size;
    progress.startedAt = platform::milliseconds();
}

// ---- receiving ----------------------------------------------------------------------------------

Got Protocol::receiveBlock(Block& b, bool crc, uint16_t timeoutMs)
{
    int16_t c;
    for (uint16_t skipped = 0;; ++skipped) {
        c = link.get(timeoutMs);
        if (c == Ascii::soh || c == Ascii::stx)
            break;
        if (c == Ascii::eot)
            return Got::eot;
        if (c == timedOut)
            return Got::timeout;
        if (c == cancelledHere)
            return Got::cancelledHere;
        if (c == Ascii::can && confirmCancel(link))
            return Got::cancelled;
        link.countNoise();
        if (skipped > 2 * longBlock)
            return Got::damaged;
    }
    b.size = c == Ascii::stx ? longBlock : shortBlock;
    int16_t number = link.get(byteTimeoutMs);
    int16_t complement = link.get(byteTimeoutMs);
    if (number < 0 || complement < 0)
        return number == cancelledHere || complement == cancelledHere ? Got::cancelledHere : Got::damaged;
    bool intact = (number ^ complement) == 0xFF;
    for (uint16_t i = 0; i < b.size; ++i) {
        c = link.get(byteTimeoutMs);
        if (c < 0)
            return c == cancelledHere ? Got::cancelledHere : Got::damaged;
        b.data[i] = static_cast<uint8_t>(c);
    }
    uint16_t expected, sent = 0;
    if (crc) {
        expected = crc16(b.data, b.size);
        for (int i = 0; i < 2 && intact; ++i) {
            c = link.get(byteTimeoutMs);
            intact = c >= 0;
            sent = static_cast<uint16_t>(sent << 8 | (c & 0xFF));
        }
    } else {
        uint8_t sum = 0;
        for (uint16_t i = 0; i < b.size; ++i)
            sum = static_cast<uint8_t>(sum + b.data[i]);
        expected = sum;
        c = link.get(byteTimeoutMs);
        intact = intact && c >= 0;
        sent = static_cast<uint16_t>(c & 0xFF);
    }
    if (c == cancelledHere)
        return Got::cancelledHere;
    b.number = static_cast<uint8_t>(number);
    return intact && sent == expected ? Got::block : Got::damaged;
}

// Receives blocks 1, 2, ... into file until the sender's end, writing no more than `size` bytes. The
// first block is asked for with 'C' (CRC-16) or NAK; askForCrc falls back to NAK when 'C' goes unanswered.
Outcome Protocol::receiveFileData(TargetFile& file, uint32_t size, bool& crc, bool askForCrc)
{
    uint8_t expected = 1;
    bool started = false, endSeen = false;
    uint16_t failures = 0, requests = 0;
    crc = askForCrc;
    link.put(crc ? crcRequest : Ascii::nak);
    for (;;) {
        Got got = receiveBlock(block, crc, started ? blockTimeoutMs : startRetryMs);
        switch (got) {
        case Got::block:
            failures = 0;
            endSeen = false;
            if (block.number == expected) {
                started = true;
                uint16_t keep = block.size;
                if (size != unknownSize)
                    keep = size - progress.bytes < keep ? static_cast<uint16_t>(size - progress.bytes) : keep;
                uint16_t error = file.write(block.data, keep);
                if (error != platform::FileError::none)
                    return abort(error == platform::FileError::diskFull ? Failure::diskFull : Failure::localFile, error);
                progress.bytes += keep;
                ++expected;
                link.put(Ascii::ack);
                observer.fileProgress(progress);
            } else if (block.number == static_cast<uint8_t>(expected - 1)) {
                // Our ACK was lost: the block is the one already written, or (before the first) block 0
                // of YMODEM again.
                ++progress.retries;
                link.put(Ascii::ack);
            } else {
                return abort(Failure::protocol);
            }
            continue;
        case Got::eot:
            // The first EOT is answered NAK, so that one made of line noise cannot end the file.
            if (!endSeen) {
                endSeen = true;
                link.put(Ascii::nak);
                continue;
            }
            link.put(Ascii::ack);
            return success();
        case Got::cancelled: return failed(Failure::cancelledByPeer);
        case Got::cancelledHere: return abort(Failure::cancelledHere);
        case Got::damaged:
            ++progress.errors;
            link.purge(byteTimeoutMs);
            break;
        case Got::timeout: break;
        }
        if (++failures >= maxTries)
            return abort(got == Got::timeout ? Failure::timeout : Failure::tooManyErrors);
        ++progress.retries;
        if (!started && crc && askForCrc && ++requests >= crcRequests)
            crc = false;
        link.put(!started && crc ? crcRequest : Ascii::nak);
    }
}

// ---- YMODEM block 0 -----------------------------------------------------------------------------

char* putNumber(char* out, uint32_t value, uint16_t base)
{
    char digits[12];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % base);
        value /= base;
    } while (value != 0);
    while (n > 0)
        *out++ = digits[--n];
    *out = '\0';
    return out;
}

const char* parseNumber(const char* p, const char* end, uint16_t base, uint32_t& value, bool& found)
{
    while (p < end && *p == ' ')
        ++p;
    value = 0;
    found = false;
    while (p < end && *p >= '0' && *p < static_cast<char>('0' + base)) {
        value = value * base + static_cast<uint32_t>(*p++ - '0');
        found = true;
    }
    return p;
}

// "name\0size mtime mode serial\0": the name in lower case (DOS names have no case, Unix ones do), the
// size in decimal, the time in octal seconds since 1970, no mode, serial 0. The size of the block.
uint16_t buildHeader(uint8_t* data, const char* path, const SourceFile& file)
{
    memset(data, 0, longBlock);
    char* p = reinterpret_cast<char*>(data);
    for (const char* name = baseName(path); *name != '\0'; ++name)
        *p++ = static_cast<char>(tolower(static_cast<unsigned char>(*name)));
    *p++ = '\0';
    p = putNumber(p, file.size, 10);
    *p++ = ' ';
    p = putNumber(p, file.unixTime, 8);
    strcpy(p, " 0 0");
    p += 4;
    return p - reinterpret_cast<char*>(data) + 1 > shortBlock ? longBlock : shortBlock;
}

}  // namespace

// ---- XMODEM -------------------------------------------------------------------------------------

Outcome xmodemSend(Link& link, const char* path, const XmodemOptions& options, Observer& observer)
{
    Protocol protocol(link, observer);
    SourceFile file;
    startProgress(protocol.progress, path, path, 0);
    uint16_t error = file.open(path);
    if (error != platform::FileError::none) {
        Outcome outcome = protocol.abort(Failure::localFile, error);
        observer.fileFinished(protocol.progress, outcome);
        return outcome;
    }
    protocol.progress.size = file.size;
    observer.fileStarted(protocol.progress);
    bool crc = false;
    Outcome outcome = protocol.awaitStart(crc);
    if (outcome.failure == Failure::none)
        outcome = protocol.sendFileData(file, crc, options.longBlocks);
    link.drain();
    observer.fileFinished(protocol.progress, outcome);
    return outcome;
}

Outcome xmodemReceive(Link& link, const char* path, const XmodemOptions& options, Observer& observer)
{
    Protocol protocol(link, observer);
    TargetFile file;
    uint16_t error = file.chooseExact(path);
    startProgress(protocol.progress, file.finalPath, path, unknownSize);
    protocol.progress.renamed = file.renamed;
    if (error == platform::FileError::none)
        error = file.create(false);
    if (error != platform::FileError::none) {
        Outcome outcome = protocol.abort(Failure::localFile, error);
        observer.fileFinished(protocol.progress, outcome);
        return outcome;
    }
    observer.fileStarted(protocol.progress);
    bool crc;
    Outcome outcome = protocol.receiveFileData(file, unknownSize, crc, options.crc);
    if (outcome.failure == Failure::none && (error = file.finish(0)) != platform::FileError::none)
        outcome = failed(Failure::localFile, error);
    if (outcome.failure != Failure::none)
        file.abandon(false);
    link.drain();
    observer.fileFinished(protocol.progress, outcome);
    return outcome;
}

// ---- YMODEM -------------------------------------------------------------------------------------

Outcome ymodemSend(Link& link, const char* const* paths, uint16_t count, Observer& observer)
{
    Protocol protocol(link, observer);
    bool crc = true;
    for (uint16_t i = 0; i < count; ++i) {
        SourceFile file;
        startProgress(protocol.progress, paths[i], paths[i], 0);
        uint16_t error = file.open(paths[i]);
        if (error != platform::FileError::none) {
            observer.fileFinished(protocol.progress, failed(Failure::localFile, error));
            continue;
        }
        protocol.progress.size = file.size;
        observer.fileStarted(protocol.progress);
        uint16_t headerSize = buildHeader(protocol.block.data, paths[i], file);
        Outcome outcome = protocol.awaitStart(crc);
        if (outcome.failure == Failure::none)
            outcome = protocol.sendBlock(0, protocol.block.data, headerSize, crc);
        if (outcome.failure == Failure::none)
            outcome = protocol.awaitStart(crc);
        if (outcome.failure == Failure::none)
            outcome = protocol.sendFileData(file, crc, true);
        if (outcome.failure != Failure::none) {
            link.drain();
            observer.fileFinished(protocol.progress, outcome);
            return outcome;
        }
        observer.fileFinished(protocol.progress, outcome);
    }
    // An empty block 0 ends the batch.
    memset(protocol.block.data, 0, shortBlock);
    Outcome outcome = protocol.awaitStart(crc);
    if (outcome.failure == Failure::none)
        outcome = protocol.sendBlock(0, protocol.block.data, shortBlock, crc);
    link.drain();
    return outcome;
}

Outcome ymodemReceive(Link& link, const char* folder, Observer& observer)
{
    Protocol protocol(link, observer);
    for (;;) {
        // Block 0: the next file's name, or none at the end of the batch.
        Block& b = protocol.block;
        Got got = Got::timeout;
        for (uint16_t attempt = 0; attempt < maxTries; ++attempt) {
            link.put(crcRequest);
            got = protocol.receiveBlock(b, true, startRetryMs);
            if (got == Got::eot) {
                link.put(Ascii::ack);  // the ACK of the last file's end was lost
                continue;
            }
            if (got == Got::damaged)
                link.purge(byteTimeoutMs);
            if (got != Got::timeout && got != Got::damaged)
                break;
        }
        if (got == Got::cancelled)
            return failed(Failure::cancelledByPeer);
        if (got == Got::cancelledHere)
            return protocol.abort(Failure::cancelledHere);
        if (got != Got::block)
            return protocol.abort(got == Got::timeout ? Failure::timeout : Failure::tooManyErrors);
        if (b.number != 0)
            return protocol.abort(Failure::protocol);
        link.put(Ascii::ack);
        const char* text = reinterpret_cast<const char*>(b.data);
        if (text[0] == '\0') {
            link.drain();
            return success();
        }
        char offered[maxPath];
        uint16_t nameLength = 0;
        while (nameLength < b.size && text[nameLength] != '\0')
            ++nameLength;
        uint16_t copy = nameLength < sizeof offered - 1 ? nameLength : static_cast<uint16_t>(sizeof offered - 1);
        memcpy(offered, text, copy);
        offered[copy] = '\0';
        uint32_t size, unixTime;
        bool hasSize, hasTime;
        const char* end = text + b.size;
        const char* p = parseNumber(text + nameLength + 1, end, 10, size, hasSize);
        parseNumber(p, end, 8, unixTime, hasTime);

        TargetFile file;
        uint16_t error = file.chooseInFolder(folder, offered);
        startProgress(protocol.progress, file.finalPath, offered, hasSize ? size : unknownSize);
        protocol.progress.renamed = file.renamed;
        if (error == platform::FileError::none)
            error = file.create(false);
        if (error != platform::FileError::none) {
            Outcome outcome = protocol.abort(Failure::localFile, error);
            observer.fileFinished(protocol.progress, outcome);
            return outcome;
        }
        observer.fileStarted(protocol.progress);
        bool crc;
        Outcome outcome = protocol.receiveFileData(file, protocol.progress.size, crc, true);
        if (outcome.failure == Failure::none && (error = file.finish(hasTime ? unixTime : 0)) != platform::FileError::none)
            outcome = failed(Failure::localFile, error);
        if (outcome.failure != Failure::none) {
            file.abandon(false);
            link.drain();
            observer.fileFinished(protocol.progress, outcome);
            return outcome;
        }
        observer.fileFinished(protocol.progress, outcome);
    }
}

}  // namespace transfer
