// FOSCLI.COM: a client of a resident INT 14h driver with the FOSSIL interface (revision 5), written from
// the interface document alone: every call is an INT 14h with the registers the document gives, on COM1
// (port number 0), against fossil_peer.py over DOSBox's nullmodem with transparent:0.
//   FOSCLI         finds the driver and runs every check: prints "ok NAME" or "FAIL NAME: why", exits with
//                  the number of failures (2 with "no driver" when none is found)
//   FOSCLI NONE    on a machine without the driver: exits with 0 when the detection finds none, else 1
//   FOSCLI BENCH   the benchmark's receiver: asks tools/bench/peer.py for 64 KiB ('R'), reads them with 18h,
//                  flow control off, and prints "fossil rx bytes=N breaks=N overrun=0|1 ms=N status_call_us=N"
//                  (ms from the first byte to the last; microseconds one 03h call takes, timed over 4096)
// The checks run as phases, each opened by a header to the peer (A5h, a letter, four hex digits of a
// parameter) that it answers with 5Ah and the letter; fossil_peer.py says what it does in each.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <platform.h>

namespace {

constexpr uint16_t port = 0;  // COM1
constexpr uint16_t fossilVector = 0x14;
constexpr uint16_t signature = 0x1954;
constexpr uint16_t signatureOffset = 6;  // in the handler's code, the highest function number after it
constexpr uint8_t lastRevision5Function = 0x1B;
constexpr uint8_t revision = 5;

namespace Function {
constexpr uint8_t setRate = 0x00;
constexpr uint8_t transmit = 0x01;  // waits for room
constexpr uint8_t receive = 0x02;   // waits for a byte
constexpr uint8_t status = 0x03;
constexpr uint8_t activate = 0x04;
constexpr uint8_t deactivate = 0x05;
constexpr uint8_t dtr = 0x06;
constexpr uint8_t flushOutput = 0x08;  // waits until all is sent
constexpr uint8_t purgeOutput = 0x09;
constexpr uint8_t purgeInput = 0x0A;
constexpr uint8_t transmitNoWait = 0x0B;
constexpr uint8_t peek = 0x0C;
constexpr uint8_t flowControl = 0x0F;
constexpr uint8_t readBlock = 0x18;
constexpr uint8_t writeBlock = 0x19;
constexpr uint8_t breakSignal = 0x1A;
constexpr uint8_t driverInfo = 0x1B;
}  // namespace Function

// Function 03h's AX (00h and 01h return the same).
namespace Status {
constexpr uint16_t dataAvailable = 0x0100;  // AH bit 0: RDA
constexpr uint16_t overrun = 0x0200;        // AH bit 1: OVRN, the input buffer overflowed
constexpr uint16_t outputRoom = 0x2000;     // AH bit 5: THRE, room in the output buffer
constexpr uint16_t outputEmpty = 0x4000;    // AH bit 6: TSRE, the output buffer empty
constexpr uint16_t alwaysSet = 0x0008;      // AL bit 3
constexpr uint16_t carrier = 0x0080;        // AL bit 7: DCD
}  // namespace Status

// Function 0Fh's AL; the document asks for the high nibble all set.
namespace Flow {
constexpr uint8_t none = 0xF0;
constexpr uint8_t xonOnTransmit = 0xF1;  // stop sending on a received XOFF
constexpr uint8_t ctsRts = 0xF2;         // CTS holds the sending, RTS the peer's
constexpr uint8_t xonOnReceive = 0xF8;   // send XOFF as the input buffer fills
}  // namespace Flow

constexpr uint8_t rate9600Line8N1 = 0xE3;  // 00h: 111 (9600) 00 (no parity) 0 (one stop bit) 11 (8 bits)
constexpr uint16_t noByte = 0xFFFF;  // 0Ch with nothing waiting

struct __attribute__((packed)) DriverInfo {
    uint16_t size;
    uint8_t revision;        // of the interface
    uint8_t driverRevision;  // of this driver
    uint16_t identOffset;
    uint16_t identSegment;
    uint16_t inputSize;
    uint16_t inputFree;
    uint16_t outputSize;
    uint16_t outputFree;
    uint8_t screenWidth;
    uint8_t screenHeight;
    uint8_t rate;  // in the bits 00h takes
};
static_assert(sizeof(DriverInfo) == 19, "the document's structure is 19 bytes");

constexpr uint8_t headerStart = 0xA5;
constexpr uint8_t acknowledgeStart = 0x5A;
constexpr uint32_t patternBytes = 65536;
constexpr uint16_t overflowTailBytes = 256;  // fossil_peer.py's TAIL_BYTES
constexpr uint16_t breakReleaseBytes = 64;
constexpr uint16_t blockBytes = 1024;
constexpr uint16_t benchBytesPerRead = 2048;
constexpr uint16_t timedCalls = 4096;
// Bytes in flight at 115200 take 0.08 ms each; these bound every wait of a phase.
constexpr uint32_t acknowledgeMilliseconds = 5000;
constexpr uint32_t helloMilliseconds = 15000;
constexpr uint32_t helloRepeatMilliseconds = 300;
constexpr uint32_t quietMilliseconds = 3000;
constexpr uint32_t holdArrivesMilliseconds = 200;
constexpr uint32_t peerHoldMilliseconds = 1000;  // fossil_peer.py's HOLD_SECONDS, on the host's clock
constexpr uint32_t restingMilliseconds = 600;
constexpr uint32_t fillMilliseconds = 15000;
// 64 KiB take 5.1 s into DOSBox and 5.7 s out at 115200; at the 9600 that 00h asks for, 68 s.
constexpr uint32_t lockedRateMilliseconds = 20000;

// The peer's counting pattern: advanced by one more every 256 bytes, so that a loss of 256 shows.
uint8_t patternByte(uint32_t i) { return static_cast<uint8_t>(i + (i >> 8)); }

int failures;

void check(bool ok, const char* name, const char* why = nullptr, ...) __attribute__((format(printf, 3, 4)));
void check(bool ok, const char* name, const char* why, ...)
{
    if (ok) {
        printf("ok %s\n", name);
        return;
    }
    ++failures;
    printf("FAIL %s", name);
    if (why != nullptr) {
        printf(": ");
        va_list args;
        va_start(args, why);
        vprintf(why, args);
        va_end(args);
    }
    printf("\n");
}

// --- the calls ---

// A buffer's offset for DI: in the tiny model ES is the program's segment.
uint16_t nearOffset(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

struct Registers {
    uint16_t ax, bx, cx, dx, di;
};

// Nonzero after a call that changed ESI, EBP, DS or ES: compiled code keeps values in all four. A global,
// so that the asm stores it by its absolute address whatever the stack holds.
uint32_t registersChanged;
uint8_t firstChangingFunction = 0xFF;
uint16_t statusCalls;
uint16_t statusWithoutBit3;
uint16_t statusWithCarrier;
// Statuses with OVRN: a driver may report an overflow once, so a phase counts them across all its calls.
uint16_t overrunsReported;

// One INT 14h call with port 0 in DX. ESI and EBP go in holding a marker and are checked against it;
// DS and ES against what they were.
Registers call(uint8_t function, uint8_t al = 0, uint16_t bx = 0, uint16_t cx = 0, uint16_t di = 0)
{
    Registers r = {static_cast<uint16_t>(function << 8 | al), bx, cx, port, di};
    asm volatile("pushl %%ebp\n\t"
                 "pushl %%esi\n\t"
                 "pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "movl $0x5AC3A53C, %%esi\n\t"
                 "movl %%esi, %%ebp\n\t"
                 "int $0x14\n\t"
                 "xorl $0x5AC3A53C, %%esi\n\t"
                 "xorl $0x5AC3A53C, %%ebp\n\t"
                 "orl %%ebp, %%esi\n\t"
                 "movw %%ds, %%bp\n\t"
                 "xorw %%ss:2(%%esp), %%bp\n\t"
                 "orw %%bp, %%si\n\t"
                 "movw %%es, %%bp\n\t"
                 "xorw %%ss:(%%esp), %%bp\n\t"
                 "orw %%bp, %%si\n\t"
                 "popw %%es\n\t"
                 "popw %%ds\n\t"
                 "movl %%esi, %5\n\t"
                 "popl %%esi\n\t"
                 "popl %%ebp"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "+D"(r.di), "=m"(registersChanged)
                 :
                 : "cc", "memory");
    if (registersChanged != 0 && firstChangingFunction == 0xFF)
        firstChangingFunction = function;
    return r;
}

// Every status the driver returns is counted against the two bits the document fixes for DOSBox's line:
// bit 3 always set, and carrier detect off (DOSBox's nullmodem cannot raise DCD).
uint16_t noteStatus(uint16_t status)
{
    ++statusCalls;
    if ((status & Status::alwaysSet) == 0)
        ++statusWithoutBit3;
    if (status & Status::carrier)
        ++statusWithCarrier;
    if (status & Status::overrun)
        ++overrunsReported;
    return status;
}

uint16_t status() { return noteStatus(call(Function::status).ax); }

void setFlow(uint8_t mask) { call(Function::flowControl, mask); }

bool readInfo(DriverInfo& info)
{
    memset(&info, 0, sizeof info);
    Registers r = call(Function::driverInfo, 0, 0, sizeof info, nearOffset(&info));
    return r.ax == sizeof info;
}

// 18h and 19h leave ES:DI as they were and move at most CX bytes; a call that broke either is counted.
uint16_t blockCallsWrong;

uint16_t readBlock(uint8_t* buffer, uint16_t bytes)
{
    uint16_t di = nearOffset(buffer);
    Registers r = call(Function::readBlock, 0, 0, bytes, di);
    if (r.di != di || r.ax > bytes) {
        ++blockCallsWrong;
        return 0;
    }
    return r.ax;
}

uint16_t writeBlock(const uint8_t* buffer, uint16_t bytes)
{
    uint16_t di = nearOffset(buffer);
    Registers r = call(Function::writeBlock, 0, 0, bytes, di);
    if (r.di != di || r.ax > bytes) {
        ++blockCallsWrong;
        return 0;
    }
    return r.ax;
}

void waitMilliseconds(uint32_t ms)
{
    uint32_t start = platform::milliseconds();
    while (platform::milliseconds() - start < ms) {
    }
}

// --- the driver found, and what it says of itself ---

bool signaturePresent(uint8_t& highestFunction)
{
    platform::FarAddress handler = platform::getVector(fossilVector);
    uint16_t word = static_cast<uint16_t>(platform::farRead(handler, signatureOffset) |
                                          platform::farRead(handler, signatureOffset + 1) << 8);
    highestFunction = platform::farRead(handler, signatureOffset + 2);
    return word == signature;
}

bool identPrintable(const DriverInfo& info, char* ident, uint16_t room)
{
    platform::FarAddress at = platform::makeFar(info.identSegment, info.identOffset);
    for (uint16_t i = 0; i + 1 < room; ++i) {
        uint8_t c = platform::farRead(at, i);
        ident[i] = static_cast<char>(c);
        if (c == 0)
            return i > 0;
        if (c < 0x20 || c > 0x7E) {
            ident[i] = 0;
            return false;
        }
    }
    ident[room - 1] = 0;
    return false;
}

bool checkInfo(DriverInfo& info)
{
    bool whole = readInfo(info);
    check(whole && info.size >= sizeof info, "1Bh: the driver information, 19 bytes at least",
          "moved %u bytes, size field %u", whole ? sizeof info : 0u, info.size);
    char ident[81];
    bool printable = identPrintable(info, ident, sizeof ident);
    printf("driver \"%s\" revision %u.%u, input %u bytes, output %u bytes, rate bits %02X, screen %ux%u\n", ident,
           info.revision, info.driverRevision, info.inputSize, info.outputSize, info.rate, info.screenWidth,
           info.screenHeight);
    check(info.revision == revision, "1Bh: interface revision 5", "%u", info.revision);
    check(printable, "1Bh: the identification is printable ASCII ending in a NUL, without a line break");
    check(info.inputSize > 0 && info.inputFree == info.inputSize && info.outputSize > 0 &&
              info.outputFree == info.outputSize,
          "1Bh: both buffers empty, all of their size free", "input %u free of %u, output %u free of %u",
          info.inputFree, info.inputSize, info.outputFree, info.outputSize);

    // A short buffer takes only what it has room for.
    uint8_t shortBuffer[sizeof info];
    memset(shortBuffer, 0xEE, sizeof shortBuffer);
    Registers r = call(Function::driverInfo, 0, 0, 4, nearOffset(shortBuffer));
    bool untouched = true;
    for (uint16_t i = 4; i < sizeof shortBuffer; ++i)
        untouched = untouched && shortBuffer[i] == 0xEE;
    check(r.ax == 4 && untouched && memcmp(shortBuffer, &info, 4) == 0,
          "1Bh: a buffer of 4 bytes gets 4 bytes and nothing past them", "moved %u", r.ax);
    return whole;
}

// --- talking to the peer ---

bool sendAll(const uint8_t* data, uint16_t bytes)
{
    uint32_t start = platform::milliseconds();
    uint16_t sent = 0;
    while (sent < bytes && platform::milliseconds() - start < acknowledgeMilliseconds)
        sent = static_cast<uint16_t>(sent + writeBlock(data + sent, static_cast<uint16_t>(bytes - sent)));
    return sent == bytes;
}

void sendHeader(char phase, uint16_t parameter)
{
    static const char hex[] = "0123456789ABCDEF";
    uint8_t header[6] = {headerStart, static_cast<uint8_t>(phase)};
    for (uint16_t i = 0; i < 4; ++i)
        header[2 + i] = static_cast<uint8_t>(hex[(parameter >> (12 - 4 * i)) & 0x0F]);
    sendAll(header, sizeof header);
}

// Waits for 5Ah and the phase's letter, dropping whatever comes before them.
bool awaitAcknowledge(char phase, uint32_t ms)
{
    uint32_t start = platform::milliseconds();
    bool started = false;
    while (platform::milliseconds() - start < ms) {
        uint8_t byte;
        if (readBlock(&byte, 1) == 0)
            continue;
        if (started && byte == static_cast<uint8_t>(phase))
            return true;
        started = byte == acknowledgeStart;
    }
    return false;
}

bool beginPhase(char phase, uint16_t parameter, const char* name)
{
    sendHeader(phase, parameter);
    bool answered = awaitAcknowledge(phase, acknowledgeMilliseconds);
    if (!answered)
        check(false, name, "the peer did not answer the phase's header");
    return answered;
}

// DOSBox connects some time after it starts and the peer waits for the first header, so it is repeated.
bool hello()
{
    uint32_t start = platform::milliseconds();
    while (platform::milliseconds() - start < helloMilliseconds) {
        sendHeader('H', 0);
        if (awaitAcknowledge('H', helloRepeatMilliseconds))
            return true;
    }
    return false;
}

// Received bytes checked against the pattern in order.
struct PatternCheck {
    uint32_t received = 0;
    uint32_t wrong = 0;
    uint32_t firstWrong = 0;

    void take(const uint8_t* data, uint16_t bytes)
    {
        for (uint16_t i = 0; i < bytes; ++i, ++received) {
            if (data[i] != patternByte(received)) {
                if (wrong++ == 0)
                    firstWrong = received;
            }
        }
    }
    bool whole(uint32_t bytes) const { return received == bytes && wrong == 0; }
};

// The same bytes held against the pattern without its XON (11h) and XOFF (13h): what a driver that takes
// both as flow control passes on.
struct FlowBytesDropped {
    uint32_t next = 0;
    bool matches = true;

    static bool flowByte(uint8_t b) { return b == 0x11 || b == 0x13; }
    void take(const uint8_t* data, uint16_t bytes)
    {
        for (uint16_t i = 0; i < bytes; ++i, ++next) {
            while (flowByte(patternByte(next)))
                ++next;
            matches = matches && data[i] == patternByte(next);
        }
    }
};

// Reads up to `bytes` of the pattern with 18h until they are in or the line has been quiet too long.
PatternCheck readPattern(uint32_t bytes, FlowBytesDropped* dropped = nullptr)
{
    PatternCheck in;
    uint8_t buffer[blockBytes];
    uint32_t last = platform::milliseconds();
    while (in.received < bytes && platform::milliseconds() - last < quietMilliseconds) {
        uint32_t want = bytes - in.received;
        uint16_t got = readBlock(buffer, want < blockBytes ? static_cast<uint16_t>(want) : blockBytes);
        if (got > 0) {
            in.take(buffer, got);
            if (dropped != nullptr)
                dropped->take(buffer, got);
            last = platform::milliseconds();
        }
    }
    return in;
}

void sendMarker(char marker) { noteStatus(call(Function::transmit, static_cast<uint8_t>(marker)).ax); }

void fillPattern(uint8_t* buffer, uint32_t from, uint16_t bytes)
{
    for (uint16_t i = 0; i < bytes; ++i)
        buffer[i] = patternByte(from + i);
}

// The 64 KiB phases' line and check; returns the phase's milliseconds.
uint32_t reportBothWays(const char* phase, const char* name, uint32_t sent, const PatternCheck& in, uint32_t start)
{
    uint32_t elapsed = platform::milliseconds() - start;
    printf("%s phase: sent %lu, received %lu, wrong %lu (first at %lu), %lu ms\n", phase, (unsigned long)sent,
           (unsigned long)in.received, (unsigned long)in.wrong, (unsigned long)in.firstWrong, (unsigned long)elapsed);
    check(in.whole(patternBytes) && sent == patternBytes, name, "received %lu, wrong %lu, sent %lu",
          (unsigned long)in.received, (unsigned long)in.wrong, (unsigned long)sent);
    return elapsed;
}

// --- the phases ---

// 64 KiB each way at once with 18h and 19h. Also shows that the rate stayed at 115200 when 00h asked
// for 9600: the driver locks it.
void blockPhase()
{
    const char* name = "18h/19h: 64 KiB each way at once, every byte in order";
    setFlow(Flow::none);
    if (!beginPhase('B', 0, name))
        return;
    PatternCheck in;
    uint8_t inBuffer[blockBytes];
    uint8_t outBuffer[blockBytes];
    uint32_t sent = 0;
    uint16_t chunk = 0;
    uint16_t chunkSent = 0;
    uint32_t start = platform::milliseconds();
    uint32_t last = start;
    while ((sent < patternBytes || in.received < patternBytes) &&
           platform::milliseconds() - last < quietMilliseconds) {
        if (sent < patternBytes) {
            if (chunkSent == chunk) {
                chunk = blockBytes;
                chunkSent = 0;
                fillPattern(outBuffer, sent, chunk);
            }
            uint16_t took = writeBlock(outBuffer + chunkSent, static_cast<uint16_t>(chunk - chunkSent));
            chunkSent = static_cast<uint16_t>(chunkSent + took);
            sent += took;
            if (took > 0)
                last = platform::milliseconds();
        }
        uint16_t got = readBlock(inBuffer, blockBytes);
        if (got > 0) {
            in.take(inBuffer, got);
            last = platform::milliseconds();
        }
    }
    uint32_t elapsed = reportBothWays("block", name, sent, in, start);
    check(elapsed < lockedRateMilliseconds, "00h: the rate stays at the 115200 the driver was given", "%lu ms",
          (unsigned long)elapsed);
}

// 64 KiB each way at once a byte at a time: 0Ch shows the byte that 02h then takes, and 01h and 0Bh take
// turns sending. Every 16th turn 03h is asked too: RDA must be on behind a byte 0Ch showed, and 0Bh must
// accept a byte when 03h reported room (only this loop fills the buffer). RTS/CTS holds the peer while
// this slower loop falls behind.
void characterPhase()
{
    const char* name = "01h/02h/0Bh/0Ch: 64 KiB each way at once, every byte in order";
    setFlow(Flow::ctsRts);
    if (!beginPhase('C', Flow::ctsRts & 0x0F, name))
        return;
    PatternCheck in;
    uint32_t sent = 0;
    uint32_t peekWrong = 0;
    uint32_t availableNotShown = 0;
    uint32_t noWaitWrong = 0;
    uint32_t start = platform::milliseconds();
    uint32_t last = start;
    for (uint16_t turn = 0; (sent < patternBytes || in.received < patternBytes) &&
                            platform::milliseconds() - last < quietMilliseconds;
         ++turn) {
        bool sample = (turn & 15) == 0;
        uint16_t peeked = call(Function::peek).ax;
        if (peeked != noByte) {
            if (sample && (status() & Status::dataAvailable) == 0)
                ++availableNotShown;
            uint16_t taken = call(Function::receive).ax;
            if (peeked != taken || (taken >> 8) != 0)
                ++peekWrong;
            uint8_t byte = static_cast<uint8_t>(taken);
            in.take(&byte, 1);
            last = platform::milliseconds();
        }
        if (sent == patternBytes)
            continue;
        uint8_t byte = patternByte(sent);
        if (sample || (sent & 1)) {
            bool room = sample && (status() & Status::outputRoom);
            uint16_t accepted = call(Function::transmitNoWait, byte).ax;
            if (accepted > 1 || (room && accepted == 0))
                ++noWaitWrong;
            if (accepted != 1)
                continue;
        } else {
            noteStatus(call(Function::transmit, byte).ax);
        }
        ++sent;
        last = platform::milliseconds();
    }
    reportBothWays("character", name, sent, in, start);
    check(peekWrong == 0, "0Ch shows the byte 02h takes next; 02h returns AH 0", "%lu differed",
          (unsigned long)peekWrong);
    check(availableNotShown == 0, "03h: RDA on while 0Ch shows a byte", "%lu times off",
          (unsigned long)availableNotShown);
    check(noWaitWrong == 0, "0Bh: 1 for a byte taken, 0 for one refused, and taken whenever 03h reported room",
          "%lu answers wrong", (unsigned long)noWaitWrong);
}

// The peer holds the sending (XOFF, or CTS low) for a second from its answer: what is written meanwhile
// waits in the output buffer, and 08h returns only once the peer let it go and all of it went out.
void transmitHoldPhase(char phase, uint8_t flow, const char* name, const char* flushName, const char* notDataName,
                       const DriverInfo& info)
{
    setFlow(flow);
    uint16_t bytes = info.outputFree < 4096 ? info.outputFree : 4096;
    if (!beginPhase(phase, bytes, name))
        return;
    waitMilliseconds(holdArrivesMilliseconds);
    uint8_t buffer[blockBytes];
    uint16_t written = 0;
    while (written < bytes) {
        uint16_t chunk = bytes - written < blockBytes ? static_cast<uint16_t>(bytes - written) : blockBytes;
        fillPattern(buffer, written, chunk);
        uint16_t took = writeBlock(buffer, chunk);
        written = static_cast<uint16_t>(written + took);
        if (took < chunk)
            break;
    }
    uint16_t held = status();
    uint32_t start = platform::milliseconds();
    call(Function::flushOutput);
    uint32_t flushed = platform::milliseconds() - start;
    uint16_t after = status();
    DriverInfo now;
    readInfo(now);
    printf("%c phase: wrote %u of %u while held, 08h took %lu ms\n", phase, written, bytes, (unsigned long)flushed);
    check(written == bytes && (held & Status::outputEmpty) == 0, name,
          "wrote %u of %u, status %04X while held", written, bytes, held);
    // Empty when 08h returns means it waited for the release: the peer checks that nothing came before.
    // (Its duration is not the check: on a busy machine DOSBox's clock falls behind the peer's.)
    check((after & Status::outputEmpty) && now.outputFree == info.outputFree,
          flushName, "returned after %lu ms, status %04X, %u free of %u", (unsigned long)flushed, after,
          now.outputFree, info.outputFree);
    check((after & Status::dataAvailable) == 0, notDataName, "status %04X", after);
}

// The client reads nothing while the peer sends half as much again as the input buffer holds: the driver
// must hold the peer (XOFF, or RTS low) before the buffer overflows, then let it go as the client reads.
// The pattern has every value, XON and XOFF too: with XON/XOFF on receive alone (0Fh bit 3) they are data.
void receiveHoldPhase(char phase, uint8_t flow, const char* name, const DriverInfo& info)
{
    setFlow(flow);
    uint32_t bytes = info.inputFree + info.inputFree / 2u;
    if (bytes > 0xFFF0)
        bytes = 0xFFF0;
    if (!beginPhase(phase, static_cast<uint16_t>(bytes), name))
        return;
    uint16_t overrunsBefore = overrunsReported;
    uint32_t start = platform::milliseconds();
    uint32_t steadySince = start;
    uint16_t lastFree = info.inputFree;
    DriverInfo now;
    while (platform::milliseconds() - start < fillMilliseconds) {
        status();
        readInfo(now);
        if (now.inputFree != lastFree) {
            lastFree = now.inputFree;
            steadySince = platform::milliseconds();
        } else if (lastFree < info.inputFree && platform::milliseconds() - steadySince >= restingMilliseconds) {
            break;
        }
    }
    uint16_t held = status();
    uint16_t waiting = static_cast<uint16_t>(info.inputFree - lastFree);
    FlowBytesDropped dropped;
    PatternCheck in = readPattern(bytes, &dropped);
    printf("%c phase: %u bytes waited while the peer was held, then %lu of %lu read\n", phase, waiting,
           (unsigned long)in.received, (unsigned long)bytes);
    bool onlyFlowBytesMissing = dropped.matches && dropped.next == bytes;
    bool kept = in.whole(bytes) || onlyFlowBytesMissing;
    check(lastFree > 0 && overrunsReported == overrunsBefore && waiting < bytes && kept, name,
          "%u bytes free at rest, status %04X, received %lu, wrong %lu (first at %lu)", lastFree, held,
          (unsigned long)in.received, (unsigned long)in.wrong, (unsigned long)in.firstWrong);
    if (flow == Flow::xonOnReceive)
        check(!onlyFlowBytesMissing || in.whole(bytes), "0Fh bit 3 alone: received 11h and 13h stay data",
              "every 11h and 13h of the pattern was taken away");
    setFlow(Flow::none);
}

// The peer holds CTS low; the client fills the output buffer and purges it. Nothing of it may reach the
// peer when CTS comes back (the peer counts what arrives before the next header).
void purgeOutputPhase(const DriverInfo& info)
{
    const char* name = "09h: a full output buffer, held by CTS, purged: nothing of it sent";
    setFlow(Flow::ctsRts);
    if (!beginPhase('P', 0, name))
        return;
    waitMilliseconds(holdArrivesMilliseconds);
    uint8_t buffer[blockBytes];
    memset(buffer, 0x55, sizeof buffer);
    uint32_t filled = 0;
    for (;;) {
        uint16_t took = writeBlock(buffer, blockBytes);
        filled += took;
        if (took < blockBytes || filled > 0x10000)
            break;
    }
    uint16_t full = status();
    uint16_t refused = call(Function::transmitNoWait, 0x55).ax;
    DriverInfo now;
    readInfo(now);
    check(filled == info.outputFree && now.outputFree == 0,
          "19h: fills what 1Bh reported free, 1Bh then reports no room", "took %lu of %u, %u free",
          (unsigned long)filled, info.outputFree, now.outputFree);
    check((full & (Status::outputRoom | Status::outputEmpty)) == 0 && refused == 0,
          "03h: a full output buffer has no room and is not empty; 0Bh refuses", "status %04X, 0Bh %u", full,
          refused);
    call(Function::purgeOutput);
    uint16_t purged = status();
    readInfo(now);
    check((purged & Status::outputRoom) && (purged & Status::outputEmpty) && now.outputFree == info.outputFree,
          "09h: the output buffer empty at once", "status %04X, %u free of %u", purged, now.outputFree,
          info.outputFree);
    waitMilliseconds(peerHoldMilliseconds + 500);
    setFlow(Flow::none);
}

// Flow control off, the peer sends 1 KiB more than the input buffer holds while the client reads nothing:
// OVRN, the first bytes kept in order and the rest dropped; then 0Ch, 0Ah and RDA on what is left, and
// 256 bytes more once the client asks for them ('o').
void overrunPhase(const DriverInfo& info)
{
    const char* name = "03h: OVRN once the input buffer overflowed";
    setFlow(Flow::none);
    uint32_t bytes = info.inputFree + 1024u;
    if (bytes > 0xFFF0)
        bytes = 0xFFF0;
    if (!beginPhase('O', static_cast<uint16_t>(bytes), name))
        return;
    // All of it takes bytes / 12.8 ms to come; the wait ends once the buffer has stopped changing after that.
    uint16_t overrunsBefore = overrunsReported;
    uint32_t start = platform::milliseconds();
    uint32_t lineMilliseconds = bytes * 10 / 128;
    uint32_t steadySince = start;
    uint16_t lastFree = info.inputFree;
    uint16_t s = 0;
    DriverInfo now;
    while (platform::milliseconds() - start < lineMilliseconds + fillMilliseconds) {
        s = status();
        readInfo(now);
        if (now.inputFree != lastFree) {
            lastFree = now.inputFree;
            steadySince = platform::milliseconds();
        } else if (platform::milliseconds() - start >= lineMilliseconds &&
                   platform::milliseconds() - steadySince >= restingMilliseconds) {
            break;
        }
    }
    uint16_t waiting = static_cast<uint16_t>(info.inputFree - now.inputFree);
    check(overrunsReported != overrunsBefore && (s & Status::dataAvailable), name,
          "%u statuses with OVRN, the last %04X", static_cast<uint16_t>(overrunsReported - overrunsBefore), s);
    check(now.inputFree == 0, "1Bh: an overflowed input buffer reports no room", "%u free of %u", now.inputFree,
          info.inputFree);
    uint16_t half = static_cast<uint16_t>(waiting / 2);
    PatternCheck in = readPattern(half);
    check(in.whole(half), "18h: an overflowed buffer kept the first bytes in order", "received %lu, wrong %lu",
          (unsigned long)in.received, (unsigned long)in.wrong);
    uint16_t peeked = call(Function::peek).ax;
    uint16_t before = status();
    check(peeked == patternByte(half) && (before & Status::dataAvailable), "0Ch: the next byte, left where it is",
          "0Ch %04X, status %04X", peeked, before);
    call(Function::purgeInput);
    uint16_t after = status();
    uint16_t none = call(Function::peek).ax;
    readInfo(now);
    check((after & Status::dataAvailable) == 0 && none == noByte && now.inputFree == info.inputFree,
          "0Ah: the input buffer empty; 03h without RDA, 0Ch FFFFh", "status %04X, 0Ch %04X, %u free of %u", after,
          none, now.inputFree, info.inputFree);
    waitMilliseconds(300);
    after = status();
    check((after & Status::dataAvailable) == 0, "0Ah: nothing of the dropped bytes comes later", "status %04X",
          after);
    sendMarker('o');
    PatternCheck tail = readPattern(overflowTailBytes);
    check(tail.whole(overflowTailBytes), "18h: bytes come in again after an overflow",
          "received %lu of %u, wrong %lu",
          (unsigned long)tail.received, overflowTailBytes, (unsigned long)tail.wrong);
}

// DTR down and up (06h), a break begun and ended (1Ah), each between markers: the peer checks the order
// of the line changes among the markers.
void linePhase()
{
    if (!beginPhase('D', 0, "06h and 1Ah: DTR and break as the peer sees them"))
        return;
    call(Function::dtr, 0);
    waitMilliseconds(100);
    sendMarker('d');
    call(Function::dtr, 1);
    waitMilliseconds(100);
    sendMarker('e');
    call(Function::flushOutput);
    call(Function::breakSignal, 1);
    waitMilliseconds(250);
    call(Function::breakSignal, 0);
    waitMilliseconds(100);
    sendMarker('f');
    call(Function::flushOutput);
}

// The interface: a break (1Ah) clears the hold of an XOFF received from the peer. The peer answers with
// XOFF and never sends XON until the bytes came or it gave up; 03h polled, so that a hold never lifted
// ends this phase instead of hanging it as 08h would.
void breakReleasesPhase()
{
    const char* name = "1Ah: a break ends the hold of the peer's XOFF";
    setFlow(Flow::xonOnTransmit);
    if (!beginPhase('K', breakReleaseBytes, name))
        return;
    waitMilliseconds(holdArrivesMilliseconds);
    uint8_t buffer[breakReleaseBytes];
    fillPattern(buffer, 0, breakReleaseBytes);
    uint16_t written = writeBlock(buffer, breakReleaseBytes);
    waitMilliseconds(holdArrivesMilliseconds);
    uint16_t held = status();
    call(Function::breakSignal, 1);
    waitMilliseconds(100);
    call(Function::breakSignal, 0);
    uint32_t start = platform::milliseconds();
    uint16_t after = status();
    // 64 bytes take 6 ms; well before the peer gives up on them and sends XON (2 s on its clock).
    while ((after & Status::outputEmpty) == 0 && platform::milliseconds() - start < 500)
        after = status();
    check(written == breakReleaseBytes && (held & Status::outputEmpty) == 0 && (after & Status::outputEmpty), name,
          "wrote %u of %u, status %04X held, %04X after the break", written, breakReleaseBytes, held, after);
    // The peer's XON, should the hold have outlived the break, lets the rest go before the next phase.
    start = platform::milliseconds();
    while ((status() & Status::outputEmpty) == 0 && platform::milliseconds() - start < acknowledgeMilliseconds) {
    }
    setFlow(Flow::none);
}

// 04h raises DTR: DTR lowered by 06h, then 04h again (the peer sees the line only once DOSBox has
// connected, which the first 04h may have come before).
void activationPhase()
{
    const char* name = "04h raises DTR";
    if (!beginPhase('A', 0, name))
        return;
    call(Function::dtr, 0);
    waitMilliseconds(100);
    Registers r = call(Function::activate);
    waitMilliseconds(100);
    sendMarker('a');
    check(r.ax == signature, "04h again answers 1954h", "AX %04X", r.ax);
}

int runChecks()
{
    uint8_t highest = 0;
    bool found = signaturePresent(highest);
    check(found && highest >= lastRevision5Function,
          "the INT 14h handler has 1954h at offset 6, then a highest function of 1Bh or more", "%s, highest %02X",
          found ? "signature there" : "no signature", highest);
    if (!found) {
        printf("no driver\n");
        return 2;
    }
    Registers r = call(Function::activate);
    check(r.ax == signature && (r.bx & 0xFF) == highest && (r.bx >> 8) >= revision,
          "04h: AX 1954h, BL the highest function, BH the revision", "AX %04X BX %04X", r.ax, r.bx);

    DriverInfo info;
    if (!checkInfo(info) || info.inputFree == 0 || info.outputFree == 0) {
        printf("no usable driver information\n");
        return failures;
    }
    call(Function::purgeInput);
    uint16_t rateStatus = noteStatus(call(Function::setRate, rate9600Line8N1).ax);
    uint16_t idle = status();
    check((idle & Status::outputRoom) && (idle & Status::outputEmpty) && !(idle & Status::dataAvailable),
          "03h: idle, room and empty output, no input", "status %04X, 00h gave %04X", idle, rateStatus);

    if (!hello()) {
        check(false, "the peer answered", "no answer in %lu ms", (unsigned long)helloMilliseconds);
        return failures;
    }
    activationPhase();
    blockPhase();
    characterPhase();
    transmitHoldPhase('T', Flow::xonOnTransmit, "0Fh XON/XOFF: the peer's XOFF holds the output until its XON",
                      "08h: returns once the peer's XON let all of it go", "the peer's XOFF and XON are not data",
                      info);
    transmitHoldPhase('U', Flow::ctsRts, "0Fh RTS/CTS: the peer's CTS holds the output until it rises",
                      "08h: returns once CTS let all of it go", "the peer's CTS changes are not data", info);
    receiveHoldPhase('X', Flow::xonOnReceive, "0Fh XON/XOFF: the driver's XOFF holds the peer, nothing lost", info);
    receiveHoldPhase('Y', Flow::ctsRts, "0Fh RTS/CTS: the driver's RTS holds the peer, nothing lost", info);
    purgeOutputPhase(info);
    overrunPhase(info);
    linePhase();
    breakReleasesPhase();

    check(blockCallsWrong == 0, "18h and 19h keep ES:DI and move at most CX bytes", "%u calls did not",
          blockCallsWrong);
    check(statusWithoutBit3 == 0 && statusWithCarrier == 0,
          "every status: AL bit 3 set, carrier detect off (DOSBox's line has none)",
          "of %u, %u without bit 3, %u with carrier", statusCalls, statusWithoutBit3, statusWithCarrier);
    check(firstChangingFunction == 0xFF, "every call kept ESI, EBP, DS and ES", "function %02Xh changed them",
          firstChangingFunction);
    sendHeader('E', static_cast<uint16_t>(failures));
    call(Function::flushOutput);
    call(Function::deactivate);
    return failures;
}

// The benchmark's receiver: as ZBENCH's loops, a byte that does not follow the one before is a break.
int bench()
{
    uint8_t highest;
    if (!signaturePresent(highest) || call(Function::activate).ax != signature) {
        printf("no driver\n");
        return 2;
    }
    setFlow(Flow::none);
    call(Function::purgeInput);
    noteStatus(call(Function::transmit, 'R').ax);
    static uint8_t buffer[benchBytesPerRead];
    uint32_t bytes = 0;
    uint32_t breaks = 0;
    uint8_t expected = 0;
    bool overrun = false;
    uint32_t start = platform::milliseconds();
    uint32_t first = 0;
    uint32_t last = start;
    uint32_t allowed = acknowledgeMilliseconds;
    while (bytes < patternBytes && platform::milliseconds() - last < allowed) {
        uint16_t got = readBlock(buffer, benchBytesPerRead);
        if (got == 0)
            continue;
        if (bytes == 0)
            first = platform::milliseconds();
        for (uint16_t i = 0; i < got; ++i) {
            if (buffer[i] != expected)
                ++breaks;
            expected = static_cast<uint8_t>(buffer[i] + 1);
        }
        bytes += got;
        last = platform::milliseconds();
        allowed = 500;
        overrun = overrun || (status() & Status::overrun);
    }
    overrun = overrun || (status() & Status::overrun);
    // What one call costs, the driver's entry and exit with the least work between: 03h, many times.
    uint32_t callsStart = platform::milliseconds();
    for (uint16_t i = 0; i < timedCalls; ++i)
        call(Function::status);
    uint32_t callsMilliseconds = platform::milliseconds() - callsStart;
    printf("fossil rx bytes=%lu breaks=%lu overrun=%d ms=%lu status_call_us=%lu\n", (unsigned long)bytes,
           (unsigned long)breaks, overrun ? 1 : 0, (unsigned long)(bytes ? last - first : 0),
           (unsigned long)(callsMilliseconds * 1000 / timedCalls));
    call(Function::deactivate);
    return 0;
}

}  // namespace

int programMain(int argc, char* argv[])
{
    if (argc == 2 && strcmp(argv[1], "NONE") == 0) {
        uint8_t highest;
        bool found = signaturePresent(highest);
        printf(found ? "driver found\n" : "no driver\n");
        return found ? 1 : 0;
    }
    if (argc == 2 && strcmp(argv[1], "BENCH") == 0)
        return bench();
    if (argc != 1) {
        printf("usage: FOSCLI [NONE|BENCH]\n");
        return 2;
    }
    int result = runChecks();
    printf("%d failed\n", failures);
    return result > 250 ? 250 : result;
}
