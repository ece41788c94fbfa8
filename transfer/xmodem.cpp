// XMODEM and YMODEM. Timeouts and limits as the protocols give them: a receiver asks again every 10 s
// (3 s while it waits for the first block), a byte inside a block may be 1 s late, a sender waits 60 s
// for the receiver to start, and a block is tried at most 10 times.
#include "xmodem.h"

#include <string.h>

#include "crc.h"
#include "file_header.h"
#include "files.h"
#include "trace.h"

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
    // Sends a block and waits for its answer, sending it again on a NAK or a timeout.
    Outcome sendBlock(uint8_t number, const uint8_t* data, uint16_t size, bool crc);
    // The block's bytes, for the first time or again.
    void transmit(uint8_t number, const uint8_t* data, uint16_t size, bool crc);
    // Waits for the answer to a block transmitted once, transmitting it again on a NAK or a timeout.
    Outcome awaitAnswer(uint8_t number, const uint8_t* data, uint16_t size, bool crc);
    Outcome sendEnd();
    Outcome sendFileData(SourceFile& file, bool crc, bool longBlocks);

    // ---- receiving ----
    Got receiveBlock(Block& block, bool crc, uint16_t timeoutMs);
    Outcome receiveFileData(ReceivedFile& file, uint32_t size, bool& crc, bool askForCrc);
    // Ends the transfer on a block that did not come: the outcome of how it failed.
    Outcome endOn(Got got);

    Outcome abort(Failure failure, uint16_t dosError = 0) { return link.abort(failure, dosError); }
    // One of the protocol's one-byte signals (ACK, NAK, 'C', EOT), traced.
    void signal(uint8_t byte);

    Link& link;
    Observer& observer;
    FileProgress progress;
    Block block;
    // Sending: the next block, read from the file while the line carries the one before.
    Block nextBlock;

private:
    Reply awaitReply();
};

const char* signalName(int16_t c)
{
    switch (c) {
    case Ascii::ack: return "ACK";
    case Ascii::nak: return "NAK";
    case Ascii::eot: return "EOT";
    case Ascii::can: return "CAN";
    case crcRequest: return "C";
    default: return nullptr;
    }
}

void Protocol::signal(uint8_t byte)
{
    if (Trace* trace = link.trace())
        trace->frame(true, "%s", signalName(byte));
    link.put(byte);
}

// A byte received where a signal was expected, traced when it is one.
int16_t traced(Link& link, int16_t c)
{
    Trace* trace = link.trace();
    if (trace != nullptr && signalName(c) != nullptr)
        trace->frame(false, "%s", signalName(c));
    else if (trace != nullptr && c == timedOut)
        trace->frame(false, "timeout");
    return c;
}

// ---- sending ------------------------------------------------------------------------------------

// The XMODEM checksum: the sum of the bytes, modulo 256, carried on from `sum`.
uint8_t checksum(const uint8_t* data, uint16_t length, uint8_t sum)
{
    for (uint16_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + data[i]);
    return sum;
}

// A second CAN within a second confirms a cancel; a lone CAN is line noise.
bool confirmCancel(Link& link) { return link.get(byteTimeoutMs) == Ascii::can; }

Outcome Protocol::awaitStart(bool& crc)
{
    for (uint16_t waited = 0; waited < startWaitMs / blockTimeoutMs;) {
        int16_t c = traced(link, link.get(blockTimeoutMs));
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
        int16_t c = traced(link, link.get(blockTimeoutMs));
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

void Protocol::transmit(uint8_t number, const uint8_t* data, uint16_t size, bool crc)
{
    if (Trace* trace = link.trace())
        trace->frame(true, "block %u %u %s", number, size, crc ? "crc16" : "checksum");
    link.put(size == longBlock ? Ascii::stx : Ascii::soh);
    link.put(number);
    link.put(static_cast<uint8_t>(~number));
    link.put(data, size);
    // Worked out while the transmit ring sends the data.
    if (crc) {
        uint16_t check = crc16(data, size);
        link.put(static_cast<uint8_t>(check >> 8));
        link.put(static_cast<uint8_t>(check));
    } else {
        link.put(checksum(data, size, 0));
    }
}

Outcome Protocol::awaitAnswer(uint8_t number, const uint8_t* data, uint16_t size, bool crc)
{
    for (uint16_t attempt = 1;; ++attempt) {
        switch (awaitReply()) {
        case Reply::ack: return success();
        case Reply::cancelled: return failed(Failure::cancelledByPeer);
        case Reply::cancelledHere: return abort(Failure::cancelledHere);
        case Reply::nak:
        case Reply::timeout: ++progress.errors; break;
        }
        if (attempt == maxTries)
            return abort(Failure::tooManyErrors);
        ++progress.retries;
        transmit(number, data, size, crc);
    }
}

Outcome Protocol::sendBlock(uint8_t number, const uint8_t* data, uint16_t size, bool crc)
{
    transmit(number, data, size, crc);
    return awaitAnswer(number, data, size, crc);
}

Outcome Protocol::sendEnd()
{
    for (uint16_t attempt = 0; attempt < maxTries; ++attempt) {
        signal(Ascii::eot);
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

// Reads the block that starts at `position`, padded with SUB past the file's end; got: the file's bytes
// in it, 0 at the end. The tail goes in short blocks when a long one would be mostly padding.
uint16_t readBlock(SourceFile& file, uint32_t position, bool crc, bool longBlocks, Block& b, uint16_t& got)
{
    got = 0;
    b.size = longBlocks && crc && file.size - position > 896 ? longBlock : shortBlock;
    uint16_t error = file.read(b.data, b.size, got);
    if (error == platform::FileError::none)
        memset(b.data + got, Ascii::sub, b.size - got);
    return error;
}

Outcome Protocol::sendFileData(SourceFile& file, bool crc, bool longBlocks)
{
    uint8_t number = 1;
    Block* current = &block;
    Block* next = &nextBlock;
    uint16_t got, nextGot;
    uint16_t error = readBlock(file, 0, crc, longBlocks, *current, got);
    while (error == platform::FileError::none && got != 0) {
        transmit(number, current->data, current->size, crc);
        // The next block is read while the line carries this one, so that it goes as soon as the ACK comes.
        error = readBlock(file, progress.bytes + got, crc, longBlocks, *next, nextGot);
        if (error != platform::FileError::none)
            break;
        Outcome sent = awaitAnswer(number++, current->data, current->size, crc);
        if (sent.failure != Failure::none)
            return sent;
        progress.bytes += got;
        observer.fileProgress(progress);
        Block* done = current;
        current = next;
        next = done;
        got = nextGot;
    }
    if (error != platform::FileError::none)
        return abort(Failure::localFile, error);
    return sendEnd();
}

// ---- receiving ----------------------------------------------------------------------------------

Got readBlockBytes(Link& link, Block& b, bool crc, uint16_t timeoutMs, bool& checked);

Got Protocol::receiveBlock(Block& b, bool crc, uint16_t timeoutMs)
{
    bool checked = false;
    Got got = readBlockBytes(link, b, crc, timeoutMs, checked);
    if (Trace* trace = link.trace()) {
        static const char* const names[] = {"", "EOT", "block damaged", "timeout", "CAN", "cancelled here"};
        if (checked)
            trace->frame(false, "block %u %u %s %s", b.number, b.size, crc ? "crc16" : "checksum",
                         got == Got::block ? "ok" : "bad");
        else
            trace->frame(false, "%s", names[static_cast<uint8_t>(got)]);
    }
    return got;
}

// The block itself; checked: it came whole, and its check value was compared.
Got readBlockBytes(Link& link, Block& b, bool crc, uint16_t timeoutMs, bool& checked)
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
    // The check value is worked out a piece at a time as the block comes in, so that once its last byte
    // is here little is left to do before the answer goes (a block's sizes are multiples of the piece).
    const uint16_t piece = 64;
    uint16_t expected = 0, sent = 0;
    for (uint16_t at = 0; at < b.size; at = static_cast<uint16_t>(at + piece)) {
        if (link.get(b.data + at, piece, byteTimeoutMs) != piece)
            return link.cancelRequested() ? Got::cancelledHere : Got::damaged;
        expected = crc ? crc16(b.data + at, piece, expected)
                       : checksum(b.data + at, piece, static_cast<uint8_t>(expected));
    }
    if (crc) {
        for (int i = 0; i < 2 && intact; ++i) {
            c = link.get(byteTimeoutMs);
            intact = c >= 0;
            sent = static_cast<uint16_t>(sent << 8 | (c & 0xFF));
        }
    } else {
        c = link.get(byteTimeoutMs);
        intact = intact && c >= 0;
        sent = static_cast<uint16_t>(c & 0xFF);
    }
    if (c == cancelledHere)
        return Got::cancelledHere;
    b.number = static_cast<uint8_t>(number);
    checked = c >= 0;
    return intact && sent == expected ? Got::block : Got::damaged;
}

// Receives blocks 1, 2, ... into file until the sender's end, writing no more than `size` bytes. The
// first block is asked for with 'C' (CRC-16) or NAK; askForCrc falls back to NAK when 'C' goes unanswered.
Outcome Protocol::receiveFileData(ReceivedFile& file, uint32_t size, bool& crc, bool askForCrc)
{
    uint8_t expected = 1;
    bool started = false, endSeen = false;
    uint16_t failures = 0, requests = 0;
    crc = askForCrc;
    signal(crc ? crcRequest : Ascii::nak);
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
                // The answer goes first, so that the next block comes while the disk takes this one; a
                // write that fails still ends the transfer with a cancel.
                ++expected;
                signal(Ascii::ack);
                Outcome written = file.write(block.data, keep);
                if (written.failure != Failure::none)
                    return abort(written.failure, written.dosError);
                observer.fileProgress(progress);
            } else if (block.number == static_cast<uint8_t>(expected - 1)) {
                // Our ACK was lost: the block is the one already written, or (before the first) block 0
                // of YMODEM again.
                ++progress.retries;
                signal(Ascii::ack);
            } else {
                return abort(Failure::protocol);
            }
            continue;
        case Got::eot:
            // The first EOT is answered NAK, so that one made of line noise cannot end the file.
            if (!endSeen) {
                endSeen = true;
                signal(Ascii::nak);
                continue;
            }
            signal(Ascii::ack);
            return success();
        case Got::cancelled:
        case Got::cancelledHere: return endOn(got);
        case Got::damaged:
            ++progress.errors;
            link.purge(byteTimeoutMs);
            break;
        case Got::timeout: break;
        }
        if (++failures >= maxTries)
            return endOn(got);
        ++progress.retries;
        if (!started && crc && askForCrc && ++requests >= crcRequests)
            crc = false;
        signal(!started && crc ? crcRequest : Ascii::nak);
    }
}

Outcome Protocol::endOn(Got got)
{
    Read read = got == Got::timeout         ? Read::timeout
                : got == Got::cancelled     ? Read::cancelled
                : got == Got::cancelledHere ? Read::cancelledHere
                                            : Read::damaged;
    return abort(outcomeOf(read).failure);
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
    // The file's time runs from the receiver's first request: how long it took to be started is not
    // the transfer's.
    protocol.progress.startedAt = platform::milliseconds();
    if (outcome.failure == Failure::none)
        outcome = protocol.sendFileData(file, crc, options.longBlocks);
    link.drain();
    observer.fileFinished(protocol.progress, outcome);
    return outcome;
}

Outcome xmodemReceive(Link& link, const char* path, const XmodemOptions& options, Observer& observer)
{
    Protocol protocol(link, observer);
    ReceivedFile file(protocol.progress, observer);
    uint16_t error = file.open(nullptr, path, unknownSize, nullptr);
    if (error != platform::FileError::none)
        return file.end(link.abort(Failure::localFile, error), false);
    file.started();
    bool crc;
    Outcome outcome = protocol.receiveFileData(file, unknownSize, crc, options.crc);
    if (outcome.failure == Failure::none)
        outcome = file.complete(0);
    link.drain();
    return file.end(outcome, false);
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
        uint16_t headerLength = encodeFileHeader(paths[i], file.size, file.unixTime, protocol.block.data, longBlock);
        uint16_t headerSize = headerLength + 1 > shortBlock ? longBlock : shortBlock;
        Outcome outcome = protocol.awaitStart(crc);
        protocol.progress.startedAt = platform::milliseconds();  // as XMODEM's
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
            protocol.signal(crcRequest);
            got = protocol.receiveBlock(b, true, startRetryMs);
            if (got == Got::eot) {
                protocol.signal(Ascii::ack);  // the ACK of the last file's end was lost
                continue;
            }
            if (got == Got::damaged)
                link.purge(byteTimeoutMs);
            if (got != Got::timeout && got != Got::damaged)
                break;
        }
        if (got != Got::block)
            return protocol.endOn(got);
        if (b.number != 0)
            return protocol.abort(Failure::protocol);
        FileHeader header;
        parseFileHeader(b.data, b.size, header);
        if (header.sizeUnusable) {
            // YMODEM cannot decline one file of a batch: the batch ends here, with this file's reason.
            startProgress(protocol.progress, header.name, header.name, unknownSize);
            Outcome outcome = link.abort(Failure::unusableSize);
            observer.fileFinished(protocol.progress, outcome);
            return outcome;
        }
        protocol.signal(Ascii::ack);
        if (header.name[0] == '\0') {
            link.drain();
            return success();
        }

        ReceivedFile file(protocol.progress, observer);
        uint16_t error = file.open(folder, header.name, header.size, nullptr);
        if (error != platform::FileError::none)
            return file.end(link.abort(Failure::localFile, error), false);
        file.started();
        bool crc;
        Outcome outcome = protocol.receiveFileData(file, header.size, crc, true);
        if (outcome.failure == Failure::none)
            outcome = file.complete(header.unixTime);
        if (outcome.failure != Failure::none)
            link.drain();
        if (file.end(outcome, false).failure != Failure::none)
            return outcome;
    }
}

}  // namespace transfer
