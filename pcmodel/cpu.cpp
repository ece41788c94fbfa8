// Interrupt points, nesting and dispatch through the vector table.
#include "cpu.h"

#include "fault.h"
#include "host_entries.h"

namespace pcmodel {

Cpu::Cpu(const Microseconds& clock, Pic& pic, Pic& second, const DosMemory& memory,
         std::function<void(uint8_t)> defaultHandler)
    : now_(clock), pic_(pic), second_(second), memory_(memory), defaultHandler_(std::move(defaultHandler))
{
}

void Cpu::enableInterrupts()
{
    interruptsEnabled_ = true;
    step();
}

void Cpu::atStep(uint64_t when, std::function<void()> action)
{
    if (when <= steps_)
        fail(format("an action for step %llu, which has passed (now step %llu)",
                    static_cast<unsigned long long>(when), static_cast<unsigned long long>(steps_)));
    stepActions_.emplace(when, std::move(action));
}

void Cpu::step()
{
    ++steps_;
    while (!stepActions_.empty() && stepActions_.begin()->first <= steps_) {
        std::function<void()> action = std::move(stepActions_.begin()->second);
        stepActions_.erase(stepActions_.begin());
        action();
    }
    interruptPoint();
}

void Cpu::interruptPoint()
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
        if (irq == Pic::cascadeIrq) {
            // The second controller answers the acknowledge with its own request's vector. Its output is
            // the first's request, so one is there: the first latched the edge it made.
            int second = second_.pendingRequest();
            if (second < 0)
                fail("the cascade input was acknowledged with no request on the second interrupt controller");
            second_.acknowledge(static_cast<uint8_t>(second));
            raiseInterrupt(static_cast<uint8_t>(secondVectors + second));
            continue;
        }
        raiseInterrupt(static_cast<uint8_t>(8 + irq));
    }
}

void Cpu::raiseInterrupt(uint8_t number)
{
    if (depth_ >= 32)
        fail(format("INT %02Xh would nest interrupts 33 deep", number));
    struct Frame {  // the flags pushed by the CPU and popped by IRET, and the interrupted handler's count
        Cpu& cpu;
        bool flag;
        Handler interrupted;
        ~Frame()
        {
            --cpu.depth_;
            cpu.interruptsEnabled_ = flag;
            cpu.handler_ = interrupted;
        }
    } frame{*this, interruptsEnabled_, handler_};
    ++depth_;
    interruptsEnabled_ = false;
    handler_ = Handler{number, 0};
    dispatch(number);
}

bool Cpu::countHandlerAccess() { return depth_ != 0 && ++handler_.portAccesses > handlerAccessLimit; }

void Cpu::dispatch(uint8_t number)
{
    FarAddress target = memory_.vector(number);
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
    defaultHandler_(number);
}

}  // namespace pcmodel
