// The modelled PC: the facade that composes the clock and event loop, the CPU's interrupts, the I/O bus,
// memory with the vector table, the two 8259s, the timer, four UARTs and their peers, DOS and BIOS
// stand-ins, the console and the program runner. Host tests build one per test.
#ifndef PCMODEL_MACHINE_H
#define PCMODEL_MACHINE_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "console.h"
#include "cpu.h"
#include "dos_memory.h"
#include "event_loop.h"
#include "far_address.h"
#include "host_entries.h"
#include "line.h"
#include "machine_state.h"
#include "pic.h"
#include "program_runner.h"
#include "timer.h"
#include "uart.h"

namespace pcmodel {

// UartVariant::none leaves a port unwired: no UART at its base. irq: the ISA line each port's card drives,
// 2 to 15 (2 reaches the second controller's input 1, IRQ 9, as on every AT); ports on one line share it,
// the line standing high while any of their UARTs asserts.
struct MachineConfig {
    UartVariant com1 = UartVariant::i16550A;
    UartVariant com2 = UartVariant::i16550A;
    UartVariant com3 = UartVariant::i16550A;
    UartVariant com4 = UartVariant::i16550A;
    uint8_t irq[4] = {4, 3, 4, 3};
    // The access log and each UART's record of sent characters keep this many recent entries, so that a
    // live session's memory stays flat (a polled send logs every status read it spins on).
    size_t accessLogLimit = 1u << 18;
    size_t transmittedLimit = 1u << 16;
};

class Machine final : private TimedParts {
public:
    static const int ports = 4;
    static const uint16_t comBase[ports];  // 0x3F8, 0x2F8, 0x3E8, 0x2E8; listed in the BIOS data area
    static const uint8_t comIrq[ports];    // 4, 3, 4, 3: MachineConfig's default lines
    static const Microseconds portAccessTime = Bus::accessTime;
    static const unsigned handlerAccessLimit = Cpu::handlerAccessLimit;

    explicit Machine(const MachineConfig& config = MachineConfig());
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the platform operations act on. current() fails loudly when there is none.
    static Machine& current();
    static Machine* currentOrNull();
    void makeCurrent();
    // A number no other machine of the process had: state kept for a machine (the program's clock) is
    // told from a later machine's at the same address.
    uint64_t id() const { return id_; }

    // ---- hardware --------------------------------------------------------------------------------
    Uart& com(int index);  // 0 = COM1 to 3 = COM4; fails loudly for a port without a UART
    bool hasUart(int index) const;
    Pic& pic() { return pic_; }
    Pic& secondPic() { return secondPic_; }
    // The ISA line a port's card drives (MachineConfig::irq).
    uint8_t comLine(int index) const { return irqs_[index]; }

    // Wires a peer to a port's line; the owning form keeps it as long as the machine. A port without a
    // UART has no line to wire.
    void connect(int index, LinePeer& peer);
    void connect(int index, std::unique_ptr<LinePeer> peer);

    // ---- time ------------------------------------------------------------------------------------
    Microseconds now() const { return loop_.now(); }
    // Runs virtual time forward: the line moves, peers act, scheduled actions run, and interrupts are
    // taken after every event while the CPU's interrupt flag is set.
    void advance(Microseconds duration) { advanceTo(now() + duration); }
    void advanceTo(Microseconds when) { loop_.advanceTo(when); }
    // Runs until done() holds or `limit` has passed; returns done().
    bool runUntil(const std::function<bool()>& done, Microseconds limit) { return loop_.runUntil(done, limit); }
    // Runs `action` when virtual time reaches `when` (not in the past).
    void at(Microseconds when, std::function<void()> action) { loop_.at(when, std::move(action)); }
    // Live use: virtual time never runs ahead of the wall clock.
    void setRealTime(bool on) { loop_.setRealTime(on); }
    // The time of day as the BIOS counts it (ticks of 65536 / 1 193 182 s since midnight), set as DOS's
    // TIME command sets it; the machine starts at midnight. Virtual time runs on from there.
    void setTicksSinceMidnight(uint32_t ticks) { timer_.setTicksSinceMidnight(ticks); }

    // ---- CPU -------------------------------------------------------------------------------------
    bool interruptsEnabled() const { return cpu_.interruptsEnabled(); }
    void disableInterrupts() { cpu_.disableInterrupts(); }
    void enableInterrupts() { cpu_.enableInterrupts(); }  // an interrupt point
    // Takes what is pending: a Ctrl-Break, then the 8259's request, while the flag is set.
    void interruptPoint() { cpu_.interruptPoint(); }
    // INT number: the flag is cleared, the vector followed, the flag restored on return.
    void raiseInterrupt(uint8_t number) { cpu_.raiseInterrupt(number); }
    unsigned interruptDepth() const { return cpu_.interruptDepth(); }
    // How often the default (BIOS/DOS) handler behind a vector ran.
    unsigned defaultHandlerRuns(uint8_t number) const { return cpu_.defaultHandlerRuns(number); }

    // ---- interrupt points of the program's code ------------------------------------------------------
    // A step is a point of the program's code where the CPU may take an interrupt: every port and far
    // memory access, STI, DOS call, and every access the host build of the library makes to a volatile
    // field (the state it shares with its interrupt service). Steps are counted; a test makes something
    // happen at a chosen one (a byte arriving, a Ctrl-Break) to land it inside a critical section.
    uint64_t steps() const { return cpu_.steps(); }
    void atStep(uint64_t step, std::function<void()> action) { cpu_.atStep(step, std::move(action)); }
    void cancelStepActions() { cpu_.cancelStepActions(); }
    void step() { cpu_.step(); }

    // ---- I/O bus (each access takes portAccessTime and is an interrupt point) ------------------
    uint8_t in(uint16_t port) { return bus_.in(port); }
    void out(uint16_t port, uint8_t value) { bus_.out(port, value); }
    // The accesses and the DOS vector calls since the last clear (fails loudly if older ones went).
    const std::vector<PortAccess>& portLog() const { return bus_.log(); }
    // The port accesses to addresses first..last.
    std::vector<PortAccess> portAccesses(uint16_t first, uint16_t last) const { return bus_.accesses(first, last); }
    void clearPortLog() { bus_.clearLog(); }

    // ---- memory and DOS ------------------------------------------------------------------------
    uint8_t* memory() { return memory_.bytes(); }
    FarAddress vector(uint8_t number) const { return memory_.vector(number); }  // reads the table directly
    // Writes it directly (no DOS call).
    void pokeVector(uint8_t number, FarAddress address) { memory_.setVector(number, address); }
    FarAddress dosGetVector(uint8_t number);             // the DOS calls are interrupt points
    void dosSetVector(uint8_t number, FarAddress address);
    FarAddress allocateFar(uint16_t bytes);
    void releaseFar(FarAddress block);
    // Fails outside a live block, except for the BIOS data area's timer count and midnight flag.
    uint8_t farRead(FarAddress block, uint16_t offset);
    void farWrite(FarAddress block, uint16_t offset, uint8_t value);
    void failNextAllocations(unsigned count) { memory_.failNextAllocations(count); }
    unsigned liveFarBlocks() const { return memory_.liveBlocks(); }
    void waitMilliseconds(uint16_t ms);

    // ---- keyboard and console --------------------------------------------------------------------
    void pressCtrlBreak() { cpu_.pressCtrlBreak(); }  // INT 1Bh at the next interrupt point
    void pressCtrlC() { ctrlCPending_ = true; }       // INT 23h at the next console I/O
    Console& console() { return console_; }

    // ---- programs --------------------------------------------------------------------------------
    // Runs a program to its end with stdin and stdout on the console. args is argv without argv[0]
    // (the runner supplies the program name "PROGRAM").
    ProgramResult runProgram(int (*programMain)(int, char**), const std::vector<std::string>& args = {});
    // The same for a test's own code standing in for a program.
    ProgramResult runAsProgram(const std::function<int()>& body);
    bool programRunning() const { return runner_.running(); }
    [[noreturn]] void exitProgram(uint8_t status) { runner_.exit(status); }

    MachineState snapshot() const;

    // Console I/O as DOS does it (used by the program runner's stdio streams).
    size_t consoleRead(char* buffer, size_t size);
    void consoleWrite(const char* data, size_t size);

private:
    struct PeerSlot {
        LinePeer* peer = nullptr;
        std::unique_ptr<LinePeer> owned;
    };

    void requireLine(int index) const;
    void dosCall() { step(); }
    void checkCtrlC();
    // What the event loop drives.
    Microseconds nextDeviceEvent() const override;
    void processDeviceEvents() override;
    bool wakePeers() override;
    void takeInterrupts() override { cpu_.interruptPoint(); }

    uint64_t id_;
    // A UART's gated output changed: the line it shares follows every UART on it.
    void uartOutput(int index, bool high);

    Pic pic_;
    Pic secondPic_;
    DosMemory memory_;
    EventLoop loop_;
    Timer timer_;
    Cpu cpu_;
    Bus bus_;
    std::unique_ptr<Uart> uarts_[ports];
    PeerSlot peers_[ports];
    uint8_t irqs_[ports];
    bool asserting_[ports] = {};
    bool ctrlCPending_ = false;
    Console console_;
    ProgramRunner runner_;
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
