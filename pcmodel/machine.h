// The modelled PC: clock, CPU interrupt flag, I/O bus, memory with the vector table, the 8259, two UARTs,
// DOS and BIOS stand-ins, the console, and the program runner. Host tests build one per test.
#ifndef PCMODEL_MACHINE_H
#define PCMODEL_MACHINE_H

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "line.h"
#include "pic.h"
#include "recent_log.h"
#include "uart.h"

namespace pcmodel {

// A real-mode segment:offset address, segment in the high word (the form vectors hold).
typedef uint32_t FarAddress;

// An interrupt entry of the program (a host function) and the code address it gets. Each distinct
// function gets its own address in a ROM-like segment, the same for every machine of the process.
typedef void (*HostEntry)();
FarAddress hostEntryAddress(HostEntry entry);

// What every vector holds before a program runs: distinct values standing for the BIOS's and DOS's own
// handlers. Taken, they behave as those of DOSBox do: IRQ vectors 08h-0Fh are a bare IRET, with no
// end-of-interrupt (measured in DOSBox for IRQ 3 and 4), so a stray interrupt leaves its level in service
// and the controller deaf to it and every lower level; INT 1Bh returns at once; INT 23h is DOS's Ctrl-C
// handling, which ends the program on the spot with nothing restored (ProgramEnd::ctrlCTerminated);
// every other vector returns at once.
FarAddress defaultVector(uint8_t number);

// UartVariant::none leaves a port unwired: no UART at its base.
struct MachineConfig {
    UartVariant com1 = UartVariant::i16550A;
    UartVariant com2 = UartVariant::i16550A;
    // The access log and each UART's record of sent characters keep this many recent entries, so that a
    // live session's memory stays flat (a polled send logs every status read it spins on).
    size_t accessLogLimit = 1u << 18;
    size_t transmittedLimit = 1u << 16;
};

enum class AccessKind : uint8_t {
    port,       // an IN, or an OUT (isWrite)
    getVector,  // DOS get vector: `vector` is what it returned
    setVector,  // DOS set vector (isWrite): `vector` is what it stored
};

// One entry of the machine's access log: an IN or OUT on the bus, or a DOS vector call, in the order
// the program made them.
struct PortAccess {
    Microseconds at;
    uint16_t port;  // the I/O address; 0 for a vector call
    uint8_t value;
    bool isWrite;
    bool interruptsEnabled;  // the CPU's interrupt flag as the access was made
    AccessKind kind = AccessKind::port;
    uint8_t number = 0;     // the vector of a vector call
    FarAddress vector = 0;  // the address a vector call read or stored
};
bool operator==(const PortAccess& a, const PortAccess& b);

// What "the machine is as it was" compares: which ports have a UART and those UARTs' registers (divisor
// latches and FIFO state included), the 8259's mask and in-service registers, the whole vector table and
// the far blocks in use. The registers of a port without a UART are all zero and never compared.
struct MachineState {
    bool uartFitted[2];
    UartState com[2];
    uint8_t imr;
    uint8_t isr;
    FarAddress vectors[256];
    unsigned farBlocks;
};
bool operator==(const MachineState& a, const MachineState& b);
inline bool operator!=(const MachineState& a, const MachineState& b) { return !(a == b); }
// The fields that differ, one a line ("" when equal); gtest prints states through PrintTo.
std::string describeDifferences(const MachineState& expected, const MachineState& actual);
void PrintTo(const MachineState& state, std::ostream* out);

enum class ProgramEnd {
    returned,         // programMain returned its status
    exited,           // the program called exitProgram
    ctrlCTerminated,  // DOS's own Ctrl-C handler ended it (INT 23h at its default): nothing was restored
};
struct ProgramResult {
    int status;  // the exit status, 0..255 as DOS keeps it
    ProgramEnd end;
};

// The console a program's stdin and stdout are connected to while it runs. Tests script the input and
// read the output; the live runner connects the real terminal instead.
class Console {
public:
    // `text` becomes readable at virtual time `at` (scripted input is kept in time order).
    void type(Microseconds at, const std::string& text);
    void typeLine(Microseconds at, const std::string& line) { type(at, line + "\n"); }
    // After what was typed has been read, reads see end of input.
    void closeInput() { closed_ = true; }

    const std::string& output() const { return output_; }
    void clearOutput() { output_.clear(); }

    // Live use: read from and write to these file descriptors instead of the script.
    void connectTerminal(int inputFd, int outputFd);

private:
    friend class Machine;
    struct Typed {
        Microseconds at;
        std::string text;
    };
    std::deque<Typed> script_;
    bool closed_ = false;
    std::string output_;
    int terminalIn_ = -1;
    int terminalOut_ = -1;
};

class Machine {
public:
    static const uint16_t comBase[2];  // 0x3F8, 0x2F8
    static const uint8_t comIrq[2];    // 4, 3
    static const Microseconds portAccessTime = 1;  // one ISA bus cycle, rounded up
    // More port accesses than this in one interrupt, not counting those of interrupts nested in it, are a
    // ModelFault. A heavy sound service, a 16550A's full receive FIFO drained with a line-status read and
    // a settling delay around every byte and its transmit FIFO filled, makes 261; a service that loops on
    // a condition it never clears reaches the bound within a few milliseconds of virtual time.
    static const unsigned handlerAccessLimit = 2000;

    explicit Machine(const MachineConfig& config = MachineConfig());
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the platform operations act on. current() fails loudly when there is none.
    static Machine& current();
    static Machine* currentOrNull();
    void makeCurrent();

    // ---- hardware --------------------------------------------------------------------------------
    Uart& com(int index);  // 0 = COM1, 1 = COM2; fails loudly for a port without a UART
    bool hasUart(int index) const;
    Pic& pic() { return pic_; }

    // Wires a peer to a port's line; the owning form keeps it as long as the machine. A port without a
    // UART has no line to wire.
    void connect(int index, LinePeer& peer);
    void connect(int index, std::unique_ptr<LinePeer> peer);

    // ---- time ------------------------------------------------------------------------------------
    Microseconds now() const { return now_; }
    // Runs virtual time forward: the line moves, peers act, scheduled actions run, and interrupts are
    // taken after every event while the CPU's interrupt flag is set.
    void advance(Microseconds duration) { advanceTo(now_ + duration); }
    void advanceTo(Microseconds when);
    // Runs until done() holds or `limit` has passed; returns done().
    bool runUntil(const std::function<bool()>& done, Microseconds limit);
    // Runs `action` when virtual time reaches `when` (not in the past).
    void at(Microseconds when, std::function<void()> action);
    // Live use: virtual time never runs ahead of the wall clock.
    void setRealTime(bool on);

    // ---- CPU -------------------------------------------------------------------------------------
    bool interruptsEnabled() const { return interruptsEnabled_; }
    void disableInterrupts() { interruptsEnabled_ = false; }
    void enableInterrupts();  // an interrupt point
    // Takes what is pending: a Ctrl-Break, then the 8259's request, while the flag is set.
    void interruptPoint();
    // INT number: the flag is cleared, the vector followed, the flag restored on return.
    void raiseInterrupt(uint8_t number);
    unsigned interruptDepth() const { return depth_; }
    // How often the default (BIOS/DOS) handler behind a vector ran.
    unsigned defaultHandlerRuns(uint8_t number) const { return defaultRuns_[number]; }

    // ---- interrupt points of the program's code ------------------------------------------------------
    // A step is a point of the program's code where the CPU may take an interrupt: every port and far
    // memory access, STI, DOS call, and every access the host build of the library makes to a volatile
    // field (the state it shares with its interrupt service). Steps are counted; a test makes something
    // happen at a chosen one (a byte arriving, a Ctrl-Break) to land it inside a critical section.
    uint64_t steps() const { return steps_; }
    void atStep(uint64_t step, std::function<void()> action);
    void cancelStepActions() { stepActions_.clear(); }
    void step();

    // ---- I/O bus (each access takes portAccessTime and is an interrupt point) ------------------
    uint8_t in(uint16_t port);
    void out(uint16_t port, uint8_t value);
    // The accesses and the DOS vector calls since the last clear (fails loudly if older ones went).
    const std::vector<PortAccess>& portLog() const { return portLog_.entries(); }
    // The port accesses to addresses first..last.
    std::vector<PortAccess> portAccesses(uint16_t first, uint16_t last) const;
    void clearPortLog() { portLog_.clear(); }

    // ---- memory and DOS ------------------------------------------------------------------------
    uint8_t* memory() { return memory_.data(); }
    FarAddress vector(uint8_t number) const;             // reads the table directly
    void pokeVector(uint8_t number, FarAddress address);  // writes it directly (no DOS call)
    FarAddress dosGetVector(uint8_t number);             // the DOS calls are interrupt points
    void dosSetVector(uint8_t number, FarAddress address);
    FarAddress allocateFar(uint16_t bytes);
    void releaseFar(FarAddress block);
    uint8_t farRead(FarAddress block, uint16_t offset);  // fails outside a live block
    void farWrite(FarAddress block, uint16_t offset, uint8_t value);
    void failNextAllocations(unsigned count) { failAllocations_ = count; }
    unsigned liveFarBlocks() const { return static_cast<unsigned>(blocks_.size()); }
    void waitMilliseconds(uint16_t ms);

    // ---- keyboard and console --------------------------------------------------------------------
    void pressCtrlBreak() { ctrlBreakPending_ = true; }  // INT 1Bh at the next interrupt point
    void pressCtrlC() { ctrlCPending_ = true; }          // INT 23h at the next console I/O
    Console& console() { return console_; }

    // ---- programs --------------------------------------------------------------------------------
    // Runs a program to its end with stdin and stdout on the console. args is argv without argv[0]
    // (the runner supplies the program name "PROGRAM").
    ProgramResult runProgram(int (*programMain)(int, char**), const std::vector<std::string>& args = {});
    // The same for a test's own code standing in for a program.
    ProgramResult runAsProgram(const std::function<int()>& body);
    bool programRunning() const { return programRunning_; }
    [[noreturn]] void exitProgram(uint8_t status);

    MachineState snapshot() const;

    // Console I/O as DOS does it (used by the program runner's stdio streams).
    size_t consoleRead(char* buffer, size_t size);
    void consoleWrite(const char* data, size_t size);

private:
    struct Block {
        uint16_t paragraphs;
        uint16_t bytes;
    };
    struct PeerSlot {
        LinePeer* peer = nullptr;
        std::unique_ptr<LinePeer> owned;
    };

    void requireLine(int index) const;
    void countHandlerAccess();
    void processDue();
    Microseconds nextEventTime() const;
    void pace(Microseconds when);
    void dispatch(uint8_t number);
    void dosCall();
    void checkCtrlC();
    const Block& liveBlock(FarAddress block, const char* operation) const;
    ProgramResult run(const std::function<int()>& body);

    Microseconds now_ = 0;
    bool interruptsEnabled_ = true;
    unsigned depth_ = 0;
    struct Handler {  // the innermost interrupt being handled
        uint8_t number;
        unsigned portAccesses;
    };
    Handler handler_ = {0, 0};
    bool ctrlBreakPending_ = false;
    bool ctrlCPending_ = false;
    unsigned defaultRuns_[256] = {};

    Pic pic_;
    std::unique_ptr<Uart> uarts_[2];
    PeerSlot peers_[2];
    std::multimap<Microseconds, std::function<void()>> scheduled_;

    RecentLog<PortAccess> portLog_;
    uint64_t steps_ = 0;
    std::multimap<uint64_t, std::function<void()>> stepActions_;
    std::vector<uint8_t> memory_;
    std::map<uint16_t, Block> blocks_;  // by segment
    unsigned failAllocations_ = 0;

    Console console_;
    bool programRunning_ = false;
    bool realTime_ = false;
    Microseconds wallOrigin_ = 0;
};

// Makes a machine current for a scope and puts the previous one back afterwards.
class CurrentMachine {
public:
    explicit CurrentMachine(Machine& machine);
    ~CurrentMachine();
    CurrentMachine(const CurrentMachine&) = delete;
    CurrentMachine& operator=(const CurrentMachine&) = delete;

private:
    Machine* previous_;
};

}  // namespace pcmodel

#endif
