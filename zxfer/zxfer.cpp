// ZXFER: sends and receives files over COM1 or COM2 with XMODEM, YMODEM or ZMODEM (or as raw bytes), with
// a progress line and a summary whose exit status says what went wrong.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <break_watcher.h>
#include <platform.h>
#include <serial_port.h>

#include <transfer/files.h>
#include <transfer/link.h>
#include <transfer/session.h>
#include <transfer/trace.h>
#include <transfer/xmodem.h>
#include <transfer/zmodem.h>

namespace {

// Exit statuses, from the least to the most serious; the program ends with the most serious one seen.
namespace Status {
const int allTransferred = 0;
const int usage = 1;
const int noPort = 2;
const int fileProblem = 3;   // a file could not be read or written, or was left out
const int lineFailed = 4;    // the other end stopped answering, the line was too noisy, the protocol broke, or
                             // raw bytes came faster than they were taken
const int cancelled = 5;     // cancelled at either end
}  // namespace Status

enum class Protocol { xmodem, xmodem1k, xmodemChecksum, ymodem, zmodem, raw };

struct Options {
    bool sending;
    Protocol protocol;
    int16_t port;
    uint32_t baud;
    bool resume;
    bool escapeControl;
    const char* tracePath;  // null: no frame trace
    const char* names[24];
    uint16_t nameCount;
};

void usage()
{
    printf("ZXFER - file transfer over a serial port\n"
           "\n"
           "  ZXFER S protocol [options] file...       send files\n"
           "  ZXFER R protocol [options] [target]      receive files\n"
           "\n"
           "  protocol  X    XMODEM, 128-byte blocks, CRC-16 or checksum as the receiver asks\n"
           "            XK   XMODEM with 1024-byte blocks\n"
           "            XS   XMODEM receiving with the checksum only\n"
           "            Y    YMODEM batch\n"
           "            Z    ZMODEM\n"
           "            RAW  the bytes as they are (receiving ends after 5 s of silence)\n"
           "  target    X, XK, XS and RAW: the file to write; Y and Z: the folder to write into\n"
           "            (default: the current one)\n"
           "  options   /COM1 /COM2  the port (default COM1)\n"
           "            /B:baud      300 to 115200 (default 115200)\n"
           "            /R           ZMODEM sending: offer to resume a partial file\n"
           "            /E           ZMODEM: escape every control character\n"
           "            /T:file      write a line for each frame sent and received to file\n"
           "\n"
           "Exit status: 0 all transferred, 1 bad command line, 2 port not available,\n"
           "3 a file problem, 4 the line or the other end failed, 5 cancelled.\n");
}

bool same(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (toupper(static_cast<unsigned char>(*a)) != *b)
            return false;
    }
    return *a == *b;
}

// The first argument not accepted, or null.
const char* parse(int argc, char* argv[], Options& o)
{
    memset(&o, 0, sizeof o);
    o.baud = 115200;
    if (argc < 3)
        return argc == 2 ? argv[1] : "";
    if (same(argv[1], "S"))
        o.sending = true;
    else if (!same(argv[1], "R"))
        return argv[1];
    static const struct {
        const char* name;
        Protocol protocol;
    } protocols[] = {{"X", Protocol::xmodem},  {"XK", Protocol::xmodem1k}, {"XS", Protocol::xmodemChecksum},
                     {"Y", Protocol::ymodem},  {"Z", Protocol::zmodem},    {"RAW", Protocol::raw}};
    bool known = false;
    for (const auto& p : protocols)
        if (same(argv[2], p.name)) {
            o.protocol = p.protocol;
            known = true;
        }
    if (!known)
        return argv[2];
    for (int i = 3; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] == '/' || a[0] == '-') {
            const char* option = a + 1;
            if (same(option, "COM1") || same(option, "COM2"))
                o.port = option[3] == '1' ? 0 : 1;
            else if (same(option, "R"))
                o.resume = true;
            else if (same(option, "E"))
                o.escapeControl = true;
            else if (toupper(static_cast<unsigned char>(option[0])) == 'T' && option[1] == ':' && option[2] != '\0')
                o.tracePath = option + 2;
            else if ((option[0] == 'B' || option[0] == 'b') && option[1] == ':') {
                long baud = atol(option + 2);
                if (baud < 300 || baud > 115200 || 115200 % baud != 0)
                    return a;
                o.baud = static_cast<uint32_t>(baud);
            } else {
                return a;
            }
        } else if (o.nameCount < sizeof o.names / sizeof o.names[0]) {
            o.names[o.nameCount++] = a;
        } else {
            return a;
        }
    }
    bool single = o.protocol != Protocol::ymodem && o.protocol != Protocol::zmodem;
    if (o.sending && (o.nameCount == 0 || (single && o.protocol != Protocol::raw && o.nameCount > 1)))
        return o.nameCount == 0 ? "" : o.names[1];
    if (!o.sending && (o.nameCount > 1 || (single && o.nameCount == 0)))
        return o.nameCount == 0 ? "" : o.names[1];
    return nullptr;
}

int statusOf(const transfer::Outcome& outcome)
{
    switch (outcome.failure) {
    case transfer::Failure::none: return Status::allTransferred;
    case transfer::Failure::localFile:
    case transfer::Failure::diskFull:
    case transfer::Failure::skipped:
    case transfer::Failure::unusableSize: return Status::fileProblem;
    case transfer::Failure::cancelledByPeer:
    case transfer::Failure::cancelledHere: return Status::cancelled;
    default: return Status::lineFailed;
    }
}

// Bytes a second from a count and the milliseconds it took. Under a second the clock's steps (55 ms on
// DOS) make any figure a guess (56 bytes in one step would be "1018 bytes/s", in no time at all
// "56000"), so there is none: false.
bool rate(uint32_t bytes, uint32_t ms, uint32_t& perSecond)
{
    if (ms < 1000)
        return false;
    perSecond = bytes < 4000000ul ? bytes * 1000 / ms : bytes / ms * 1000;
    return true;
}

// The progress line (rewritten in place, at most twice a second) and the summary.
class Report : public transfer::Observer {
public:
    explicit Report(bool sending)
        : transferred(0), failedFiles(0), status(Status::allTransferred), sending(sending), lastShown(0), shown(false)
    {
    }

    void fileStarted(const transfer::FileProgress& p) override
    {
        lastShown = platform::milliseconds();
        show(p);
    }

    void fileProgress(const transfer::FileProgress& p) override
    {
        uint32_t now = platform::milliseconds();
        if (now - lastShown < 500)
            return;
        lastShown = now;
        show(p);
    }

    void fileFinished(const transfer::FileProgress& p, const transfer::Outcome& outcome) override
    {
        if (shown)
            printf("\r%-78s\r", "");
        shown = false;
        uint32_t elapsed = platform::milliseconds() - p.startedAt;
        uint32_t moved = p.bytes - p.resumedFrom;
        printf("%s: %lu bytes", p.name, static_cast<unsigned long>(p.bytes));
        uint32_t perSecond;
        if (outcome.failure == transfer::Failure::none || moved > 0) {
            printf(" in %lu.%lu s", static_cast<unsigned long>(elapsed / 1000),
                   static_cast<unsigned long>(elapsed % 1000 / 100));
            if (rate(moved, elapsed, perSecond))
                printf(", %lu bytes/s", static_cast<unsigned long>(perSecond));
        }
        printf(", %u errors, %u retries", p.errors, p.retries);
        if (p.resumedFrom > 0)
            printf(", resumed at %lu", static_cast<unsigned long>(p.resumedFrom));
        if (outcome.failure == transfer::Failure::none) {
            printf(": %s\n", transfer::describe(outcome));
            ++transferred;
        } else {
            printf(": FAILED, %s\n", transfer::describe(outcome));
            ++failedFiles;
        }
        if (outcome.failure != transfer::Failure::none && p.keptAs != nullptr)
            printf("  (the part received is kept as %s; the sender can resume it)\n", p.keptAs);
        else if (outcome.failure != transfer::Failure::none && !sending && p.bytes > 0)
            printf("  (the part received was removed)\n");
        if (p.renamed)
            printf("  (sent as %s; saved under a new name, the name was taken)\n", p.offered);
        else if (strcmp(p.offered, p.name) != 0 && strcmp(transfer::baseName(p.name), p.offered) != 0)
            printf("  (sent as %s)\n", p.offered);
        note(outcome);
    }

    void note(const transfer::Outcome& outcome)
    {
        int s = statusOf(outcome);
        if (s > status)
            status = s;
    }

    uint16_t transferred;
    uint16_t failedFiles;
    int status;

private:
    bool sending;

    void show(const transfer::FileProgress& p)
    {
        char sizeText[16] = "?";
        if (p.size != transfer::unknownSize)
            snprintf(sizeText, sizeof sizeText, "%lu", static_cast<unsigned long>(p.size));
        uint32_t elapsed = platform::milliseconds() - p.startedAt;
        char rateText[12] = "-";
        uint32_t perSecond;
        if (rate(p.bytes - p.resumedFrom, elapsed, perSecond))
            snprintf(rateText, sizeof rateText, "%lu", static_cast<unsigned long>(perSecond));
        printf("\r%-12.12s %9lu/%-9s %6s B/s  errors %u  retries %u ", transfer::baseName(p.name),
               static_cast<unsigned long>(p.bytes), sizeText, rateText, p.errors, p.retries);
        fflush(stdout);
        shown = true;
    }

    uint32_t lastShown;
    bool shown;
};

// Raw bytes: the files' contents as they are, or what arrives until the line is quiet.
transfer::Outcome sendRaw(transfer::Link& link, const Options& o, Report& report)
{
    uint8_t chunk[512];
    for (uint16_t i = 0; i < o.nameCount; ++i) {
        transfer::SourceFile file;
        transfer::FileProgress p;
        transfer::startProgress(p, o.names[i], o.names[i], 0);
        uint16_t error = file.open(o.names[i]);
        p.size = file.size;
        if (error == platform::FileError::none)
            report.fileStarted(p);
        uint16_t got = 0;
        while (error == platform::FileError::none && (error = file.read(chunk, sizeof chunk, got)) == 0 && got > 0) {
            link.put(chunk, got);
            if (link.cancelRequested()) {
                report.fileFinished(p, transfer::failed(transfer::Failure::cancelledHere));
                return transfer::failed(transfer::Failure::cancelledHere);
            }
            p.bytes += got;
            report.fileProgress(p);
        }
        link.drain();
        report.fileFinished(p, error == platform::FileError::none ? transfer::success()
                                                                  : transfer::failed(transfer::Failure::localFile, error));
    }
    return transfer::success();
}

transfer::Outcome receiveRaw(transfer::Link& link, const Options& o, Report& report)
{
    transfer::FileProgress p;
    transfer::ReceivedFile file(p, report);
    uint16_t error = file.open(nullptr, o.names[0], transfer::unknownSize, nullptr);
    if (error != platform::FileError::none)
        return file.end(transfer::failed(transfer::Failure::localFile, error), false);
    uint8_t chunk[512];
    uint16_t length = 0;
    uint32_t lastByte = 0;
    // Raw bytes carry no check: the ring's drop count is what tells of bytes lost.
    uint16_t droppedBefore = link.droppedBytes();
    int16_t c = link.get(60000);
    p.startedAt = platform::milliseconds();
    file.started();
    transfer::Outcome outcome = transfer::success();
    // What has come is taken a run at a time, the clock read once a run; the wait is for the byte after.
    while (c >= 0) {
        chunk[length++] = static_cast<uint8_t>(c);
        uint16_t room = static_cast<uint16_t>(sizeof chunk - length);
        length = static_cast<uint16_t>(length + link.get(chunk + length, room, 0));
        lastByte = platform::milliseconds();
        if (length == sizeof chunk) {
            if ((outcome = file.write(chunk, length)).failure != transfer::Failure::none)
                break;
            length = 0;
            report.fileProgress(p);
        }
        c = link.get(5000);
    }
    if (outcome.failure == transfer::Failure::none)
        outcome = file.write(chunk, length);
    if (c == transfer::cancelledHere)
        outcome = transfer::failed(transfer::Failure::cancelledHere);
    else if (outcome.failure == transfer::Failure::none && p.bytes == 0)
        outcome = transfer::failed(transfer::Failure::timeout);
    else if (outcome.failure == transfer::Failure::none && link.droppedBytes() != droppedBefore)
        outcome = transfer::failed(transfer::Failure::bytesLost);
    else if (outcome.failure == transfer::Failure::none)
        outcome = file.complete(0);
    // The rate counts from the first byte to the last, not the silence that ends the transfer.
    p.startedAt = platform::milliseconds() - (lastByte - p.startedAt);
    return file.end(outcome, false);
}

transfer::Outcome run(transfer::Link& link, const Options& o, Report& report)
{
    transfer::XmodemOptions x = {o.protocol != Protocol::xmodemChecksum, o.protocol == Protocol::xmodem1k};
    transfer::ZmodemOptions z = {o.resume, o.escapeControl};
    const char* target = o.nameCount > 0 ? o.names[0] : "";
    switch (o.protocol) {
    case Protocol::xmodem:
    case Protocol::xmodem1k:
    case Protocol::xmodemChecksum:
        return o.sending ? transfer::xmodemSend(link, target, x, report) : transfer::xmodemReceive(link, target, x, report);
    case Protocol::ymodem:
        return o.sending ? transfer::ymodemSend(link, o.names, o.nameCount, report)
                         : transfer::ymodemReceive(link, target, report);
    case Protocol::zmodem:
        return o.sending ? transfer::zmodemSend(link, o.names, o.nameCount, z, report)
                         : transfer::zmodemReceive(link, target, z, report);
    case Protocol::raw: return o.sending ? sendRaw(link, o, report) : receiveRaw(link, o, report);
    }
    return transfer::success();
}

// "A:", "A:\" or "\": a drive's root folder, which has no entry of its own to ask DOS about.
bool isRoot(const char* path)
{
    if (path[0] != '\0' && path[1] == ':')
        path += 2;
    return path[0] == '\0' || (path[0] == '\\' && path[1] == '\0');
}

// A receiving folder must exist and be a folder: a mistyped name fails before the sender starts.
bool checkTarget(const Options& o)
{
    bool folder = o.protocol == Protocol::ymodem || o.protocol == Protocol::zmodem;
    if (o.sending || !folder || o.nameCount == 0)
        return true;
    if (isRoot(o.names[0]))
        return true;
    uint16_t attributes;
    uint16_t error = platform::fileAttributes(o.names[0], attributes);
    if (error == platform::FileError::none && (attributes & platform::FileAttribute::directory) == 0)
        error = platform::FileError::pathNotFound;
    if (error != platform::FileError::none)
        printf("%s: %s\n", o.names[0], platform::fileErrorMessage(error));
    return error == platform::FileError::none;
}

}  // namespace

int programMain(int argc, char* argv[])
{
    Options o;
    const char* rejected = parse(argc, argv, o);
    if (rejected != nullptr) {
        if (*rejected != '\0')
            printf("Not understood: %s\n\n", rejected);
        usage();
        return Status::usage;
    }
    if (!checkTarget(o))
        return Status::fileProblem;
    transfer::Trace trace;
    uint16_t traceError = o.tracePath != nullptr ? trace.open(o.tracePath) : platform::FileError::none;
    if (traceError != platform::FileError::none) {
        printf("%s: %s\n", o.tracePath, platform::fileErrorMessage(traceError));
        return Status::fileProblem;
    }
    // Sending keeps the rings short, so that a ZRPOS is not answered only after a ring's worth of stale
    // data; receiving keeps them long, to ride out slow disk writes.
    uint16_t ring = o.sending ? 2048 : 16384;
    txInterrupts = 1;
    blockTransfers = 1;  // read and write move runs of bytes through the rings
    // At the high rates a byte's time is shorter than some interrupt latencies: the 16550A's FIFOs
    // (where the UART has them) hold the bytes that arrive meanwhile. A sender is brought only the
    // receiver's short answers: at a trigger of one byte a lone ACK is taken at once, not after the
    // FIFO's timeout of four character times.
    if (o.baud >= 38400)
        fifoTrigger = o.sending ? 1 : 8;
    BreakWatcher watcher;
    SerialPort port(o.port, static_cast<uint16_t>(115200ul / o.baud), 3, 0x00, 0x00, ring, 0, 0, 0);
    if (!port.isOpen()) {
        printf("COM%d cannot be opened\n", o.port + 1);
        return Status::noPort;
    }
    transfer::Link link(port, &watcher);
    if (trace.isOpen())
        link.setTrace(&trace);
    printf("%s on COM%d at %lu baud; Ctrl-Break cancels\n", o.sending ? "Sending" : "Receiving", o.port + 1,
           static_cast<unsigned long>(o.baud));
    Report report(o.sending);
    transfer::Outcome session = run(link, o, report);
    report.note(session);
    if (session.failure != transfer::Failure::none)
        printf("Transfer ended: %s\n", transfer::describe(session));
    printf("%u transferred, %u failed\n", report.transferred, report.failedFiles);
    return report.status;
}
