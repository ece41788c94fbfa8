// One side of an XMODEM, YMODEM or ZMODEM exchange (EXCHANGE_PROTOCOL 'X', 'Y' or 'Z', EXCHANGE_SENDING 0
// or 1) on the PC model's COM1, at 115200 baud in virtual time, against a peer whose every byte, pause and
// line event comes from the fuzzer. Files live in a scratch folder. Whatever the peer does:
//   - the exchange ends, with an outcome, within a bounded number of virtual seconds;
//   - the machine is as before (vectors, the 8259, the UART, far memory);
//   - no file appears outside the receiving folder, none that was there changes, every new one has a
//     valid 8.3 name, and a file that failed is never left under its final name;
//   - in the checked mode the peer frames every block and subpacket itself, intact ones holding 7-bit
//     data and damaged ones a byte with bit 7 set and the check value of the intact data: no byte with
//     bit 7 set may then reach a received file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <serial_port.h>

#include "crc.h"
#include "link.h"
#include "pcmodel/machine.h"
#include "pcmodel/machine_state.h"
#include "session.h"
#include "support.h"
#include "xmodem.h"
#include "zmodem.h"

#ifndef EXCHANGE_PROTOCOL
#error "EXCHANGE_PROTOCOL must be 'X', 'Y' or 'Z'"
#endif

using fuzzing::Input;
using pcmodel::Microseconds;

namespace {

const Microseconds ms = 1000;

// FUZZ_TRACE=1 prints the peer's timeline and each run's end, for reading a finding.
bool tracing()
{
    static const bool on = getenv("FUZZ_TRACE") != nullptr;
    return on;
}
const bool sending = EXCHANGE_SENDING;
const char protocol = EXCHANGE_PROTOCOL;

// What the peer can do, one operation at a time.
namespace Op {
const uint8_t raw = 0;         // [length][bytes]
const uint8_t block = 1;       // [number][flags][damage at][length][data]: an XMODEM block
const uint8_t hexHeader = 2;   // [type][4 bytes]
const uint8_t binHeader = 3;   // [type][4 bytes][crc32]
const uint8_t subpacket = 4;   // [end][flags][damage at][length][data]
const uint8_t lineEvent = 5;   // [what]: a break, a character with a framing or parity error, modem inputs
const uint8_t cancel = 6;      // [count]: CANs
const uint8_t pause = 7;       // [tenths of a second]
const uint8_t afterOutput = 0x80;  // wait for the program to send something first
}  // namespace Op

namespace BlockFlag {
const uint8_t longBlock = 0x01;
const uint8_t checksum = 0x02;
const uint8_t damaged = 0x04;
const uint8_t badComplement = 0x08;
}  // namespace BlockFlag

// ZMODEM's escaping and checks, written apart from the module's own so that they check each other.
void putEscaped(std::string& out, uint8_t b)
{
    uint8_t low = b & 0x7F;
    if (low == 0x18 || low == 0x10 || low == 0x11 || low == 0x13) {
        out += static_cast<char>(0x18);
        out += static_cast<char>(b ^ 0x40);
    } else {
        out += static_cast<char>(b);
    }
}

class FuzzPeer : public pcmodel::LinePeer {
public:
    FuzzPeer(Input& in, bool checked, bool cancelAtEnd) : in_(in), checked_(checked), cancelAtEnd_(cancelAtEnd) {}

    void characterSent(uint8_t value, const pcmodel::LineFormat&, Microseconds at) override
    {
        if (tracing())
            fprintf(stderr, "%10llu us  program sent %02X\n", static_cast<unsigned long long>(at), value);
        // What the program sent while the peer's last words were still on their way answers what came
        // before them.
        if (waitingForOutput_ && at >= answeredFrom_) {
            waitingForOutput_ = false;
            nextAt_ = at + pendingDelay_;
        }
    }
    Microseconds wakeTime() const override { return waitingForOutput_ ? pcmodel::kNever : nextAt_; }
    void advance(Microseconds now) override
    {
        if (waitingForOutput_ || now < nextAt_)
            return;
        if (breakOn_) {
            line()->setBreak(false);
            breakOn_ = false;
        }
        if (scheduled_ == Scheduled::op) {
            ++ops_;
            if (tracing())
                fprintf(stderr, "%10llu us  peer: operation %02X\n", static_cast<unsigned long long>(now), op_);
            perform(op_ & 0x07);
        } else if (scheduled_ == Scheduled::cancel) {
            send(std::string(10, static_cast<char>(0x18)));
        }
        schedule(now);
    }

    Microseconds delays() const { return delays_; }
    unsigned ops() const { return ops_; }

private:
    enum class Scheduled { start, nothing, op, cancel };

    // The next operation: after its pause, counted from when the line is free or (Op::afterOutput) from
    // the program's next byte once the peer's last words have arrived.
    void schedule(Microseconds now)
    {
        Microseconds idle = line()->sendIdleAt();
        if (idle < now)
            idle = now;
        answeredFrom_ = idle;
        bool afterOutput;
        Microseconds delay;
        if (!in_.empty()) {
            scheduled_ = Scheduled::op;
            op_ = in_.byte();
            unsigned d = (op_ >> 3) & 0x0F;
            delay = static_cast<Microseconds>(d * d) * 20 * ms + extraDelay_;
            afterOutput = op_ & Op::afterOutput;
        } else if (scheduled_ != Scheduled::nothing && cancelAtEnd_) {
            // The script is over: the peer cancels once the program next says something (most runs, to
            // keep them short), or goes quiet.
            scheduled_ = Scheduled::cancel;
            delay = 0;
            afterOutput = true;
        } else {
            scheduled_ = Scheduled::nothing;
            nextAt_ = pcmodel::kNever;
            return;
        }
        extraDelay_ = 0;
        delays_ += delay;
        pendingDelay_ = delay;
        waitingForOutput_ = afterOutput;
        nextAt_ = idle + delay;
    }

    void send(const std::string& bytes, uint8_t faults = pcmodel::CharacterFault::none)
    {
        for (char c : bytes)
            line()->send(static_cast<uint8_t>(c), line()->uartFormat(), faults);
    }
    // Data for a block or subpacket: 7-bit in the checked mode.
    std::string data(size_t length)
    {
        std::string d = in_.bytes(length);
        if (checked_)
            for (char& c : d)
                c = static_cast<char>(c & 0x7F);
        return d;
    }
    void perform(uint8_t kind)
    {
        switch (kind) {
        case Op::raw: {
            std::string bytes = in_.bytes(in_.byte());
            if (!checked_)
                send(bytes);
            break;
        }
        case Op::block: sendBlock(); break;
        case Op::hexHeader: sendHexHeader(); break;
        case Op::binHeader: sendBinaryHeader(); break;
        case Op::subpacket: sendSubpacket(); break;
        case Op::lineEvent: {
            uint8_t what = in_.byte();
            switch (what & 0x07) {
            case 0:
                line()->setBreak(true);
                breakOn_ = true;
                break;
            case 1: send(std::string(1, static_cast<char>(in_.byte())), pcmodel::CharacterFault::badStop); break;
            case 2: send(std::string(1, static_cast<char>(in_.byte())), pcmodel::CharacterFault::badParity); break;
            default:
                line()->setClearToSend(what & 0x10);
                line()->setDataSetReady(what & 0x20);
                line()->setCarrierDetect(what & 0x40);
                line()->setRingIndicator(what & 0x80);
                break;
            }
            break;
        }
        case Op::cancel: send(std::string(1 + in_.byte() % 10, static_cast<char>(0x18))); break;
        case Op::pause: extraDelay_ = static_cast<Microseconds>(in_.byte()) * 100 * ms; break;
        }
    }
    void sendBlock()
    {
        uint8_t number = in_.byte();
        uint8_t flags = in_.byte();
        uint16_t damageAt = in_.byte();
        size_t size = flags & BlockFlag::longBlock ? 1024 : 128;
        std::string d = data(in_.byte());
        d.resize(size, flags & 0x10 ? '\x1A' : '\0');
        std::string sent = d;
        if (checked_ && (flags & BlockFlag::damaged))
            sent[damageAt * 4 % size] |= static_cast<char>(0x80);
        std::string block = {static_cast<char>(size == 1024 ? 0x02 : 0x01), static_cast<char>(number),
                             static_cast<char>(flags & BlockFlag::badComplement ? number : ~number)};
        block += sent;
        if (flags & BlockFlag::checksum) {
            uint8_t sum = 0;
            for (char c : d)
                sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
            block += static_cast<char>(sum);
        } else {
            uint16_t crc = transfer::crc16(reinterpret_cast<const uint8_t*>(d.data()), static_cast<uint16_t>(size));
            block += static_cast<char>(crc >> 8);
            block += static_cast<char>(crc);
        }
        send(block);
    }
    void sendHexHeader()
    {
        static const char digits[] = "0123456789abcdef";
        uint8_t bytes[5];
        for (uint8_t& b : bytes)
            b = in_.byte();
        uint16_t crc = transfer::crc16(bytes, 5);
        std::string out = "**\x18" "B";
        auto hex = [&](uint8_t b) {
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        };
        for (uint8_t b : bytes)
            hex(b);
        hex(static_cast<uint8_t>(crc >> 8));
        hex(static_cast<uint8_t>(crc));
        out += "\r\x8A\x11";
        send(out);
    }
    void sendBinaryHeader()
    {
        uint8_t bytes[5];
        for (uint8_t& b : bytes)
            b = in_.byte();
        bool crc32 = in_.byte() & 1;
        std::string out = crc32 ? "*\x18" "C" : "*\x18" "A";
        for (uint8_t b : bytes)
            putEscaped(out, b);
        if (crc32) {
            uint32_t crc = ~transfer::crc32(bytes, 5);
            for (int i = 0; i < 4; ++i)
                putEscaped(out, static_cast<uint8_t>(crc >> (8 * i)));
        } else {
            uint16_t crc = transfer::crc16(bytes, 5);
            putEscaped(out, static_cast<uint8_t>(crc >> 8));
            putEscaped(out, static_cast<uint8_t>(crc));
        }
        send(out);
    }
    void sendSubpacket()
    {
        static const uint8_t ends[] = {'h', 'i', 'j', 'k'};
        uint8_t end = ends[in_.byte() % 4];
        uint8_t flags = in_.byte();
        uint8_t damageAt = in_.byte();
        bool crc32 = flags & 1;
        size_t length = in_.byte() * static_cast<size_t>(flags & 0x10 ? 4 : 1);
        std::string d = data(length);
        std::string sent = d;
        if (checked_ && (flags & BlockFlag::damaged) && !d.empty())
            sent[damageAt % d.size()] |= static_cast<char>(0x80);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(d.data());
        uint16_t size = static_cast<uint16_t>(d.size());
        std::string out;
        for (char c : sent)
            putEscaped(out, static_cast<uint8_t>(c));
        out += static_cast<char>(0x18);
        out += static_cast<char>(end);
        if (crc32) {
            uint32_t crc = ~transfer::crc32Update(transfer::crc32(bytes, size), end);
            for (int i = 0; i < 4; ++i)
                putEscaped(out, static_cast<uint8_t>(crc >> (8 * i)));
        } else {
            uint16_t crc = transfer::crc16Update(transfer::crc16(bytes, size), end);
            putEscaped(out, static_cast<uint8_t>(crc >> 8));
            putEscaped(out, static_cast<uint8_t>(crc));
        }
        if (end == 'k')
            out += '\x11';
        send(out);
    }

    Input& in_;
    bool checked_;
    bool cancelAtEnd_;
    bool waitingForOutput_ = false;
    bool breakOn_ = false;
    Scheduled scheduled_ = Scheduled::start;
    uint8_t op_ = 0;
    Microseconds nextAt_ = 0;
    Microseconds pendingDelay_ = 0;
    Microseconds answeredFrom_ = 0;
    Microseconds extraDelay_ = 0;
    Microseconds delays_ = 0;
    unsigned ops_ = 0;
};

std::string hostPath(const std::string& dosPath)
{
    std::string p = dosPath;
    for (char& c : p)
        if (c == '\\')
            c = '/';
    return p;
}

// Checks each file's end as the protocol reports it.
class Checker : public transfer::Observer {
public:
    void fileStarted(const transfer::FileProgress&) override {}
    void fileProgress(const transfer::FileProgress&) override {}
    void fileFinished(const transfer::FileProgress& p, const transfer::Outcome& outcome) override
    {
        ++finished;
        if (sending)
            return;
        std::string name = p.name ? hostPath(p.name) : "";
        if (outcome.failure == transfer::Failure::none) {
            FUZZ_CHECK(fuzzing::exists(name), "a file received is not there: " + name);
        } else {
            FUZZ_CHECK(name.empty() || !fuzzing::exists(name) || preexisting(name),
                       "a failed file is left under its final name: " + name);
            if (p.keptAs != nullptr)
                FUZZ_CHECK(fuzzing::exists(hostPath(p.keptAs)), std::string("a kept file is not there: ") + p.keptAs);
        }
    }
    bool preexisting(const std::string& name) const
    {
        for (const std::string& e : existing)
            if (e == name)
                return true;
        return false;
    }
    std::vector<std::string> existing;
    unsigned finished = 0;
};

// The files that are there before each run: a receiver must leave them as they are.
const char* const existingFiles[] = {"OUT/REPORT.TXT", "OUT/DATA.BIN", "OUT/FILE", "OUT/RECV.BIN", "OUT/_CON"};
const char existingText[] = "was here first\n";

std::string sourceText(size_t length)
{
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i)
        s[i] = static_cast<char>("ZELK sends this\r\n\x18\x11\x13\x7F\xFF"[i % 22]);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzzing::ScratchFolder scratch;
    static bool inScratch = chdir(scratch.path().c_str()) == 0;
    FUZZ_CHECK(inScratch, "cannot enter the scratch folder");
    scratch.clear();
    fuzzing::resetDriverState();

    Input in(data, size);
    uint8_t setup = in.byte();
    bool checked = setup & 0x01;
    bool quietAtEnd = setup & 0x02;  // else the peer cancels when its script is over
    bool crcOption = !(setup & 0x04);
    bool longOption = setup & 0x08;
    bool resume = setup & 0x10;
    bool escape = setup & 0x20;
    mkdir("OUT", 0755);
    mkdir("SRC", 0755);
    Checker checker;
    for (const char* name : existingFiles) {
        fuzzing::writeFile(name, existingText);
        checker.existing.push_back(name);
    }
    fuzzing::writeFile("SRC/A.TXT", sourceText(3000));
    fuzzing::writeFile("SRC/B.BIN", sourceText(200));
    fuzzing::writeFile("OUT/DATA.BI$", sourceText(700));  // a partial file, for a resume
    std::string before = scratch.listing();

    pcmodel::Machine machine;
    pcmodel::CurrentMachine current(machine);
    FuzzPeer peer(in, checked, !quietAtEnd);
    machine.connect(0, peer);
    pcmodel::MachineState start = machine.snapshot();
    Microseconds startedAt = machine.now();
    bool ended = false;
    transfer::Outcome outcome{transfer::Failure::none, 0};
    machine.runAsProgram([&]() {
        txInterrupts = 1;
        fifoTrigger = 8;
        SerialPort port(0, 1, 3, 0x00, 0x00, sending ? 2048 : 16384, 0, 0, 0);
        FUZZ_CHECK(port.isOpen(), "COM1 does not open");
        transfer::Link link(port, nullptr);
        const char* const paths[] = {"SRC\\A.TXT", "SRC\\B.BIN", "SRC\\NONE.TXT"};
        transfer::XmodemOptions x{crcOption, longOption};
        transfer::ZmodemOptions z{resume, escape};
        if (protocol == 'X')
            outcome = sending ? transfer::xmodemSend(link, paths[0], x, checker)
                              : transfer::xmodemReceive(link, "OUT\\RECV.BIN", x, checker);
        else if (protocol == 'Y')
            outcome = sending ? transfer::ymodemSend(link, paths, 3, checker)
                              : transfer::ymodemReceive(link, "OUT", checker);
        else
            outcome = sending ? transfer::zmodemSend(link, paths, 3, z, checker)
                              : transfer::zmodemReceive(link, "OUT", z, checker);
        ended = true;
        return 0;
    });
    FUZZ_CHECK(ended, "the exchange did not come to its end");
    Microseconds took = machine.now() - startedAt;
    if (tracing())
        fprintf(stderr, "took %llu ms of virtual time, %u operations, outcome: %s\n",
                static_cast<unsigned long long>(took / 1000), peer.ops(), transfer::describe(outcome));
    Microseconds bound = peer.delays() + (peer.ops() + 4) * 30 * 1000 * ms + 200 * 1000 * ms;
    FUZZ_CHECK(took <= bound, "the exchange took " + std::to_string(took / 1000) + " ms of virtual time, over " +
                                  std::to_string(bound / 1000));
    pcmodel::MachineState end = machine.snapshot();
    // What the peer drives (the modem inputs, bytes and breaks that arrive after the port closed) is not
    // the program's to restore.
    end.com[0].msr = start.com[0].msr;
    end.com[0].lsr = static_cast<uint8_t>((end.com[0].lsr & 0x60) | (start.com[0].lsr & ~0x60));
    end.com[0].receiveCount = start.com[0].receiveCount;
    FUZZ_CHECK(end == start, "the machine is not as before:\n" + pcmodel::describeDifferences(start, end));

    // The files: what was there is unchanged, and anything new is a valid name in OUT.
    for (const char* name : existingFiles)
        FUZZ_CHECK(fuzzing::readFile(name) == existingText, std::string("an existing file changed: ") + name);
    FUZZ_CHECK(fuzzing::readFile("SRC/A.TXT") == sourceText(3000), "a file sent changed");
    std::string after = scratch.listing();
    size_t from = 0;
    while (from < after.size()) {
        size_t newline = after.find('\n', from);
        std::string path = after.substr(from, newline - from);
        from = newline + 1;
        if (before.find(path + "\n") != std::string::npos)
            continue;
        FUZZ_CHECK(!sending, "a sender made a file: " + path);
        FUZZ_CHECK(path.compare(0, 4, "OUT/") == 0, "a file outside the folder: " + path);
        std::string leaf = path.substr(4);
        FUZZ_CHECK(fuzzing::isDosName(leaf), "a file whose name is not 8.3: " + path);
        if (checked) {
            std::string contents = fuzzing::readFile(path);
            for (char c : contents)
                FUZZ_CHECK((static_cast<uint8_t>(c) & 0x80) == 0,
                           "a damaged block or subpacket reached " + path);
        }
    }
    return 0;
}
