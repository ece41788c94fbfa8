// The FOSSIL functions 00h to 1Bh on the library's ports, and ZELKFOS's own D0h; and what ZELKFOS /S and
// /U run on the resident's data. Nothing here calls DOS except the removal, which only ZELKFOS /U runs.
#include "fossil.h"

Resident resident;
alignas(SerialPort) unsigned char portStorage[servedPortCount][sizeof(SerialPort)];
const char driverIdent[] = "ZELKFOS " ZELK_VERSION " serial driver";

namespace {

constexpr uint8_t ctrlC = 0x03;
constexpr uint8_t ctrlK = 0x0B;
constexpr uint8_t timerVector = 0x1C;
constexpr uint8_t ctrlBreakVector = 0x1B;
constexpr uint8_t int14Vector = 0x14;
constexpr uint16_t noneWaiting = 0xFFFF;

// 00h's rate codes, bits 7-5 of AL.
const uint16_t rateDivisors[8] = {
    divisorFor(19200), divisorFor(38400), divisorFor(300),  divisorFor(600),
    divisorFor(1200),  divisorFor(2400),  divisorFor(4800), divisorFor(9600),
};

// The status word of 03h (and of 00h and 01h). AH: bit 0 data waiting, bit 1 overrun (received bytes lost
// since the last status: the UART's overruns and the ring's drops), bit 5 room in the output ring, bit 6
// the output ring and the transmitter empty. AL: the modem status lines (bit 7 carrier detect, 6 ring,
// 5 DSR, 4 CTS), bit 3 always set.
uint16_t portStatus(ServedPort& s)
{
    SerialPort& p = *s.port;
    uint16_t status = 0x0008 | (p.modemStatus() & 0xF0);
    uint16_t pending = p.txPending();
    if (p.rxWaiting() != 0)
        status |= 0x0100;
    uint16_t overruns = p.lineErrors().overruns;
    uint16_t dropped = p.droppedBytes();
    if (overruns != s.lastOverruns || dropped != s.lastDropped)
        status |= 0x0200;
    s.lastOverruns = overruns;
    s.lastDropped = dropped;
    if (pending < s.txSize)
        status |= 0x2000;
    if (pending == 0 && (p.lineStatus() & LineStatus::transmitterEmpty))
        status |= 0x4000;
    return status;
}

uint16_t roomToSend(ServedPort& s) { return static_cast<uint16_t>(s.txSize - s.port->txPending()); }

// 00h: AL bits 7-5 the rate, 4-3 parity (x0 none, 01 odd, 11 even), 2 stop bits (0: 1, 1: 2), 1-0 the
// data bits less 5. A locked rate stays whatever AL says.
void setRateAndFormat(ServedPort& s, uint8_t code)
{
    // AL's parity and stop bits are the LCR's own.
    static_assert(LineSettings::parityOdd == 0x08 && LineSettings::parityEven == 0x18 &&
                      LineSettings::parityNone == 0 && LineSettings::stopBits2 == 0x04 &&
                      LineSettings::stopBits1 == 0,
                  "00h's format bits are the line control's");
    uint16_t divisor = resident.lockedDivisor != 0 ? resident.lockedDivisor : rateDivisors[code >> 5];
    int16_t parity = (code & 0x08) ? code & 0x18 : LineSettings::parityNone;
    s.port->setLine(divisor, code & 0x03, parity, code & 0x04);
}

// 1Bh's rate byte: 00h's code for the divisor in force (38400's for anything faster).
uint8_t rateCode(uint16_t divisor)
{
    for (uint8_t code = 0; code < 8; ++code)
        if (rateDivisors[code] == divisor)
            return static_cast<uint8_t>(code << 5);
    return divisor < rateDivisors[1] ? 0x20 : 0;
}

uint16_t smaller(uint16_t a, uint16_t b) { return a < b ? a : b; }

// The caller's buffer at ES:DI.
platform::FarAddress callerBuffer(const Registers& r) { return platform::makeFar(r.es, r.di); }

// 18h: up to CX bytes into ES:DI, no wait; 19h: as many of the CX bytes at ES:DI as the output ring has
// room for. AX the bytes moved, a chunk of near memory at a time. The dispatcher ends with this call (a
// jump), so that the chunk is not on the stack under the dispatcher's frame.
__attribute__((noinline)) void moveBlock(ServedPort& s, Registers& r, uint8_t function)
{
    SerialPort& p = *s.port;
    const bool toCaller = function == 0x18;
    uint16_t left = toCaller ? r.cx : smaller(r.cx, roomToSend(s));
    char chunk[64];
    r.ax = 0;
    while (left != 0) {
        uint16_t part = smaller(left, sizeof chunk);
        uint16_t moved = part;
        if (toCaller) {
            moved = p.read(chunk, part, 0);
            copyToFar(callerBuffer(r), r.ax, chunk, moved);
        } else {
            copyFromFar(chunk, callerBuffer(r), r.ax, part);
            p.write(chunk, part);
        }
        r.ax = static_cast<uint16_t>(r.ax + moved);
        if (moved < part)
            break;
        left = static_cast<uint16_t>(left - part);
    }
}

// 1Bh's record, as the interface lays it out.
struct __attribute__((packed)) DriverInfo {
    uint16_t size;
    uint8_t revision;
    uint8_t driverRevision;
    uint16_t identOffset;
    uint16_t identSegment;
    uint16_t rxSize;
    uint16_t rxFree;
    uint16_t txSize;
    uint16_t txFree;
    uint16_t screen;  // columns, then rows
    uint8_t rate;
};
static_assert(sizeof(DriverInfo) == 19, "1Bh's record is 19 bytes");

// 1Bh: the driver's information into ES:DI, at most CX bytes of it; AX the bytes written.
uint16_t driverInfo(ServedPort& s, const Registers& r)
{
    SerialPort& p = *s.port;
    DriverInfo info;
    info.size = sizeof info;
    info.revision = Fossil::revision;
    info.driverRevision = Fossil::revision;
    info.identOffset = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(driverIdent));
    info.identSegment = platform::farSegment(platform::entryAddress(int14Entry));
    info.rxSize = s.rxSize;
    info.rxFree = static_cast<uint16_t>(s.rxSize - p.rxWaiting());
    info.txSize = s.txSize;
    info.txFree = roomToSend(s);
    info.screen = screenSize();
    info.rate = rateCode(p.divisor());
    uint16_t count = smaller(r.cx, sizeof info);
    copyToFar(callerBuffer(r), 0, &info, count);
    return count;
}

uint16_t tickChain(uint8_t add, platform::FarAddress routine)
{
    for (platform::FarAddress& slot : resident.tickChain) {
        if (add ? slot == 0 : slot == routine) {
            platform::disableInterrupts();
            slot = add ? routine : 0;
            platform::enableInterrupts();
            return 0;
        }
    }
    return 0xFFFF;
}

void describe(ServedPort& s, platform::FarAddress to)
{
    SerialPort& p = *s.port;
    LineErrors errors = p.lineErrors();
    PortReport report = {s.base,
                         s.irq,
                         p.divisor(),
                         static_cast<uint16_t>(p.dataBits() | p.parity() | p.stopBits()),
                         p.flowControlInForce(),
                         p.uartType(),
                         s.rxSize,
                         s.txSize,
                         p.rxWaiting(),
                         p.txPending(),
                         errors.overruns,
                         errors.parityErrors,
                         errors.framingErrors,
                         errors.breaks,
                         p.droppedBytes(),
                         s.active};
    copyToFar(to, 0, &report, sizeof report);
}

// The vector hooked after the driver, 0 when every one still holds what the install put there.
__attribute__((noinline)) uint16_t hookedAfter()
{
    struct Hook {
        uint8_t vector;
        platform::InterruptEntry entry;
    };
    static const Hook hooks[] = {{int14Vector, int14Entry}, {timerVector, timerEntry}, {ctrlBreakVector, breakEntry}};
    for (const Hook& h : hooks)
        if (platform::getVector(h.vector) != platform::entryAddress(h.entry))
            return h.vector;
    for (ServedPort& s : resident.ports)
        if (s.port != nullptr && platform::getVector(s.vector) != s.vectorEntry)
            return s.vector;
    return 0;
}

}  // namespace

void closePorts()
{
    for (ServedPort& s : resident.ports) {
        if (s.port != nullptr) {
            s.port->~SerialPort();
            s.port = nullptr;
        }
    }
}

uint16_t removeDriver(uint16_t, platform::FarAddress)
{
    platform::enableInterrupts();
    uint16_t hooked = hookedAfter();
    if (hooked != 0)
        return static_cast<uint16_t>(0x100 + hooked);
    platform::setVector(timerVector, resident.previousTimer);
    platform::setVector(ctrlBreakVector, resident.previousBreak);
    closePorts();
    platform::setVector(int14Vector, resident.previousInt14);
    return 0;
}

uint16_t describePort(uint16_t port, platform::FarAddress to)
{
    platform::enableInterrupts();
    if (port >= servedPortCount || resident.ports[port].port == nullptr)
        return 0;
    describe(resident.ports[port], to);
    return 1;
}

namespace {

// What the dispatcher needs to know of each function 00h to 1Bh.
namespace FunctionKind {
constexpr uint8_t onPort = 0x01;    // works on the port in DX
// Changes the rings or waits for them, or changes a UART register by reading and writing it back (06h
// MCR, 1Ah LCR), which a call made while another is under way must not do: it may have interrupted that
// one halfway through the same ring or register.
constexpr uint8_t soleCall = 0x02;
constexpr uint8_t answersStatus = 0x04;  // AX the port's status afterwards (00h, 01h, 03h)
// Such a call, refused, answers AX = 0 for nothing moved (0Bh, 18h, 19h); 02h FFFFh for nothing read; the
// others their status without room to send, as nothing was done.
constexpr uint8_t refusedMovesNothing = 0x08;
}  // namespace FunctionKind

constexpr uint8_t P = FunctionKind::onPort;
constexpr uint8_t PS = FunctionKind::onPort | FunctionKind::soleCall;
constexpr uint8_t PT = FunctionKind::onPort | FunctionKind::answersStatus;
constexpr uint8_t PST = PS | FunctionKind::answersStatus;
constexpr uint8_t PSM = PS | FunctionKind::refusedMovesNothing;
const uint8_t functionKinds[Fossil::highestFunction + 1] = {
    PST, PST, PS, PT, P, P, PS, 0,  // 00h-07h
    PS, PS, PS, PSM, P, 0, 0, PS,   // 08h-0Fh
    P, 0, 0, 0, P, 0, 0, 0,         // 10h-17h
    PSM, PSM, PS, P,                // 18h-1Bh
};

// What such a call answers instead: nothing done, as the function reports that.
uint16_t soleCallRefused(uint8_t function, uint8_t kind, ServedPort& s)
{
    if (function == 0x02)
        return noneWaiting;
    if (kind & FunctionKind::refusedMovesNothing)
        return 0;
    return static_cast<uint16_t>(portStatus(s) & ~0x2000);
}

// 04h's answer, on a port and on "no port" alike.
void answerActivate(Registers& r)
{
    r.ax = Fossil::signature;
    r.bx = static_cast<uint16_t>(Fossil::revision << 8 | Fossil::highestFunction);
}

// The port functions (00h-06h, 08h-0Ch, 0Fh, 10h, 14h, 18h-1Bh) on a served port.
__attribute__((noinline)) void portFunction(ServedPort& s, Registers& r, uint16_t depth)
{
    SerialPort& p = *s.port;
    const uint8_t function = high(r.ax);
    const uint8_t kind = functionKinds[function];
    const uint8_t al = low(r.ax);
    if (depth != 0 && (kind & FunctionKind::soleCall)) {
        r.ax = soleCallRefused(function, kind, s);
        return;
    }
    switch (function) {
    case 0x00:
        setRateAndFormat(s, al);
        break;
    case 0x01:
        p.putChar(static_cast<char>(al));
        break;
    case 0x02: {
        char c;
        while (!p.getChar(c, 1000)) {
        }
        r.ax = static_cast<uint8_t>(c);
        break;
    }
    case 0x04:
    case 0x05: {
        // Activating, and deactivating, ends a break the program left on. Both leave the UART to the call
        // under way, if this one came in the middle of it.
        const bool activate = function == 0x04;
        if (depth == 0)
            p.setBreak(0);
        platform::FarAddress flag = 0;
        if (activate) {
            if (depth == 0)
                p.setModemControl(ModemControl::dtr, 1);
            if (r.bx == Fossil::ctrlCFlagKey)
                flag = platform::makeFar(r.es, r.cx);
            answerActivate(r);
        }
        s.active = activate;
        s.ctrlCFlag = flag;
        break;
    }
    case 0x06:
        p.setModemControl(ModemControl::dtr, al != 0);
        break;
    case 0x08:
        while (!p.flush(1000)) {
        }
        break;
    case 0x09:
        p.discardOutput();
        break;
    case 0x0A:
        p.discardInput();
        break;
    case 0x0B:
        r.ax = 0;
        if (roomToSend(s) != 0) {
            p.putChar(static_cast<char>(al));
            r.ax = 1;
        }
        break;
    case 0x0C: {
        char c;
        r.ax = p.peekChar(c) ? static_cast<uint8_t>(c) : noneWaiting;
        break;
    }
    case 0x0F: {
        uint16_t flow = FlowControl::none;
        if (al & 0x01)
            flow |= FlowControl::obeysXonXoff;
        if (al & 0x08)
            flow |= FlowControl::sendsXonXoff;
        if (al & 0x02)
            flow |= FlowControl::rtsCts;
        p.setFlowControl(flow);
        break;
    }
    case 0x10: {
        // While checking, the port's service keeps ^C and ^K out of the input and notes them as they
        // arrive.
        uint8_t check = al & 0x01;
        if (check != s.ctrlCheck) {
            s.ctrlCheck = check;
            p.watchBytes(ctrlC, ctrlK, check);
        }
        uint8_t off = (al >> 1) & 0x01;
        if (off != s.transmitOff) {
            s.transmitOff = off;
            p.holdSending(off);
        }
        platform::disableInterrupts();
        r.ax = s.ctrlSeen;
        s.ctrlSeen = 0;
        platform::enableInterrupts();
        if (p.watchedByteSeen())
            r.ax = 1;
        break;
    }
    case 0x14:
        s.watchdog = al != 0;
        break;
    case 0x18:
    case 0x19:
        return moveBlock(s, r, function);
    case 0x1A:
        // Starting a break also ends a hold by the peer's XOFF, as the interface has it.
        p.setBreak(al != 0);
        if (al != 0)
            p.releaseXoffHold();
        break;
    case 0x1B:
        r.ax = driverInfo(s, r);
        break;
    default:
        // 03h, the status alone. dispatchCall sends only the port functions here.
        break;
    }
    if (kind & FunctionKind::answersStatus)
        r.ax = portStatus(s);
}

// 0Dh to 15h that name no port pass to a BIOS service (keyboard or video): its AH, what goes to it besides
// and what comes back.
namespace BiosUse {
constexpr uint8_t sendsAl = 0x02;    // AL the caller's, BX 0007h (page 0, light grey)
constexpr uint8_t sendsDx = 0x04;
constexpr uint8_t answersAx = 0x08;
constexpr uint8_t answersDx = 0x10;
constexpr uint8_t zeroFlagNone = 0x20;  // ZF after it (no key waiting): AX FFFFh
}  // namespace BiosUse

struct BiosFunction {
    uint8_t vector;  // 16h the keyboard, 10h the video
    uint8_t ah;
    uint8_t use;
};

constexpr uint8_t firstBiosFunction = 0x0D;
constexpr uint8_t lastBiosFunction = 0x15;
const BiosFunction biosFunctions[lastBiosFunction - firstBiosFunction + 1] = {
    {0x16, 0x01, BiosUse::answersAx | BiosUse::zeroFlagNone},  // 0Dh: a key waiting
    {0x16, 0x00, BiosUse::answersAx},                          // 0Eh: the next key
    {},                                                        // 0Fh, 10h: port functions
    {},
    {0x10, 0x02, BiosUse::sendsDx},    // 11h: the cursor to DX
    {0x10, 0x03, BiosUse::answersDx},  // 12h: where the cursor is
    {0x10, 0x0E, BiosUse::sendsAl},    // 13h: a character on the screen, as teletype output
    {},                                // 14h: a port function
    {0x10, 0x0E, BiosUse::sendsAl},    // 15h: as 13h
};

// One of them, on registers of its own for the BIOS.
__attribute__((noinline)) void biosFunction(Registers& r, const BiosFunction& f)
{
    Registers k = {};
    k.ax = static_cast<uint16_t>(f.ah << 8);
    if (f.use & BiosUse::sendsAl) {
        k.ax = static_cast<uint16_t>(k.ax | low(r.ax));
        k.bx = 0x0007;
    }
    if (f.use & BiosUse::sendsDx)
        k.dx = r.dx;
    callHandler(f.vector, vectorInTable(f.vector), k);
    if (f.use & BiosUse::answersDx)
        r.dx = k.dx;
    if (f.use & BiosUse::answersAx)
        r.ax = (f.use & BiosUse::zeroFlagNone) && (k.flags & 0x0040) ? noneWaiting : k.ax;
}

// The functions that name no port (and ZELKFOS's own); any other goes to the previous handler.
__attribute__((noinline)) void otherFunction(Registers& r)
{
    const uint8_t function = high(r.ax);
    const uint8_t al = low(r.ax);
    switch (function) {
    case Fossil::identify:
        r.ax = Fossil::residentKey;
        r.bx = resident.residentBytes;
        r.cx = resident.lockedDivisor;
        r.es = resident.psp;
        r.si = static_cast<uint16_t>(resident.buildStamp >> 16);
        r.di = static_cast<uint16_t>(resident.buildStamp);
        break;
    case 0x07:
        r.ax = 0x121C;  // INT 1Ch, about 18.2 ticks a second
        r.dx = 55;      // milliseconds a tick
        break;
    case 0x16:
        r.ax = tickChain(al, platform::makeFar(r.es, r.dx));
        break;
    case 0x17:
        reboot(al != 0);
        break;
    default:
        if (function >= firstBiosFunction && function <= lastBiosFunction)
            biosFunction(r, biosFunctions[function - firstBiosFunction]);
        else
            callHandler(int14Vector, resident.previousInt14, r);
        break;
    }
}

}  // namespace

void dispatchCall(Registers& r, uint16_t depth)
{
    // INT left interrupts off; the call runs with them on, as the library's port operations expect, so
    // that an 18h or 19h moving a long block does not keep the ports' services from their UARTs.
    platform::enableInterrupts();
    const uint8_t function = high(r.ax);
    if (function > Fossil::highestFunction || (functionKinds[function] & FunctionKind::onPort) == 0)
        return otherFunction(r);
    if (r.dx < servedPortCount && resident.ports[r.dx].port != nullptr)
        return portFunction(resident.ports[r.dx], r, depth);
    // DX = 00FFh: 04h answers as a driver that is there, every other function on "no port" does nothing.
    if (r.dx == Fossil::noPort) {
        if (function == 0x04)
            answerActivate(r);
        return;
    }
    callHandler(int14Vector, resident.previousInt14, r);
}

void timerTick()
{
    const uint16_t breaks = resident.keyboardBreaks;
    if (breaks != 0)
        resident.keyboardBreaks = 0;
    for (ServedPort& s : resident.ports) {
        if (s.port == nullptr)
            continue;
        if (breaks != 0 && s.active) {
            if (s.ctrlCFlag != 0)
                platform::farWrite(s.ctrlCFlag, 0, 1);
            s.ctrlSeen = 1;
        }
        if (s.watchdog && (s.port->modemStatus() & ModemStatus::dcd) == 0)
            reboot(true);
    }
    for (platform::FarAddress routine : resident.tickChain)
        if (routine != 0)
            callFar(routine);
}
