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
    static const uint16_t commandPort = 0x20;  // write: ICW1, OCW2 or OCW3 (by bits 3 and 4); read: IRR or ISR
    static const uint16_t dataPort = 0x21;     // read/write: the mask register (IMR)

    // What a write to the command port is.
    static const uint8_t icw1 = 0x10;  // set: initialisation word 1
    static const uint8_t ocw3 = 0x08;  // set (with bit 4 clear): OCW3; both clear: OCW2
    // OCW2: the command in bits 5-7, the level in bits 0-2 (specific commands).
    static const uint8_t ocw2CommandMask = 0xE0;
    static const uint8_t ocw2LevelMask = 0x07;
    static const uint8_t nonSpecificEoi = 0x20;
    static const uint8_t specificEoi = 0x60;
    // OCW3: which register the command port reads.
    static const uint8_t ocw3ReadRegister = 0x02;  // set: bit 0 chooses the register
    static const uint8_t ocw3ReadIsr = 0x01;       // set: ISR; clear: IRR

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
