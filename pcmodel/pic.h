// The modelled 8259 interrupt controller (the PC's master, ports 0x20 and 0x21).
#ifndef PCMODEL_PIC_H
#define PCMODEL_PIC_H

#include <stdint.h>

namespace pcmodel {

// Fixed priority (IRQ 0 highest), non-specific and specific end-of-interrupt, edge-triggered inputs: a
// request is latched in IRR on a rising edge of its line and only while the line stays high; a line
// that is already high when its service ends raises no new request. That is why an interrupt service
// must leave its device with nothing pending before it sends end-of-interrupt.
class Pic {
public:
    static const uint16_t commandPort = 0x20;  // write: OCW2/OCW3; read: IRR or ISR (per OCW3)
    static const uint16_t dataPort = 0x21;     // read/write: the mask register (IMR)
    static const uint8_t nonSpecificEoi = 0x20;

    uint8_t read(uint16_t port);
    void write(uint16_t port, uint8_t value);

    // An input line from a device.
    void setLine(uint8_t irq, bool high);
    bool lineHigh(uint8_t irq) const { return (lines_ >> irq) & 1; }

    // The request the CPU would be given now (masked and in-service rules applied), or -1.
    int pendingRequest() const;
    // The CPU's acknowledge: moves the request from IRR to ISR.
    void acknowledge(uint8_t irq);

    uint8_t imr() const { return imr_; }
    uint8_t irr() const { return irr_; }
    uint8_t isr() const { return isr_; }
    void setImr(uint8_t value) { imr_ = value; }
    unsigned eoiCount() const { return eoiCount_; }

private:
    uint8_t imr_ = 0xB8;  // as a BIOS leaves it: IRQ 3, 4, 5 and 7 masked
    uint8_t irr_ = 0;
    uint8_t isr_ = 0;
    uint8_t lines_ = 0;
    bool readIsr_ = false;
    unsigned eoiCount_ = 0;
};

}  // namespace pcmodel

#endif
