// The modelled PC: event loop and clock, interrupts, bus, memory, DOS stand-ins, console, program runner.
#include "machine.h"

#include <poll.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "fault.h"

namespace pcmodel {

namespace {

Machine* currentMachine = nullptr;

// Host interrupt entries live at C800:0010, C800:0020, ... in the order they are first bound.
const uint16_t hostEntrySegment = 0xC800;
std::vector<HostEntry>& hostEntries()
{
    static std::vector<HostEntry> entries;
    return entries;
}

HostEntry hostEntryAt(FarAddress address)
{
    if ((address >> 16) != hostEntrySegment || (address & 0x0F) != 0)
        return nullptr;
    size_t index = (address & 0xFFFF) / 16;
    if (index == 0 || index > hostEntries().size())
        return nullptr;
    return hostEntries()[index - 1];
}

uint16_t segmentOf(FarAddress address) { return static_cast<uint16_t>(address >> 16); }
uint16_t offsetOf(FarAddress address) { return static_cast<uint16_t>(address & 0xFFFF); }

// Far storage comes from the paragraphs above the program's segment and below video memory.
const uint16_t arenaFirstSegment = 0x2000;
const uint16_t arenaEndSegment = 0xA000;

// The program's end, carried from exitProgram (or DOS's Ctrl-C handling) to the runner.
struct ProgramExit {
    uint8_t status;
    ProgramEnd end;
};

Microseconds wallMicroseconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<Microseconds>(ts.tv_sec) * 1000000 + static_cast<Microseconds>(ts.tv_nsec / 1000);
}

}  // namespace

FarAddress hostEntryAddress(HostEntry entry)
{
    std::vector<HostEntry>& entries = hostEntries();
    auto found = std::find(entries.begin(), entries.end(), entry);
    if (found == entries.end()) {
        if (entries.size() >= 0xFFF)
            fail("too many distinct interrupt entries");
        entries.push_back(entry);
        found = entries.end() - 1;
    }
    return (static_cast<FarAddress>(hostEntrySegment) << 16) |
           static_cast<FarAddress>(16 * (found - entries.begin() + 1));
}

FarAddress defaultVector(uint8_t number)
{
    if (number >= 0x20 && number <= 0x3F)  // DOS's vectors point into DOS
        return (0x0070u << 16) | (0x0100u + 4u * number);
    return (0xF000u << 16) | (0xE000u + 4u * number);
}

bool operator==(const PortAccess& a, const PortAccess& b)
{
    return a.at == b.at && a.port == b.port && a.value == b.value && a.isWrite == b.isWrite &&
           a.interruptsEnabled == b.interruptsEnabled && a.kind == b.kind && a.number == b.number &&
           a.vector == b.vector;
}

bool operator==(const MachineState& a, const MachineState& b)
{
    for (int port = 0; port < 2; ++port)
        if (a.uartFitted[port] != b.uartFitted[port] || (a.uartFitted[port] && a.com[port] != b.com[port]))
            return false;
    return a.imr == b.imr && a.isr == b.isr &&
           std::equal(a.vectors, a.vectors + 256, b.vectors) && a.farBlocks == b.farBlocks;
}

std::string describeDifferences(const MachineState& expected, const MachineState& actual)
{
    std::ostringstream out;
    auto field = [&](const std::string& name, unsigned e, unsigned a) {
        if (e != a)
            out << name << ": expected " << format("0x%02X", e) << ", is " << format("0x%02X", a) << "\n";
    };
    for (int port = 0; port < 2; ++port) {
        const UartState& e = expected.com[port];
        const UartState& a = actual.com[port];
        std::string p = "COM" + std::to_string(port + 1) + " ";
        if (expected.uartFitted[port] != actual.uartFitted[port]) {
            out << p << "UART: expected " << (expected.uartFitted[port] ? "one" : "none") << ", is "
                << (actual.uartFitted[port] ? "one" : "none") << "\n";
            continue;
        }
        if (!expected.uartFitted[port])
            continue;
        field(p + "IER", e.ier, a.ier);
        field(p + "IIR", e.iir, a.iir);
        field(p + "FCR", e.fcr, a.fcr);
        field(p + "LCR", e.lcr, a.lcr);
        field(p + "MCR", e.mcr, a.mcr);
        field(p + "LSR", e.lsr, a.lsr);
        field(p + "MSR", e.msr, a.msr);
        field(p + "SCR", e.scr, a.scr);
        field(p + "DLL", e.dll, a.dll);
        field(p + "DLM", e.dlm, a.dlm);
        field(p + "FIFOs on", e.fifosEnabled, a.fifosEnabled);
        field(p + "receive FIFO count", e.receiveCount, a.receiveCount);
        field(p + "transmit FIFO count", e.transmitCount, a.transmitCount);
    }
    field("8259 IMR", expected.imr, actual.imr);
    field("8259 ISR", expected.isr, actual.isr);
    for (int v = 0; v < 256; ++v)
        if (expected.vectors[v] != actual.vectors[v])
            out << format("vector %02Xh: expected %04X:%04X, is %04X:%04X\n", v, segmentOf(expected.vectors[v]),
                          offsetOf(expected.vectors[v]), segmentOf(actual.vectors[v]), offsetOf(actual.vectors[v]));
    field("far blocks in use", expected.farBlocks, actual.farBlocks);
    return out.str();
}

void PrintTo(const MachineState& state, std::ostream* out)
{
    for (int port = 0; port < 2; ++port) {
        const UartState& s = state.com[port];
        if (!state.uartFitted[port]) {
            *out << format("COM%d no UART; ", port + 1);
            continue;
        }
        *out << format("COM%d IER %02X IIR %02X FCR %02X LCR %02X MCR %02X LSR %02X MSR %02X SCR %02X DL %02X%02X "
                       "FIFOs %s rx %u tx %u; ",
                       port + 1, s.ier, s.iir, s.fcr, s.lcr, s.mcr, s.lsr, s.msr, s.scr, s.dlm, s.dll,
                       s.fifosEnabled ? "on" : "off", s.receiveCount, s.transmitCount);
    }
    *out << format("IMR %02X ISR %02X far blocks %u; vectors 08h-0Fh", state.imr, state.isr, state.farBlocks);
    for (int v = 8; v < 16; ++v)
        *out << format(" %04X:%04X", segmentOf(state.vectors[v]), offsetOf(state.vectors[v]));
    *out << format(", 1Bh %04X:%04X, 23h %04X:%04X", segmentOf(state.vectors[0x1B]), offsetOf(state.vectors[0x1B]),
                   segmentOf(state.vectors[0x23]), offsetOf(state.vectors[0x23]));
}

// ---- console ---------------------------------------------------------------------------------------

void Console::type(Microseconds at, const std::string& text)
{
    if (closed_)
        fail("console input typed after the input was closed");
    auto place = std::upper_bound(script_.begin(), script_.end(), at,
                                  [](Microseconds t, const Typed& typed) { return t < typed.at; });
    script_.insert(place, Typed{at, text});
}

void Console::connectTerminal(int inputFd, int outputFd)
{
    terminalIn_ = inputFd;
    terminalOut_ = outputFd;
}

// ---- machine ---------------------------------------------------------------------------------------

const uint16_t Machine::comBase[2] = {0x3F8, 0x2F8};
const uint8_t Machine::comIrq[2] = {4, 3};

Machine::Machine(const MachineConfig& config)
    : portLog_("port log", config.accessLogLimit), memory_(1u << 20, 0)
{
    UartVariant variants[2] = {config.com1, config.com2};
    for (int port = 0; port < 2; ++port) {
        if (variants[port] == UartVariant::none)
            continue;
        uint8_t irq = comIrq[port];
        uarts_[port].reset(new Uart(
            variants[port], now_, [this, irq](bool high) { pic_.setLine(irq, high); }, config.transmittedLimit));
    }
    for (int v = 0; v < 256; ++v)
        pokeVector(static_cast<uint8_t>(v), defaultVector(static_cast<uint8_t>(v)));
}

Machine::~Machine()
{
    if (currentMachine == this)
        currentMachine = nullptr;
}

Machine& Machine::current()
{
    if (!currentMachine)
        fail("a platform operation was used with no current machine (make one current first)");
    return *currentMachine;
}

Machine* Machine::currentOrNull() { return currentMachine; }
void Machine::makeCurrent() { currentMachine = this; }

CurrentMachine::CurrentMachine(Machine& machine) : previous_(currentMachine) { machine.makeCurrent(); }
CurrentMachine::~CurrentMachine() { currentMachine = previous_; }

Uart& Machine::com(int index)
{
    if (index < 0 || index > 1)
        fail(format("there is no COM%d", index + 1));
    if (!uarts_[index])
        fail(format("COM%d has no UART in this machine", index + 1));
    return *uarts_[index];
}

bool Machine::hasUart(int index) const { return index >= 0 && index <= 1 && uarts_[index]; }

void Machine::requireLine(int index) const
{
    if (!hasUart(index))
        fail(format("a peer was wired to COM%d, which has no UART to carry its line", index + 1));
}

void Machine::connect(int index, LinePeer& peer)
{
    requireLine(index);
    peers_[index].owned.reset();
    peers_[index].peer = &peer;
    uarts_[index]->connect(&peer);
}

void Machine::connect(int index, std::unique_ptr<LinePeer> peer)
{
    requireLine(index);
    LinePeer* raw = peer.get();
    peers_[index].peer = raw;
    uarts_[index]->connect(raw);
    peers_[index].owned = std::move(peer);
}

// ---- time ------------------------------------------------------------------------------------------

Microseconds Machine::nextEventTime() const
{
    Microseconds next = kNever;
    for (int port = 0; port < 2; ++port) {
        if (uarts_[port])
            next = std::min(next, uarts_[port]->nextEventTime());
        if (peers_[port].peer)
            next = std::min(next, peers_[port].peer->wakeTime());
    }
    if (!scheduled_.empty())
        next = std::min(next, scheduled_.begin()->first);
    return next;
}

void Machine::processDue()
{
    // Everything due now, until nothing more is (an action may make more due at the same moment).
    for (int round = 0;; ++round) {
        if (round > 100000)
            fail("events keep falling due without time passing");
        bool acted = false;
        for (int port = 0; port < 2; ++port)
            if (uarts_[port])
                uarts_[port]->processEvents();
        if (!scheduled_.empty() && scheduled_.begin()->first <= now_) {
            std::function<void()> action = std::move(scheduled_.begin()->second);
            scheduled_.erase(scheduled_.begin());
            action();
            acted = true;
        }
        for (int port = 0; port < 2; ++port) {
            LinePeer* peer = peers_[port].peer;
            if (peer && peer->wakeTime() <= now_) {
                peer->advance(now_);
                acted = true;
            }
        }
        if (!acted)
            return;
        // A peer that keeps asking for now is served once per moment.
        bool again = !scheduled_.empty() && scheduled_.begin()->first <= now_;
        if (!again)
            return;
    }
}

void Machine::pace(Microseconds when)
{
    if (!realTime_)
        return;
    Microseconds wall = wallMicroseconds() - wallOrigin_;
    if (when > wall + 2000)
        usleep(static_cast<useconds_t>(when - wall));
}

void Machine::advanceTo(Microseconds when)
{
    if (when < now_)
        fail(format("time asked to run backwards, from %llu us to %llu us", static_cast<unsigned long long>(now_),
                    static_cast<unsigned long long>(when)));
    for (;;) {
        processDue();
        interruptPoint();
        if (now_ >= when)
            return;
        Microseconds next = std::min(when, nextEventTime());
        if (realTime_)
            next = std::min(next, now_ + 1000);
        next = std::max(next, now_ + 1);
        pace(next);
        now_ = next;
    }
}

bool Machine::runUntil(const std::function<bool()>& done, Microseconds limit)
{
    Microseconds end = now_ + limit;
    for (;;) {
        if (done())
            return true;
        if (now_ >= end)
            return false;
        advanceTo(std::max(now_ + 1, std::min(end, nextEventTime())));
    }
}

void Machine::at(Microseconds when, std::function<void()> action)
{
    if (when < now_)
        fail(format("an action scheduled for %llu us, which has passed (now %llu us)",
                    static_cast<unsigned long long>(when), static_cast<unsigned long long>(now_)));
    scheduled_.emplace(when, std::move(action));
}

void Machine::setRealTime(bool on)
{
    realTime_ = on;
    wallOrigin_ = wallMicroseconds() - now_;
}

// ---- CPU -------------------------------------------------------------------------------------------

void Machine::enableInterrupts()
{
    interruptsEnabled_ = true;
    step();
}

void Machine::atStep(uint64_t when, std::function<void()> action)
{
    if (when <= steps_)
        fail(format("an action for step %llu, which has passed (now step %llu)",
                    static_cast<unsigned long long>(when), static_cast<unsigned long long>(steps_)));
    stepActions_.emplace(when, std::move(action));
}

void Machine::step()
{
    ++steps_;
    while (!stepActions_.empty() && stepActions_.begin()->first <= steps_) {
        std::function<void()> action = std::move(stepActions_.begin()->second);
        stepActions_.erase(stepActions_.begin());
        action();
    }
    interruptPoint();
}

void Machine::interruptPoint()
{
    Microseconds started = now_;
    for (unsigned taken = 0; interruptsEnabled_; ++taken) {
        // A real CPU would live-lock here; failing says which request never goes away.
        if (taken > 100000 && now_ == started)
            fail(format("interrupt storm: IRQ requests taken 100000 times without time passing (IRR %02X ISR %02X)",
                        pic_.irr(), pic_.isr()));
        if (ctrlBreakPending_) {
            // The BIOS keyboard service raises INT 1Bh for Ctrl-Break.
            ctrlBreakPending_ = false;
            raiseInterrupt(0x1B);
            continue;
        }
        int irq = pic_.pendingRequest();
        if (irq < 0)
            return;
        pic_.acknowledge(static_cast<uint8_t>(irq));
        raiseInterrupt(static_cast<uint8_t>(8 + irq));
    }
}

void Machine::raiseInterrupt(uint8_t number)
{
    if (depth_ >= 32)
        fail(format("INT %02Xh would nest interrupts 33 deep", number));
    struct Frame {  // the flags pushed by the CPU and popped by IRET, and the interrupted handler's count
        Machine& machine;
        bool flag;
        Handler interrupted;
        ~Frame()
        {
            --machine.depth_;
            machine.interruptsEnabled_ = flag;
            machine.handler_ = interrupted;
        }
    } frame{*this, interruptsEnabled_, handler_};
    ++depth_;
    interruptsEnabled_ = false;
    handler_ = Handler{number, 0};
    dispatch(number);
}

void Machine::countHandlerAccess()
{
    if (depth_ == 0 || ++handler_.portAccesses <= handlerAccessLimit)
        return;
    std::string last;
    const std::vector<PortAccess>& log = portLog_.kept();
    for (size_t i = log.size() - std::min<size_t>(log.size(), 8); i < log.size(); ++i)
        if (log[i].kind == AccessKind::port)
            last += format(" %s %03X=%02X", log[i].isWrite ? "out" : "in", log[i].port, log[i].value);
    fail(format("the handler of INT %02Xh made %u port accesses without returning, far more than any sound "
                "interrupt service makes: it never clears what it serves (last accesses:%s)",
                handler_.number, handler_.portAccesses, last.c_str()));
}

void Machine::dispatch(uint8_t number)
{
    FarAddress target = vector(number);
    if (HostEntry entry = hostEntryAt(target)) {
        entry();
        if (interruptsEnabled_)
            fail(format("the interrupt entry behind INT %02Xh returned with interrupts enabled", number));
        return;
    }
    if (target != defaultVector(number))
        fail(format("INT %02Xh taken through vector %04X:%04X, where there is no code", number, segmentOf(target),
                    offsetOf(target)));
    ++defaultRuns_[number];
    // The IRQ vectors' defaults return without end-of-interrupt, as DOSBox's do (see defaultVector).
    if (number == 0x23) {
        if (!programRunning_)
            fail("DOS's Ctrl-C handling ran with no program running");
        throw ProgramExit{0, ProgramEnd::ctrlCTerminated};
    }
}

// ---- I/O bus ---------------------------------------------------------------------------------------

uint8_t Machine::in(uint16_t port)
{
    step();
    uint8_t value = 0xFF;  // nothing drives the bus: it floats high
    if (port == Pic::commandPort || port == Pic::dataPort)
        value = pic_.read(port);
    for (int index = 0; index < 2; ++index)
        if (uarts_[index] && port >= comBase[index] && port < comBase[index] + 8)
            value = uarts_[index]->read(static_cast<uint8_t>(port - comBase[index]));
    portLog_.push(PortAccess{now_, port, value, false, interruptsEnabled_});
    countHandlerAccess();
    advanceTo(now_ + portAccessTime);
    return value;
}

void Machine::out(uint16_t port, uint8_t value)
{
    step();
    portLog_.push(PortAccess{now_, port, value, true, interruptsEnabled_});
    countHandlerAccess();
    if (port == Pic::commandPort || port == Pic::dataPort)
        pic_.write(port, value);
    for (int index = 0; index < 2; ++index)
        if (uarts_[index] && port >= comBase[index] && port < comBase[index] + 8)
            uarts_[index]->write(static_cast<uint8_t>(port - comBase[index]), value);
    advanceTo(now_ + portAccessTime);
}

std::vector<PortAccess> Machine::portAccesses(uint16_t first, uint16_t last) const
{
    std::vector<PortAccess> result;
    for (const PortAccess& access : portLog())
        if (access.kind == AccessKind::port && access.port >= first && access.port <= last)
            result.push_back(access);
    return result;
}

// ---- memory and DOS --------------------------------------------------------------------------------

FarAddress Machine::vector(uint8_t number) const
{
    const uint8_t* entry = &memory_[4u * number];
    uint16_t offset = static_cast<uint16_t>(entry[0] | entry[1] << 8);
    uint16_t segment = static_cast<uint16_t>(entry[2] | entry[3] << 8);
    return (static_cast<FarAddress>(segment) << 16) | offset;
}

void Machine::pokeVector(uint8_t number, FarAddress address)
{
    uint8_t* entry = &memory_[4u * number];
    entry[0] = static_cast<uint8_t>(address);
    entry[1] = static_cast<uint8_t>(address >> 8);
    entry[2] = static_cast<uint8_t>(address >> 16);
    entry[3] = static_cast<uint8_t>(address >> 24);
}

void Machine::dosCall() { step(); }

FarAddress Machine::dosGetVector(uint8_t number)
{
    dosCall();
    FarAddress address = vector(number);
    portLog_.push(PortAccess{now_, 0, 0, false, interruptsEnabled_, AccessKind::getVector, number, address});
    return address;
}

void Machine::dosSetVector(uint8_t number, FarAddress address)
{
    dosCall();
    portLog_.push(PortAccess{now_, 0, 0, true, interruptsEnabled_, AccessKind::setVector, number, address});
    pokeVector(number, address);
}

FarAddress Machine::allocateFar(uint16_t bytes)
{
    dosCall();
    if (bytes == 0)
        return 0;
    if (failAllocations_ > 0) {
        --failAllocations_;
        return 0;
    }
    uint16_t paragraphs = static_cast<uint16_t>((bytes + 15u) / 16u);
    uint32_t candidate = arenaFirstSegment;
    for (const auto& block : blocks_) {
        if (candidate + paragraphs <= block.first)
            break;
        candidate = static_cast<uint32_t>(block.first) + block.second.paragraphs;
    }
    if (candidate + paragraphs > arenaEndSegment)
        return 0;
    uint16_t segment = static_cast<uint16_t>(candidate);
    blocks_[segment] = Block{paragraphs, bytes};
    // DOS hands out whatever the memory held; make stale contents visible rather than zero.
    std::fill(&memory_[segment * 16u], &memory_[segment * 16u] + paragraphs * 16u, 0xCC);
    return static_cast<FarAddress>(segment) << 16;
}

void Machine::releaseFar(FarAddress block)
{
    dosCall();
    if (block == 0)
        return;
    liveBlock(block, "released");
    blocks_.erase(segmentOf(block));
}

const Machine::Block& Machine::liveBlock(FarAddress block, const char* operation) const
{
    auto found = blocks_.find(segmentOf(block));
    if (offsetOf(block) != 0 || found == blocks_.end())
        fail(format("far block %04X:%04X %s, but it is not a live allocated block", segmentOf(block),
                    offsetOf(block), operation));
    return found->second;
}

uint8_t Machine::farRead(FarAddress block, uint16_t offset)
{
    step();
    const Block& live = liveBlock(block, "read");
    if (offset >= live.bytes)
        fail(format("far read at offset %u of block %04X:0000, which is %u bytes long", offset, segmentOf(block),
                    live.bytes));
    return memory_[segmentOf(block) * 16u + offset];
}

void Machine::farWrite(FarAddress block, uint16_t offset, uint8_t value)
{
    step();
    const Block& live = liveBlock(block, "written");
    if (offset >= live.bytes)
        fail(format("far write at offset %u of block %04X:0000, which is %u bytes long", offset, segmentOf(block),
                    live.bytes));
    memory_[segmentOf(block) * 16u + offset] = value;
}

void Machine::waitMilliseconds(uint16_t ms)
{
    // The delay runs with interrupts enabled, as DOS's does (it starts with STI).
    enableInterrupts();
    advanceTo(now_ + static_cast<Microseconds>(ms) * 1000);
}

// ---- console ---------------------------------------------------------------------------------------

void Machine::checkCtrlC()
{
    if (ctrlCPending_) {
        ctrlCPending_ = false;
        raiseInterrupt(0x23);
    }
}

size_t Machine::consoleRead(char* buffer, size_t size)
{
    dosCall();
    checkCtrlC();
    for (;;) {
        if (console_.terminalIn_ >= 0) {
            pollfd waiting = {console_.terminalIn_, POLLIN, 0};
            if (poll(&waiting, 1, 0) > 0) {
                ssize_t got = read(console_.terminalIn_, buffer, size);
                return got > 0 ? static_cast<size_t>(got) : 0;
            }
        } else if (!console_.script_.empty() && console_.script_.front().at <= now_) {
            std::string& text = console_.script_.front().text;
            size_t count = 0;
            while (count < size && count < text.size()) {
                buffer[count] = text[count];
                if (text[count++] == '\n')
                    break;
            }
            text.erase(0, count);
            if (text.empty())
                console_.script_.pop_front();
            if (count > 0)
                return count;
            continue;
        } else if (console_.script_.empty() && console_.closed_) {
            return 0;
        }
        // Wait for a key as the BIOS does, interrupts enabled; the line keeps moving meanwhile.
        Microseconds until = now_ + 1000;
        if (console_.terminalIn_ < 0) {
            Microseconds typed = console_.script_.empty() ? kNever : console_.script_.front().at;
            Microseconds action = scheduled_.empty() ? kNever : scheduled_.begin()->first;
            if (typed == kNever && action == kNever)
                fail("the program reads the console, but no input is scripted and the input is not closed");
            until = std::min(typed, action);
        }
        bool flag = interruptsEnabled_;
        interruptsEnabled_ = true;
        advanceTo(std::max(until, now_));
        interruptsEnabled_ = flag;
        checkCtrlC();
    }
}

void Machine::consoleWrite(const char* data, size_t size)
{
    dosCall();
    checkCtrlC();
    if (console_.terminalOut_ >= 0) {
        size_t done = 0;
        while (done < size) {
            ssize_t wrote = write(console_.terminalOut_, data + done, size - done);
            if (wrote <= 0)
                break;
            done += static_cast<size_t>(wrote);
        }
        return;
    }
    console_.output_.append(data, size);
}

// ---- programs --------------------------------------------------------------------------------------

namespace {

ssize_t cookieRead(void* cookie, char* buffer, size_t size)
{
    return static_cast<ssize_t>(static_cast<Machine*>(cookie)->consoleRead(buffer, size));
}

ssize_t cookieWrite(void* cookie, const char* data, size_t size)
{
    static_cast<Machine*>(cookie)->consoleWrite(data, size);
    return static_cast<ssize_t>(size);
}

}  // namespace

ProgramResult Machine::run(const std::function<int()>& body)
{
    if (programRunning_)
        fail("a program was started while another is running");
    fflush(stdout);
    cookie_io_functions_t io = {cookieRead, cookieWrite, nullptr, nullptr};
    FILE* input = fopencookie(this, "r", io);
    FILE* output = fopencookie(this, "w", io);
    if (!input || !output)
        fail("cannot make the console streams");
    setvbuf(input, nullptr, _IONBF, 0);
    setvbuf(output, nullptr, _IONBF, 0);

    struct Streams {  // puts the real standard streams back however the program ends
        Machine& machine;
        FILE* savedIn;
        FILE* savedOut;
        FILE* input;
        FILE* output;
        ~Streams()
        {
            stdin = savedIn;
            stdout = savedOut;
            fclose(input);
            fclose(output);
            machine.programRunning_ = false;
        }
    } streams{*this, stdin, stdout, input, output};
    stdin = input;
    stdout = output;
    programRunning_ = true;
    CurrentMachine use(*this);
    interruptsEnabled_ = true;  // DOS starts a program with interrupts enabled
    try {
        int status = body();
        return ProgramResult{status & 0xFF, ProgramEnd::returned};
    } catch (const ProgramExit& exit) {
        return ProgramResult{exit.status, exit.end};
    }
}

ProgramResult Machine::runProgram(int (*programMain)(int, char**), const std::vector<std::string>& args)
{
    return run([&]() {
        std::vector<std::string> words;
        words.push_back("PROGRAM");
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        return programMain(static_cast<int>(words.size()), argv.data());
    });
}

ProgramResult Machine::runAsProgram(const std::function<int()>& body) { return run(body); }

void Machine::exitProgram(uint8_t status)
{
    if (!programRunning_)
        fail(format("the program exit (status %u) was reached with no program running", status));
    fflush(stdout);
    throw ProgramExit{status, ProgramEnd::exited};
}

MachineState Machine::snapshot() const
{
    MachineState state;
    for (int port = 0; port < 2; ++port) {
        state.uartFitted[port] = uarts_[port] != nullptr;
        state.com[port] = uarts_[port] ? uarts_[port]->state() : UartState{};
    }
    state.imr = pic_.imr();
    state.isr = pic_.isr();
    for (int v = 0; v < 256; ++v)
        state.vectors[v] = vector(static_cast<uint8_t>(v));
    state.farBlocks = liveFarBlocks();
    return state;
}

}  // namespace pcmodel
