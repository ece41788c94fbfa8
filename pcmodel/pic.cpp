// The 8259 model: request latching on edges, priority resolution, acknowledge and end-of-interrupt.
#include "pic.h"

#include "fault.h"

namespace pcmodel {

void Pic::onOutputChange(std::function<void(bool)> output)
{
    output_ = std::move(output);
    updateOutput();
}

void Pic::updateOutput()
{
    bool high = pendingRequest() >= 0;
    if (high == outputHigh_)
        return;
    outputHigh_ = high;
    if (output_)
        output_(high);
}

uint8_t Pic::read(uint16_t port)
{
    if (port & 1)
        return imr_;
    return readIsr_ ? isr_ : irr_;
}

void Pic::write(uint16_t port, uint8_t value)
{
    if (port & 1) {
        setImr(value);
        return;
    }
    if (value & icw1)
        fail(format("ICW1 0x%02X written to port 0x%02X: re-initialising the interrupt controller is not "
                    "something a DOS program may do",
                    value, port));
    if (value & ocw3) {
        if (value & ocw3ReadRegister)
            readIsr_ = (value & ocw3ReadIsr) != 0;
        return;
    }
    uint8_t command = value & ocw2CommandMask;
    if (command == nonSpecificEoi) {  // the highest-priority level in service
        if (isr_ == 0)
            fail(format("end-of-interrupt sent to the %s interrupt controller with no interrupt in service", name_));
        isr_ = static_cast<uint8_t>(isr_ & (isr_ - 1));  // the lowest set bit is the highest priority
        ++eoiCount_;
        updateOutput();
        return;
    }
    if (command == specificEoi) {
        uint8_t bit = static_cast<uint8_t>(1u << (value & ocw2LevelMask));
        if (!(isr_ & bit))
            fail(format("specific end-of-interrupt for IRQ %u, which is not in service", value & ocw2LevelMask));
        isr_ &= static_cast<uint8_t>(~bit);
        ++eoiCount_;
        updateOutput();
        return;
    }
    fail(format("OCW2 0x%02X (rotation or priority commands) is not modelled", value));
}

void Pic::setLine(uint8_t irq, bool high)
{
    if (irq > 7)
        fail(format("input %u: an interrupt controller has eight (0 to 7)", irq));
    uint8_t bit = static_cast<uint8_t>(1u << irq);
    bool was = (lines_ & bit) != 0;
    if (high && !was)
        irr_ |= bit;  // a rising edge latches a request
    if (!high)
        irr_ &= static_cast<uint8_t>(~bit);  // a request withdrawn before its acknowledge is lost
    lines_ = high ? static_cast<uint8_t>(lines_ | bit) : static_cast<uint8_t>(lines_ & ~bit);
    updateOutput();
}

int Pic::pendingRequest() const
{
    uint8_t candidates = irr_ & static_cast<uint8_t>(~imr_);
    for (int irq = 0; irq < 8; ++irq) {
        uint8_t bit = static_cast<uint8_t>(1u << irq);
        if (isr_ & bit)
            return -1;  // this level and every lower one wait for its end-of-interrupt
        if (candidates & bit)
            return irq;
    }
    return -1;
}

void Pic::acknowledge(uint8_t irq)
{
    uint8_t bit = static_cast<uint8_t>(1u << irq);
    if (!(irr_ & bit))
        fail(format("input %u of the %s interrupt controller acknowledged but never requested", irq, name_));
    irr_ &= static_cast<uint8_t>(~bit);
    isr_ |= bit;
    updateOutput();
}

}  // namespace pcmodel
