// The modelled 8259 interrupt controller: the PC's first (ports 0x20 and 0x21) or the AT's second (0xA0
// and 0xA1, its output cascaded onto the first's IRQ 2).
#ifndef PCMODEL_PIC_H
#define PCMODEL_PIC_H

#include <stdint.h>

#include <functional>

namespace pcmodel {

// Fixed priority (IRQ 0 highest), non-specific and specific end-of-interrupt, edge-triggered inputs: a
// request is latched in IRR on a rising edge of its line and only while the line stays high; a line
// that is already high when its service ends raises no new request. That is why an interrupt service
// must leave its device with nothing pending before it sends end-of-interrupt.
class Pic {
public:
    static const uint16_t commandPort = 0x20;  // write: ICW1, OCW2 or OCW3 (by bits 3 and 4); read: IRR or ISR
    static const uint16_t dataPort = 0x21;     // read/write: the mask register (IMR)
    static const uint16_t secondCommandPort = 0xA0;  // the same registers of the second controller
    static const uint16_t secondDataPort = 0xA1;
    static const uint8_t cascadeIrq = 2;             // the first's input that the second's output drives
    static const uint8_t firstImr = 0xB8;   // as a BIOS leaves them: IRQ 3, 4, 5 and 7 masked; on the
    static const uint8_t secondImr = 0xBD;  // second IRQ 8 (clock) and 14 (disk) open, the others masked

    // `name` is for messages ("first", "second"); `initialImr` what the BIOS left in the mask register.
    explicit Pic(const char* name = "first", uint8_t initialImr = firstImr) : name_(name), imr_(initialImr) {}
    // The controller's INT output (a request it would present to the CPU now, see pendingRequest), told on
    // every change: the second's drives the first's cascade input.
    void onOutputChange(std::function<void(bool)> output);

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

    // port: the command (even) or data (odd) address of this controller.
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
    void setImr(uint8_t value)
    {
        imr_ = value;
        updateOutput();
    }
    unsigned eoiCount() const { return eoiCount_; }

private:
    void updateOutput();

    const char* name_;
    std::function<void(bool)> output_;
    bool outputHigh_ = false;
    uint8_t imr_;
    uint8_t irr_ = 0;
    uint8_t isr_ = 0;
    uint8_t lines_ = 0;
    bool readIsr_ = false;
    unsigned eoiCount_ = 0;
};

}  // namespace pcmodel

#endif
