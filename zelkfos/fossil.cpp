// The FOSSIL functions 00h to 1Bh on the library's ports, and ZELKFOS's own D0h to D2h. Resident: nothing
// here calls DOS except the removal, which only ZELKFOS /U asks for from the command line.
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
    if (pending < s.txSize - 1)
        status |= 0x2000;
    if (pending == 0 && (p.lineStatus() & LineStatus::transmitterEmpty))
        status |= 0x4000;
    return status;
}

uint16_t roomToSend(ServedPort& s) { return static_cast<uint16_t>(s.txSize - 1 - s.port->txPending()); }

// A byte read from the line: ^C and ^K are noted for 10h while it checks for them.
uint8_t noteRead(ServedPort& s, uint8_t byte)
{
    if (s.ctrlCheck && (byte == ctrlC || byte == ctrlK))
        s.ctrlSeen = 1;
    return byte;
}

// 00h: AL bits 7-5 the rate, 4-3 parity (x0 none, 01 odd, 11 even), 2 stop bits (0: 1, 1: 2), 1-0 the
// data bits less 5. A locked rate stays whatever AL says.
void setRateAndFormat(ServedPort& s, uint8_t code)
{
    uint16_t divisor = resident.lockedDivisor != 0 ? resident.lockedDivisor : rateDivisors[code >> 5];
    int16_t parity = LineSettings::parityNone;
    if ((code & 0x18) == 0x08)
        parity = LineSettings::parityOdd;
    else if ((code & 0x18) == 0x18)
        parity = LineSettings::parityEven;
    int16_t stopBits = (code & 0x04) ? LineSettings::stopBits2 : LineSettings::stopBits1;
    s.port->setLine(divisor, code & 0x03, parity, stopBits);
}

// 1Bh's rate byte: 00h's code for the divisor in force (38400's for anything faster).
uint8_t rateCode(uint16_t divisor)
{
    for (uint8_t code = 0; code < 8; ++code)
        if (rateDivisors[code] == divisor)
            return static_cast<uint8_t>(code << 5);
    return divisor < rateDivisors[1] ? 0x20 : 0;
}

void biosCall(uint8_t vector, Registers& r) { callHandler(vector, vectorInTable(vector), r); }

uint16_t keyboard(uint8_t function, bool& none)
{
    Registers k = {};
    k.ax = static_cast<uint16_t>(function << 8);
    biosCall(0x16, k);
    none = (k.flags & 0x0040) != 0;  // ZF: no key waiting (for function 01h)
    return k.ax;
}

void video(uint16_t ax, uint16_t bx, uint16_t dx, Registers& out)
{
    out = Registers{};
    out.ax = ax;
    out.bx = bx;
    out.dx = dx;
    biosCall(0x10, out);
}

uint16_t smaller(uint16_t a, uint16_t b) { return a < b ? a : b; }

// 18h: up to CX bytes into ES:DI, no wait.
uint16_t readBlock(ServedPort& s, const Registers& r)
{
    char chunk[64];
    uint16_t done = 0;
    const platform::FarAddress to = platform::makeFar(r.es, r.di);
    while (done < r.cx) {
        uint16_t want = smaller(static_cast<uint16_t>(r.cx - done), sizeof chunk);
        uint16_t got = s.port->read(chunk, want, 0);
        for (uint16_t i = 0; i < got; ++i)
            platform::farWrite(to, static_cast<uint16_t>(done + i), noteRead(s, static_cast<uint8_t>(chunk[i])));
        done = static_cast<uint16_t>(done + got);
        if (got < want)
            break;
    }
    return done;
}

// 19h: as many of the CX bytes at ES:DI as the output ring has room for.
uint16_t writeBlock(ServedPort& s, const Registers& r)
{
    char chunk[64];
    uint16_t room = roomToSend(s);
    uint16_t count = smaller(r.cx, room);
    const platform::FarAddress from = platform::makeFar(r.es, r.di);
    for (uint16_t done = 0; done < count;) {
        uint16_t part = smaller(static_cast<uint16_t>(count - done), sizeof chunk);
        for (uint16_t i = 0; i < part; ++i)
            chunk[i] = static_cast<char>(platform::farRead(from, static_cast<uint16_t>(done + i)));
        s.port->write(chunk, part);
        done = static_cast<uint16_t>(done + part);
    }
    return count;
}

// 1Bh: the driver's information into ES:DI, at most CX bytes of it; AX the bytes written.
uint16_t driverInfo(ServedPort& s, const Registers& r)
{
    SerialPort& p = *s.port;
    const uint16_t ident = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(driverIdent));
    const platform::FarAddress identAddress = platform::makeFar(platform::farSegment(
                                                                    platform::entryAddress(int14Entry)),
                                                                ident);
    uint8_t info[19];
    const uint16_t words[] = {sizeof info, 0, 0, 0, s.rxSize, static_cast<uint16_t>(s.rxSize - 1 - p.rxWaiting()),
                              s.txSize, roomToSend(s)};
    for (unsigned i = 0; i < 8; ++i) {
        info[2 * i] = low(words[i]);
        info[2 * i + 1] = high(words[i]);
    }
    info[2] = Fossil::revision;
    info[3] = Fossil::revision;
    info[4] = low(platform::farOffset(identAddress));
    info[5] = high(platform::farOffset(identAddress));
    info[6] = low(platform::farSegment(identAddress));
    info[7] = high(platform::farSegment(identAddress));
    const uint16_t screen = screenSize();
    info[16] = low(screen);
    info[17] = high(screen);
    info[18] = rateCode(p.divisor());
    uint16_t count = r.cx < sizeof info ? r.cx : sizeof info;
    for (uint16_t i = 0; i < count; ++i)
        platform::farWrite(platform::makeFar(r.es, r.di), i, info[i]);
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

void describe(ServedPort& s, const Registers& r)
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
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&report);
    for (uint16_t i = 0; i < sizeof report; ++i)
        platform::farWrite(platform::makeFar(r.es, r.di), i, bytes[i]);
}

// The vector hooked after the driver, 0 when every one still holds what the install put there.
uint16_t hookedAfter()
{
    if (platform::getVector(int14Vector) != platform::entryAddress(int14Entry))
        return int14Vector;
    if (platform::getVector(timerVector) != platform::entryAddress(timerEntry))
        return timerVector;
    if (platform::getVector(ctrlBreakVector) != platform::entryAddress(breakEntry))
        return ctrlBreakVector;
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

namespace {

// D2h: every vector, both masks and the UARTs as found, the rings given back. The resident's own memory
// is the caller's to free (BX), after this call has returned from it.
uint16_t removeDriver(Registers& r)
{
    if (r.bx != Fossil::residentKey)
        return 0xFFFF;
    uint16_t hooked = hookedAfter();
    if (hooked != 0)
        return static_cast<uint16_t>(0x100 + hooked);
    platform::setVector(timerVector, resident.previousTimer);
    platform::setVector(ctrlBreakVector, resident.previousBreak);
    closePorts();
    platform::setVector(int14Vector, resident.previousInt14);
    r.bx = resident.psp;
    return 0;
}

// What the dispatcher needs to know of each function 00h to 1Bh.
namespace FunctionKind {
constexpr uint8_t onPort = 0x01;    // works on the port in DX
// Changes the rings or waits for them, or changes a UART register by reading and writing it back (06h
// MCR, 1Ah LCR), which a call made while another is under way must not do: it may have interrupted that
// one halfway through the same ring or register.
constexpr uint8_t soleCall = 0x02;
}  // namespace FunctionKind

constexpr uint8_t P = FunctionKind::onPort;
constexpr uint8_t PS = FunctionKind::onPort | FunctionKind::soleCall;
const uint8_t functionKinds[Fossil::highestFunction + 1] = {
    PS, PS, PS, P, P, P, PS, 0,  // 00h-07h
    PS, PS, PS, PS, P, 0, 0, PS, // 08h-0Fh
    P, 0, 0, 0, P, 0, 0, 0,      // 10h-17h
    PS, PS, PS, P,               // 18h-1Bh
};

// What such a call answers instead: nothing done, as the function reports that.
uint16_t soleCallRefused(uint8_t function, ServedPort& s)
{
    switch (function) {
    case 0x0B: case 0x18: case 0x19:
        return 0;
    case 0x02:
        return noneWaiting;
    default:
        return static_cast<uint16_t>(portStatus(s) & ~0x2000);
    }
}

// The port functions (00h-06h, 08h-0Ch, 0Fh, 10h, 14h, 18h-1Bh) on a served port.
void portFunction(uint8_t function, uint8_t kind, ServedPort& s, Registers& r, uint16_t depth)
{
    SerialPort& p = *s.port;
    if (depth != 0 && (kind & FunctionKind::soleCall)) {
        r.ax = soleCallRefused(function, s);
        return;
    }
    switch (function) {
    case 0x00:
        setRateAndFormat(s, low(r.ax));
        r.ax = portStatus(s);
        break;
    case 0x01:
        p.putChar(static_cast<char>(low(r.ax)));
        r.ax = portStatus(s);
        break;
    case 0x02: {
        char c;
        while (!p.getChar(c, 1000)) {
        }
        r.ax = noteRead(s, static_cast<uint8_t>(c));
        break;
    }
    case 0x03:
        r.ax = portStatus(s);
        break;
    case 0x04:
        // Activating, and deactivating, ends a break the program left on. Both leave the registers to the
        // call under way, if this one came in the middle of it.
        if (depth == 0) {
            p.setBreak(0);
            p.setModemControl(ModemControl::dtr, 1);
        }
        s.active = 1;
        s.ctrlCFlag = r.bx == Fossil::ctrlCFlagKey ? platform::makeFar(r.es, r.cx) : 0;
        r.ax = Fossil::signature;
        r.bx = static_cast<uint16_t>(Fossil::revision << 8 | Fossil::highestFunction);
        break;
    case 0x05:
        if (depth == 0)
            p.setBreak(0);
        s.active = 0;
        s.ctrlCFlag = 0;
        break;
    case 0x06:
        p.setModemControl(ModemControl::dtr, low(r.ax) != 0);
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
        if (roomToSend(s) != 0) {
            p.putChar(static_cast<char>(low(r.ax)));
            r.ax = 1;
        } else {
            r.ax = 0;
        }
        break;
    case 0x0C: {
        char c;
        r.ax = p.peekChar(c) ? static_cast<uint8_t>(c) : noneWaiting;
        break;
    }
    case 0x0F: {
        uint8_t bits = low(r.ax);
        uint16_t flow = FlowControl::none;
        if (bits & 0x09)
            flow |= FlowControl::xonXoff;
        if (bits & 0x02)
            flow |= FlowControl::rtsCts;
        p.setFlowControl(flow);
        break;
    }
    case 0x10: {
        uint8_t bits = low(r.ax);
        s.ctrlCheck = bits & 0x01;
        uint8_t off = (bits & 0x02) ? 1 : 0;
        if (off != s.transmitOff) {
            s.transmitOff = off;
            p.holdSending(off);
        }
        platform::disableInterrupts();
        r.ax = s.ctrlSeen;
        s.ctrlSeen = 0;
        platform::enableInterrupts();
        break;
    }
    case 0x14:
        s.watchdog = low(r.ax) != 0;
        break;
    case 0x18:
        r.ax = readBlock(s, r);
        break;
    case 0x19:
        r.ax = writeBlock(s, r);
        break;
    case 0x1A:
        p.setBreak(low(r.ax) != 0);
        break;
    case 0x1B:
        r.ax = driverInfo(s, r);
        break;
    default:
        break;
    }
}

// The functions that name no port (and ZELKFOS's own); any other goes to the previous handler.
void otherFunction(uint8_t function, Registers& r, uint16_t depth)
{
    switch (function) {
    case Fossil::identify:
        r.ax = Fossil::residentKey;
        r.bx = resident.residentBytes;
        r.cx = resident.lockedDivisor;
        r.es = resident.psp;
        return;
    case Fossil::remove:
        r.ax = depth == 0 ? removeDriver(r) : 0xFFFF;
        return;
    case 0x07:
        r.ax = 0x121C;  // INT 1Ch, about 18.2 ticks a second
        r.dx = 55;      // milliseconds a tick
        return;
    case 0x0D: {
        bool none;
        uint16_t key = keyboard(0x01, none);
        r.ax = none ? noneWaiting : key;
        return;
    }
    case 0x0E: {
        bool none;
        r.ax = keyboard(0x00, none);
        return;
    }
    case 0x11: {
        Registers v;
        video(0x0200, 0, r.dx, v);
        return;
    }
    case 0x12: {
        Registers v;
        video(0x0300, 0, 0, v);
        r.dx = v.dx;
        return;
    }
    case 0x13:
    case 0x15: {
        Registers v;
        video(static_cast<uint16_t>(0x0E00 | low(r.ax)), 0x0007, 0, v);
        return;
    }
    case 0x16:
        r.ax = tickChain(low(r.ax), platform::makeFar(r.es, r.dx));
        return;
    case 0x17:
        reboot(low(r.ax) != 0);
        return;
    case Fossil::describePort:
        if (r.dx < servedPortCount && resident.ports[r.dx].port != nullptr) {
            describe(resident.ports[r.dx], r);
            r.ax = 1;
        } else {
            r.ax = 0;
        }
        return;
    default:
        callHandler(int14Vector, resident.previousInt14, r);
        return;
    }
}

}  // namespace

void dispatchCall(Registers& r, uint16_t depth)
{
    const uint8_t function = high(r.ax);
    const uint8_t kind = function <= Fossil::highestFunction ? functionKinds[function] : 0;
    if ((kind & FunctionKind::onPort) == 0) {
        otherFunction(function, r, depth);
        return;
    }
    if (r.dx < servedPortCount && resident.ports[r.dx].port != nullptr) {
        portFunction(function, kind, resident.ports[r.dx], r, depth);
        return;
    }
    // DX = 00FFh: 04h answers as a driver that is there, every other function on "no port" does nothing.
    if (r.dx == Fossil::noPort) {
        if (function == 0x04) {
            r.ax = Fossil::signature;
            r.bx = static_cast<uint16_t>(Fossil::revision << 8 | Fossil::highestFunction);
        }
        return;
    }
    callHandler(int14Vector, resident.previousInt14, r);
}

void timerTick()
{
    uint16_t breaks = resident.keyboardBreaks;
    if (breaks != 0) {
        resident.keyboardBreaks = 0;
        for (ServedPort& s : resident.ports) {
            if (s.port == nullptr || !s.active)
                continue;
            if (s.ctrlCFlag != 0)
                platform::farWrite(s.ctrlCFlag, 0, 1);
            s.ctrlSeen = 1;
        }
    }
    for (ServedPort& s : resident.ports)
        if (s.port != nullptr && s.watchdog && (s.port->modemStatus() & ModemStatus::dcd) == 0)
            reboot(true);
    for (platform::FarAddress routine : resident.tickChain)
        if (routine != 0)
            callFar(routine);
}

