// ZELKFOS's entries on the host: the registers of a call travel in hostRegisters (int14_host.h), and a
// handler that a vector no longer holds is reached by putting it back on that vector for the call.
#include "int14_host.h"

Registers hostRegisters;

namespace {
uint16_t depth;
uint16_t timerRuns;

// A count held up for as long as a call runs: the model ends a machine that fails by an exception, and
// the next test's machine finds the count as it was.
struct Held {
    explicit Held(uint16_t& count) : count(count) { ++count; }
    ~Held() { --count; }
    uint16_t& count;
};

// Raises `number` with `handler` on its vector, whatever the vector holds now.
void raiseThrough(uint8_t number, platform::FarAddress handler)
{
    platform::FarAddress now = platform::getVector(number);
    if (now != handler)
        platform::setVector(number, handler);
    platform::raiseInterrupt(number);
    if (now != handler)
        platform::setVector(number, now);
}
}  // namespace

extern "C" void int14Entry()
{
    Registers r = hostRegisters;
    {
        Held call(depth);
        dispatchCall(r, static_cast<uint16_t>(depth - 1));
    }
    hostRegisters = r;
    platform::disableInterrupts();
}

extern "C" void timerEntry()
{
    raiseThrough(0x1C, resident.previousTimer);
    if (timerRuns == 0) {
        Held tick(timerRuns);
        timerTick();
    }
    platform::disableInterrupts();
}

extern "C" void breakEntry()
{
    ++resident.keyboardBreaks;
    raiseThrough(0x1B, resident.previousBreak);
}

void callHandler(uint8_t number, platform::FarAddress handler, Registers& r)
{
    Registers saved = hostRegisters;
    hostRegisters = r;
    raiseThrough(number, handler);
    r = hostRegisters;
    hostRegisters = saved;
}

// A routine of the tick chain is a host entry: raised through a vector no one else uses.
void callFar(platform::FarAddress routine) { raiseThrough(0xF1, routine); }

// Nothing answers at the reset entry on the model: the machine stops there, loudly.
void reboot(bool) { raiseThrough(0xF2, platform::makeFar(0xFFFF, 0x0000)); }

// The resident's data is this program's own: the work runs on it directly, as a call of the first level.
uint16_t onResident(uint16_t, ResidentWork work, uint16_t argument, platform::FarAddress to)
{
    if (depth != 0)
        return 0xFFFF;
    Held call(depth);
    return work(argument, to);
}

// One program on the host, the installing one and the one that removes alike: its stamp is its version's.
uint32_t buildStamp()
{
    const char version[] = ZELK_VERSION;
    return stampOf(version, version + sizeof version - 1, 0);
}

// The host keeps the whole program: what would stay resident is everything, and nothing is measured.
uint16_t residentBytes(uint16_t) { return 0; }
// The host's port entries have no stacks of their own (prepareEntryFrame does nothing): none to give.
void assignPortStack(uint16_t, uint16_t) {}
uint16_t programSegment() { return 0; }
// The model's far storage has no placement to choose.
void allocateFromTheTop(bool) {}
// The program ends; its data, the resident record among it, stays as it is for the calls that follow.
void stayResident(uint8_t status) { platform::exitProgram(status); }

// The model's memory holds no code: its vector table is asked, and only the driver's own entry is known
// to carry the signature.
platform::FarAddress vectorInTable(uint8_t number) { return platform::getVector(number); }

void copyToFar(platform::FarAddress to, uint16_t at, const void* from, uint16_t count)
{
    for (uint16_t i = 0; i < count; ++i)
        platform::farWrite(to, static_cast<uint16_t>(at + i), static_cast<const uint8_t*>(from)[i]);
}

void copyFromFar(void* to, platform::FarAddress from, uint16_t at, uint16_t count)
{
    for (uint16_t i = 0; i < count; ++i)
        static_cast<uint8_t*>(to)[i] = platform::farRead(from, static_cast<uint16_t>(at + i));
}

uint16_t signatureAt(platform::FarAddress handler)
{
    return handler == platform::entryAddress(int14Entry) ? Fossil::signature : 0;
}

// The model has no video adapter: its console stands for an 80 by 25 text screen.
uint16_t screenSize() { return 25 << 8 | 80; }
