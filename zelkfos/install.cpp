// ZELKFOS's transient part: the command line, the install, /S and /U. None of this stays resident: the
// linker script puts it after the resident part, and the install keeps only what comes before.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "fossil.h"

namespace {

// Turns the command line into an Options record and then shows, removes or installs the driver.
// Each of these paths starts by asking INT 14h, through findResident, whether ZELKFOS already
// answers there. The install fills this program's own `resident` record, has installDriver open
// the ports and hook the vectors, and ends in stayResident, which does not return. /S and /U work
// on the record of the other, resident instance: they pass describePort or removeDriver to
// onResident with the segment the identify call gave, and only once sameBuild has matched the
// build stamps.
const char usage[] =
    "ZELKFOS " ZELK_VERSION ": a resident INT 14h serial driver with the FOSSIL interface (revision 5).\n"
    "\n"
    "  ZELKFOS [/P:n[,base[,irq]]]... [/L:rate] [/F:trigger] [/R:bytes] [/T:bytes] [/H]   install\n"
    "  ZELKFOS /S   show the ports served, their settings, bytes waiting, error counts\n"
    "  ZELKFOS /U   remove the driver\n"
    "\n"
    "  /P:n      serve COMn (1-4), at base (hex) and IRQ (2-15) if given, else the BIOS's address\n"
    "            and IRQ 4, 3, 4, 3; without /P every port the BIOS lists\n"
    "  /L:rate   lock the rate (e.g. 57600, 115200): function 00h then sets the format only\n"
    "  /F:n      FIFO receive trigger: 0 off, 1, 4, 8 or 14 (default 8)\n"
    "  /R: /T:   receive and transmit ring sizes, 64 to 32768 bytes (default 4096 and 2048)\n"
    "  /H        RTS/CTS flow control from the start\n"
    "\n"
    "Status: 0 done, 1 bad command line, 2 already installed, 3 a port did not open,\n"
    "        4 not installed (/S, /U), 5 refused: a vector was hooked after ZELKFOS (/U), or the\n"
    "        resident ZELKFOS is another build (/S, /U).\n";

namespace Status {
// The values are the program's exit status and must agree with the list at the end of the usage
// text. alreadyInstalled also covers a FOSSIL driver other than ZELKFOS.
constexpr int done = 0;
constexpr int badCommandLine = 1;
constexpr int alreadyInstalled = 2;
constexpr int portFailed = 3;
constexpr int notInstalled = 4;
constexpr int refused = 5;
}  // namespace Status

// The interrupt vector of an IRQ line: 0-7 are at 08h-0Fh, 8-15 at 70h-77h, so IRQ 4 gives 0Ch.
uint8_t vectorOf(uint8_t irq)
{
    // On an AT the bus line of IRQ 2 arrives as IRQ 9 on the second controller, so 2 gives 70h + 9
    // - 8 = 71h.
    if (irq == 2)
        irq = 9;
    return static_cast<uint8_t>(irq < 8 ? 0x08 + irq : 0x70 + irq - 8);
}

// Opens the ports named in resident.ports and hooks INT 14h, 1Ch and 1Bh. 0 when done, else the number of
// the port that did not open (1 to 4), with everything opened so far closed again.
uint16_t installDriver()
{
    residentDriver = 1;
    // Counts the ports served, while i is the port's index. With COM2 and COM4 alone, indexes 1
    // and 3 take slots 0 and 1, so no stack lies unused between those kept.
    uint16_t slot = 0;
    for (uint16_t i = 0; i < servedPortCount; ++i) {
        ServedPort& s = resident.ports[i];
        if (s.base == 0)
            continue;
        // Comes before the constructor, because the open takes the stack assigned here.
        assignPortStack(i, slot++);
        // A ring of n places holds n - 1 bytes: one place more, so that each holds the size asked for,
        // the size 1Bh reports.
        transmitRingSize = static_cast<uint16_t>(s.txSize + 1);
        const PortSettings settings = {1, fifoTrigger, flowControl};
        uint16_t divisor = resident.lockedDivisor != 0 ? resident.lockedDivisor : divisorFor(9600);
        // Constructed in place in portStorage, not on the heap: the object has to stay resident
        // with the driver. That is why closePorts calls the destructor itself and nothing deletes
        // the pointer.
        SerialPort* port = new (portStorage[i]) SerialPort(static_cast<int16_t>(i), divisor, LineSettings::dataBits8,
                                                           LineSettings::parityNone, LineSettings::stopBits1,
                                                           static_cast<uint16_t>(s.rxSize + 1),
                                                           1, s.irq, s.base, settings);
        // Recorded before the test, so that closePorts also destroys a port that was constructed
        // but did not open.
        s.port = port;
        if (!port->isOpen()) {
            closePorts();
            return static_cast<uint16_t>(i + 1);
        }
        s.vector = vectorOf(s.irq);
    }
    // What the install keeps: up to the stack of the last port served.
    resident.residentBytes = residentBytes(slot);
    // A line shared by two ports holds the entry of the first: taken once every port is open.
    for (ServedPort& s : resident.ports)
        if (s.port != nullptr)
            s.vectorEntry = platform::getVector(s.vector);
    // The previous handlers are saved before any vector changes, since a tick or a key press can
    // enter the new hooks as soon as they are set. INT 14h comes last, so that the first call
    // finds the ports, the saved vectors and residentBytes complete.
    resident.previousInt14 = platform::getVector(0x14);
    resident.previousTimer = platform::getVector(0x1C);
    resident.previousBreak = platform::getVector(0x1B);
    platform::setVector(0x1C, platform::entryAddress(timerEntry));
    platform::setVector(0x1B, platform::entryAddress(breakEntry));
    platform::setVector(0x14, platform::entryAddress(int14Entry));
    return 0;
}

// The customary PC addresses and IRQs by port index, used by install where neither /P nor, for the
// address, the BIOS gives one.
const uint16_t defaultBases[servedPortCount] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
const uint8_t defaultIrqs[servedPortCount] = {4, 3, 4, 3};

// What the command line asked for. Zero in lockedRate, base or irq means not given. served counts
// only when anyPort is set; otherwise the BIOS's list decides.
struct Options {
    bool show;
    bool remove;
    bool anyPort;
    uint32_t lockedRate;
    uint16_t trigger;
    uint32_t rxSize;
    uint32_t txSize;
    bool rtsCts;
    uint16_t base[servedPortCount];
    uint8_t irq[servedPortCount];
    bool served[servedPortCount];
};

int badCommandLine(const char* why, const char* argument)
{
    // Both formats take two strings. An empty argument prints as nothing, so its format leaves out
    // the colon as well.
    printf(*argument != '\0' ? "ZELKFOS: %s: %s\n" : "ZELKFOS: %s%s\n", why, argument);
    printf("Type ZELKFOS /? for help.\n");
    return Status::badCommandLine;
}

// A whole unsigned number in the radix, at most max: whether the text was one.
bool parseNumber(const char* text, uint16_t radix, uint32_t max, uint32_t& value)
{
    // Written on failure too, where it holds zero or a partial number, so a caller must test the
    // result before using it.
    value = 0;
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        char c = *text;
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<uint32_t>(c - '0');
        else if (radix == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<uint32_t>(c - 'A' + 10);
        else if (radix == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<uint32_t>(c - 'a' + 10);
        else
            return false;
        value = value * radix + digit;
        // Tested after each digit, so that a long text cannot wrap round. value is at most max
        // before each step, and with the largest max used here, 115200 in radix 10, the next value
        // stays near 1.2 million.
        if (value > max)
            return false;
    }
    return true;
}

// /P:n[,base[,irq]]
bool parsePort(char* text, Options& o)
{
    // Splits the text in place by writing a NUL over each comma: "2,2F8,3" becomes "2", "2F8" and
    // "3". A third comma stays in the last field, where parseNumber refuses it. An empty field is
    // refused too, so an IRQ cannot be given without a base.
    char* fields[3] = {text, nullptr, nullptr};
    for (int f = 1; f < 3; ++f) {
        char* comma = fields[f - 1] != nullptr ? strchr(fields[f - 1], ',') : nullptr;
        if (comma == nullptr)
            break;
        *comma = '\0';
        fields[f] = comma + 1;
    }
    uint32_t n, base = 0, irq = 0;
    if (!parseNumber(fields[0], 10, 4, n) || n < 1)
        return false;
    // FFF8h is the highest base from which eight consecutive registers still end within 16-bit
    // port addresses, at FFFFh.
    if (fields[1] != nullptr && (!parseNumber(fields[1], 16, 0xFFF8, base) || base < 0x100))
        return false;
    if (fields[2] != nullptr && (!parseNumber(fields[2], 10, 15, irq) || irq < 2))
        return false;
    uint16_t i = static_cast<uint16_t>(n - 1);
    // A second /P for the same port replaces the first entirely: a base or IRQ it leaves out goes
    // back to 0, for install to fill in.
    o.served[i] = true;
    o.anyPort = true;
    o.base[i] = static_cast<uint16_t>(base);
    o.irq[i] = static_cast<uint8_t>(irq);
    return true;
}

// Returns -1 to go on, or the exit status when an option was refused. The first error ends the
// parsing.
int parse(int argc, char* argv[], Options& o)
{
    memset(&o, 0, sizeof o);
    o.trigger = 8;
    o.rxSize = 4096;
    o.txSize = 2048;
    // Kept apart from the values, because a trigger or ring size equal to its default would not
    // show that the option was given.
    bool installOptions = false;
    for (int i = 1; i < argc; ++i) {
        char* a = argv[i];
        if (a[0] != '/' && a[0] != '-')
            return badCommandLine("not an option", a);
        char letter = a[1] >= 'a' && a[1] <= 'z' ? static_cast<char>(a[1] - 'a' + 'A') : a[1];
        char* value = a[2] == ':' ? a + 3 : nullptr;
        uint32_t number;
        bool takesValue = letter == 'P' || letter == 'L' || letter == 'F' || letter == 'R' || letter == 'T';
        // A letter with a value needs the colon, and one without must be the whole option: /L,
        // /S:1 and /SX are all refused. Past this test, value is not null in the cases that use
        // it.
        if (takesValue != (value != nullptr) || (!takesValue && a[2] != '\0'))
            return badCommandLine("not an option", a);
        switch (letter) {
        case '?':
            printf("%s", usage);
            exit(Status::done);
        case 'S':
            o.show = true;
            break;
        case 'U':
            o.remove = true;
            break;
        case 'H':
            o.rtsCts = true;
            installOptions = true;
            break;
        case 'P':
            if (!parsePort(value, o))
                return badCommandLine("not a port (n 1-4, base in hex, IRQ 2-15)", a);
            installOptions = true;
            break;
        case 'L':
            // The rate must divide 115200 evenly: 38400 gives divisor 3, while 56000 leaves 3200
            // and is refused. The test against 50 comes before the division and so also keeps a
            // zero out of it.
            if (!parseNumber(value, 10, 115200, number) || number < 50 || 115200 % number != 0)
                return badCommandLine("not a rate the UART can run at (115200 divided by a whole number)", a);
            o.lockedRate = number;
            installOptions = true;
            break;
        case 'F':
            if (!parseNumber(value, 10, 14, number) || (number != 0 && number != 1 && number != 4 && number != 8 &&
                                                        number != 14))
                return badCommandLine("not a FIFO trigger (0, 1, 4, 8 or 14)", a);
            o.trigger = static_cast<uint16_t>(number);
            installOptions = true;
            break;
        case 'R':
        case 'T':
            // 32768 fits the 16-bit sizes in ServedPort, and so does the one place more that
            // installDriver adds.
            if (!parseNumber(value, 10, 32768, number) || number < 64)
                return badCommandLine("not a ring size (64 to 32768 bytes)", a);
            (letter == 'R' ? o.rxSize : o.txSize) = number;
            installOptions = true;
            break;
        default:
            return badCommandLine("not an option", a);
        }
    }
    // Counts the kinds of request, not the options: /S /S gives 1 and passes, while /S /U and /S
    // /H give 2.
    if (o.show + o.remove + installOptions > 1)
        return badCommandLine("/S and /U take no other option", "");
    // Below every Status value, which is how programMain tells it from an exit status.
    return -1;
}

// The BIOS data area starts with four words, the base addresses of COM1 to COM4, 0 where it lists
// none. Index 2 reads the word at 0040:0004.
uint16_t biosBase(uint16_t index)
{
    return platform::farReadWord(platform::makeFar(0x0040, 0), static_cast<uint16_t>(2 * index));
}

// One call through whatever handler INT 14h holds now. It reaches a resident hooked over by
// another program only if that program passes the call on. Registers not given go in as zero.
Registers int14(uint16_t ax, uint16_t bx = 0, uint16_t dx = 0, uint16_t es = 0, uint16_t di = 0)
{
    Registers r = {};
    r.ax = ax;
    r.bx = bx;
    r.dx = dx;
    r.es = es;
    r.di = di;
    callHandler(0x14, vectorInTable(0x14), r);
    return r;
}

// The resident ZELKFOS's answer to the identify call, if it is there.
bool findResident(Registers& answer)
{
    answer = int14(static_cast<uint16_t>(Fossil::identify << 8), 0, Fossil::noPort);
    return answer.ax == Fossil::residentKey;
}

// /S and /U run this program's code on the resident's data: only where the resident is this very build.
bool sameBuild(const Registers& id)
{
    // The identify call returns the stamp's high word in SI and its low word in DI: 1234h and
    // 5678h make 12345678h. The cast comes before the shift, which a 16-bit int could not hold.
    if ((static_cast<uint32_t>(id.si) << 16 | id.di) == buildStamp())
        return true;
    printf("ZELKFOS: the ZELKFOS resident at segment %04X is another build than this ZELKFOS.COM; use the "
           "ZELKFOS.COM that installed it.\n",
           id.es);
    return false;
}

// A FOSSIL driver other than ZELKFOS on INT 14h: its identification string, asked of it by 1Bh.
bool otherFossil(char* name, uint16_t size)
{
    platform::FarAddress handler = vectorInTable(0x14);
    if (signatureAt(handler) != Fossil::signature)
        return false;
    // This name stands when there is no memory for the record, when the answer is too short or
    // when the string is empty. The copy does not look at size, which must be at least 16.
    strcpy(name, "a FOSSIL driver");
    platform::FarAddress info = platform::allocateFar(19);
    if (info == 0)
        return true;
    // DI stays 0, as the block is addressed by its segment, and DX stays 0, so port 0 is the one
    // asked about.
    Registers r = {};
    r.ax = 0x1B00;
    r.cx = 19;
    r.es = platform::farSegment(info);
    callHandler(0x14, handler, r);
    // The string's address takes bytes 4 to 7 of the record, so it is there only if at least 8
    // bytes were written.
    if (r.ax >= 8) {
        // The identification's far address at offset 4, as a vector holds one: offset, then segment.
        platform::FarAddress ident = platform::farReadDoubleWord(info, 4);
        uint16_t i = 0;
        // Stops one short of size to leave room for the NUL: at most 47 characters in install's 48
        // bytes.
        for (; i + 1 < size; ++i) {
            char c = static_cast<char>(platform::farRead(ident, i));
            if (c == '\0')
                break;
            name[i] = c;
        }
        if (i != 0)
            name[i] = '\0';
    }
    platform::releaseFar(info);
    return true;
}

// 115200 over the divisor: 12 gives 9600. A divisor of 0 gives 0 rather than a division by zero.
uint32_t rateOf(uint16_t divisor) { return divisor != 0 ? 115200u / divisor : 0; }

const char* parityName(uint16_t lineCode)
{
    // The mask takes the three parity bits of the line control code, so a setting other than odd,
    // even or none, such as one with bit 5 set, comes out as "?".
    switch (lineCode & 0x38) {
    case LineSettings::parityOdd:
        return "O";
    case LineSettings::parityEven:
        return "E";
    case LineSettings::parityNone:
        return "N";
    default:
        return "?";
    }
}

const char* uartName(uint16_t type)
{
    switch (type) {
    case UartType::i8250:
        return "8250";
    case UartType::i16450:
        return "16450";
    case UartType::i16550:
        return "16550";
    case UartType::i16550A:
        return "16550A";
    default:
        return "UART";
    }
}

// The flow control in force, by its FlowControl bits.
const char* flowName(uint16_t flow)
{
    static_assert(FlowControl::rtsCts == 1 && FlowControl::sendsXonXoff == 2 && FlowControl::obeysXonXoff == 4,
                  "the names are in the order of the bits");
    static const char* const names[8] = {"none",        "RTS/CTS",          "XOFF sent",          "RTS/CTS, XOFF sent",
                                         "XOFF obeyed", "RTS/CTS, XOFF obeyed", "XON/XOFF", "RTS/CTS, XON/XOFF"};
    // The bits are the index: 1 + 4 = 5 is "RTS/CTS, XOFF obeyed". The mask keeps it within the
    // eight names.
    return names[flow & 7];
}

int show()
{
    Registers id;
    if (!findResident(id)) {
        printf("ZELKFOS is not installed.\n");
        return Status::notInstalled;
    }
    if (!sameBuild(id))
        return Status::refused;
    printf("ZELKFOS %s resident at segment %04X: %u bytes of code and data, rings apart.\n", ZELK_VERSION, id.es,
           id.bx);
    if (id.cx != 0)
        printf("Rate locked at %lu baud.\n", static_cast<unsigned long>(rateOf(id.cx)));
    // describePort runs on the resident's data, so its report goes through far memory that both
    // instances can address, and is then copied into p.
    platform::FarAddress buffer = platform::allocateFar(sizeof(PortReport));
    if (buffer == 0) {
        printf("ZELKFOS: no memory to ask for the ports.\n");
        return Status::done;
    }
    for (uint16_t i = 0; i < servedPortCount; ++i) {
        // Passes over a port not served (0) and also an answer of FFFFh, when a call was under way
        // and describePort did not run.
        if (onResident(id.es, describePort, i, buffer) != 1)
            continue;
        PortReport p;
        copyFromFar(&p, buffer, 0, sizeof p);
        // The low two bits of lineCode are the data bits less 5, so a code of 03h prints as 8N1.
        printf("COM%u at %03Xh IRQ %u, %s: %lu %u%s%u, flow %s, %s\n", i + 1, p.base, p.irq, uartName(p.uartType),
               static_cast<unsigned long>(rateOf(p.divisor)), (p.lineCode & 0x03) + 5, parityName(p.lineCode),
               (p.lineCode & LineSettings::stopBits2) ? 2 : 1,
               flowName(p.flow),
               p.active ? "active" : "not active");
        printf("  received waiting %u of %u, to send %u of %u; overruns %u, parity %u, framing %u, breaks %u, "
               "dropped %u\n",
               p.rxWaiting, p.rxSize, p.txPending, p.txSize, p.overruns, p.parityErrors, p.framingErrors, p.breaks,
               p.dropped);
    }
    platform::releaseFar(buffer);
    return Status::done;
}

int removeResident()
{
    Registers id;
    if (!findResident(id)) {
        printf("ZELKFOS is not installed (or a program that hooked INT 14h after it does not pass its calls "
               "on).\n");
        return Status::notInstalled;
    }
    if (!sameBuild(id))
        return Status::refused;
    // removeDriver looks for later hooks before it changes anything, so a refusal leaves the
    // driver working. Its memory may be released only after a 0, as until then vectors still point
    // into it.
    uint16_t refused = onResident(id.es, removeDriver, 0, 0);
    if (refused != 0) {
        // FFFFh means the removal did not run because a call was under way. Otherwise the vector
        // is the answer less 100h: 11Ch is reported as INT 1Ch.
        if (refused != 0xFFFF)
            printf("ZELKFOS cannot be removed: INT %02Xh was hooked after it by another program; remove that "
                   "one first.\n",
                   refused - 0x100);
        else
            printf("ZELKFOS cannot be removed now.\n");
        return Status::refused;
    }
    // The resident's memory, now that nothing points into it any more.
    if (id.es != 0)
        platform::releaseFar(platform::makeFar(id.es, 0));
    printf("ZELKFOS removed: ports, interrupt vectors and interrupt masks are as they were.\n");
    return Status::done;
}

int install(const Options& o)
{
    Registers id;
    if (findResident(id)) {
        printf("ZELKFOS is already installed (segment %04X); ZELKFOS /U removes it.\n", id.es);
        return Status::alreadyInstalled;
    }
    char other[48];
    // Comes after the identify call, because ZELKFOS's own entry carries the same signature and
    // would be taken for another driver.
    if (otherFossil(other, sizeof other)) {
        printf("ZELKFOS: another FOSSIL driver is already installed on INT 14h: %s.\n", other);
        return Status::alreadyInstalled;
    }
    bool any = false;
    for (uint16_t i = 0; i < servedPortCount; ++i) {
        ServedPort& s = resident.ports[i];
        // One /P is enough to set the BIOS's list aside: only the ports named are then served.
        bool serve = o.anyPort ? o.served[i] : biosBase(i) != 0;
        if (!serve)
            continue;
        uint16_t listed = biosBase(i);
        // The option comes first, then the BIOS's address, then the default. /P:3 with nothing
        // listed for COM3 gives 3E8h and, below, IRQ 4. The result is never 0, which installDriver
        // takes as not served.
        s.base = o.base[i] != 0 ? o.base[i] : listed != 0 ? listed : defaultBases[i];
        s.irq = o.irq[i] != 0 ? o.irq[i] : defaultIrqs[i];
        s.rxSize = static_cast<uint16_t>(o.rxSize);
        s.txSize = static_cast<uint16_t>(o.txSize);
        any = true;
    }
    if (!any) {
        printf("ZELKFOS: the BIOS lists no serial port; name one with /P.\n");
        return Status::portFailed;
    }
    // The record is completed before installDriver, which reads the locked divisor for each open.
    // Once it has hooked INT 14h, an identify call may ask for the segment and the stamp.
    resident.lockedDivisor = o.lockedRate != 0 ? divisorFor(o.lockedRate) : 0;
    resident.psp = programSegment();
    resident.buildStamp = buildStamp();
    // installDriver copies these two into each port's settings, so they must be set before it
    // runs.
    fifoTrigger = o.trigger;
    flowControl = o.rtsCts ? FlowControl::rtsCts : FlowControl::none;
    // On only while the ports open and take their rings, and off again before the result is
    // tested, so that a failed install does not leave the strategy changed.
    allocateFromTheTop(true);
    uint16_t failed = installDriver();
    allocateFromTheTop(false);
    if (failed != 0) {
        printf("ZELKFOS: COM%u did not open (no UART at %03Xh, or no memory for its rings); nothing installed.\n",
               failed, resident.ports[failed - 1].base);
        // Cleared only after the message, which still reads the failed port's base: closePorts
        // resets the port pointers alone.
        memset(&resident, 0, sizeof resident);
        return Status::portFailed;
    }
    printf("ZELKFOS %s installed: %u bytes resident, rings apart.\n", ZELK_VERSION, resident.residentBytes);
    for (uint16_t i = 0; i < servedPortCount; ++i) {
        const ServedPort& s = resident.ports[i];
        if (s.port != nullptr)
            printf("  COM%u (port %u) at %03Xh IRQ %u, rings %u and %u bytes\n", i + 1, i, s.base, s.irq, s.rxSize,
                   s.txSize);
    }
    // The messages come first, since the code that prints them is given back here.
    stayResident(Status::done);
}

}  // namespace

// Each byte is added after a rotation by 5, so order counts: from 0, bytes 1, 2 give 34 and bytes
// 2, 1 give 65. The cast makes the sum the same whether char is signed or not.
uint32_t stampOf(const char* from, const char* to, uint32_t stamp)
{
    for (; from != to; ++from)
        stamp = (stamp << 5 | stamp >> 27) + static_cast<uint8_t>(*from);
    return stamp;
}

// parse has already refused /S together with /U, so the order of the two tests does not matter.
int programMain(int argc, char* argv[])
{
    Options o;
    int status = parse(argc, argv, o);
    if (status >= 0)
        return status;
    if (o.show)
        return show();
    if (o.remove)
        return removeResident();
    return install(o);
}
