// The modelled PC: its parts wired together, the ports' peers, and the DOS and BIOS stand-ins.
#include "machine.h"

#include <algorithm>

#include "fault.h"

namespace pcmodel {

namespace {

Machine* currentMachine = nullptr;
uint64_t machinesMade = 0;

}  // namespace

const uint16_t Machine::comBase[ports] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
const uint8_t Machine::comIrq[ports] = {4, 3, 4, 3};

Machine::Machine(const MachineConfig& config)
    : id_(++machinesMade),
      pic_("first", Pic::firstImr),
      secondPic_("second", Pic::secondImr),
      loop_(*this),
      timer_(loop_.clock()),
      cpu_(loop_.clock(), pic_, secondPic_, memory_,
           [this](uint8_t number) {
               // The IRQ vectors' defaults return without end-of-interrupt, as DOSBox's do (see defaultVector).
               if (number == 0x23)
                   runner_.endByCtrlC();
           }),
      bus_(cpu_, loop_, pic_, secondPic_, timer_, config.accessLogLimit),
      runner_(*this)
{
    secondPic_.onOutputChange([this](bool high) { pic_.setLine(Pic::cascadeIrq, high); });
    UartVariant variants[ports] = {config.com1, config.com2, config.com3, config.com4};
    for (int port = 0; port < ports; ++port) {
        irqs_[port] = config.irq[port];
        if (irqs_[port] < 2 || irqs_[port] > 15)
            fail(format("COM%d on IRQ %u: a serial card drives one of the ISA lines 2 to 15", port + 1, irqs_[port]));
        // The BIOS lists the ports it finds at 0040:0000, COM1 first; 0 where it found none.
        uint16_t listed = variants[port] == UartVariant::none ? 0 : comBase[port];
        memory_.bytes()[DosMemory::biosDataSegment * 16u + 2u * port] = static_cast<uint8_t>(listed & 0xFF);
        memory_.bytes()[DosMemory::biosDataSegment * 16u + 2u * port + 1] = static_cast<uint8_t>(listed >> 8);
        if (variants[port] == UartVariant::none)
            continue;
        uarts_[port].reset(new Uart(
            variants[port], loop_.clock(), [this, port](bool high) { uartOutput(port, high); },
            config.transmittedLimit));
        bus_.fitUart(comBase[port], *uarts_[port]);
    }
    for (int v = 0; v < 256; ++v)
        pokeVector(static_cast<uint8_t>(v), defaultVector(static_cast<uint8_t>(v)));
}

void Machine::uartOutput(int index, bool high)
{
    asserting_[index] = high;
    uint8_t line = irqs_[index];
    bool level = false;
    for (int port = 0; port < ports; ++port)
        level = level || (irqs_[port] == line && asserting_[port]);
    // The AT bus's IRQ 2 pin reaches the second controller's input 1: the first's input 2 is the cascade.
    if (line == 2)
        secondPic_.setLine(1, level);
    else if (line >= 8)
        secondPic_.setLine(static_cast<uint8_t>(line - 8), level);
    else
        pic_.setLine(line, level);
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

// ---- the ports and their peers ---------------------------------------------------------------------

Uart& Machine::com(int index)
{
    if (index < 0 || index >= ports)
        fail(format("there is no COM%d", index + 1));
    if (!uarts_[index])
        fail(format("COM%d has no UART in this machine", index + 1));
    return *uarts_[index];
}

bool Machine::hasUart(int index) const { return index >= 0 && index < ports && uarts_[index]; }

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

Microseconds Machine::nextDeviceEvent() const
{
    Microseconds next = kNever;
    for (int port = 0; port < ports; ++port) {
        if (uarts_[port])
            next = std::min(next, uarts_[port]->nextEventTime());
        if (peers_[port].peer)
            next = std::min(next, peers_[port].peer->wakeTime());
    }
    return next;
}

void Machine::processDeviceEvents()
{
    for (int port = 0; port < ports; ++port)
        if (uarts_[port])
            uarts_[port]->processEvents();
}

bool Machine::wakePeers()
{
    bool acted = false;
    for (int port = 0; port < ports; ++port) {
        LinePeer* peer = peers_[port].peer;
        if (peer && peer->wakeTime() <= now()) {
            peer->advance(now());
            acted = true;
        }
    }
    return acted;
}

// ---- DOS and BIOS ----------------------------------------------------------------------------------

FarAddress Machine::dosGetVector(uint8_t number)
{
    dosCall();
    FarAddress address = vector(number);
    bus_.logVectorCall(AccessKind::getVector, number, address);
    return address;
}

void Machine::dosSetVector(uint8_t number, FarAddress address)
{
    dosCall();
    bus_.logVectorCall(AccessKind::setVector, number, address);
    pokeVector(number, address);
}

FarAddress Machine::allocateFar(uint16_t bytes)
{
    dosCall();
    return memory_.allocate(bytes);
}

void Machine::releaseFar(FarAddress block)
{
    dosCall();
    memory_.release(block);
}

uint8_t Machine::farRead(FarAddress block, uint16_t offset)
{
    step();
    // The timer keeps the BIOS's tick count and midnight flag; the rest of the BIOS data area (the
    // serial ports' table among it) is memory.
    uint32_t inBiosData = offsetOf(block) + static_cast<uint32_t>(offset);
    if (segmentOf(block) == Timer::biosDataSegment &&
        ((inBiosData >= Timer::tickCountOffset && inBiosData < Timer::tickCountOffset + 4u) ||
         inBiosData == Timer::midnightFlagOffset))
        return timer_.biosData(static_cast<uint16_t>(inBiosData));
    return memory_.read(block, offset);
}

void Machine::farWrite(FarAddress block, uint16_t offset, uint8_t value)
{
    step();
    memory_.write(block, offset, value);
}

void Machine::waitMilliseconds(uint16_t ms)
{
    // The delay runs with interrupts enabled, as DOS's does (it starts with STI).
    enableInterrupts();
    advanceTo(now() + static_cast<Microseconds>(ms) * 1000);
}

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
    size_t count = 0;
    while (!console_.take(now(), buffer, size, count)) {
        // Wait for a key as the BIOS does, interrupts enabled; the line keeps moving meanwhile. The live
        // terminal is looked at again every millisecond; a script has its next input, or an action, due.
        Microseconds until = now() + 1000;
        if (!console_.live()) {
            until = std::min(console_.nextTypedAt(), loop_.nextActionTime());
            if (until == kNever)
                fail("the program reads the console, but no input is scripted and the input is not closed");
        }
        bool flag = interruptsEnabled();
        cpu_.setInterruptFlag(true);
        advanceTo(std::max(until, now()));
        cpu_.setInterruptFlag(flag);
        checkCtrlC();
    }
    return count;
}

void Machine::consoleWrite(const char* data, size_t size)
{
    dosCall();
    checkCtrlC();
    console_.write(data, size);
}

// ---- programs --------------------------------------------------------------------------------------

ProgramResult Machine::runProgram(int (*programMain)(int, char**), const std::vector<std::string>& args)
{
    return runAsProgram([&]() {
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

ProgramResult Machine::runAsProgram(const std::function<int()>& body)
{
    return runner_.run([&]() {
        cpu_.setInterruptFlag(true);  // DOS starts a program with interrupts enabled
        return body();
    });
}

MachineState Machine::snapshot() const
{
    MachineState state;
    for (int port = 0; port < ports; ++port) {
        state.uartFitted[port] = uarts_[port] != nullptr;
        state.com[port] = uarts_[port] ? uarts_[port]->state() : UartState{};
    }
    state.imr = pic_.imr();
    state.isr = pic_.isr();
    state.secondImr = secondPic_.imr();
    state.secondIsr = secondPic_.isr();
    for (int v = 0; v < 256; ++v)
        state.vectors[v] = vector(static_cast<uint8_t>(v));
    state.farBlocks = liveFarBlocks();
    return state;
}

}  // namespace pcmodel
