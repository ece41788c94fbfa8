// The modelled UART (8250, 16450, 16550A): a register side for the CPU, a line side for the peer.
#ifndef PCMODEL_UART_H
#define PCMODEL_UART_H

#include <stdint.h>

#include <deque>
#include <functional>
#include <vector>

#include "line.h"
#include "recent_log.h"

namespace pcmodel {

// `none` is a port with no UART at its base (MachineConfig only): its addresses float on the ISA bus,
// reading 0xFF, writes reach nothing, and nothing drives its IRQ line.
enum class UartVariant { i8250, i16450, i16550A, none };

const char* variantName(UartVariant variant);

// Registers by name, for side-effect-free reads (Uart::peek).
enum class RegisterName { rbr, ier, iir, fcr, lcr, mcr, lsr, msr, scr, dll, dlm };

// A character the UART finished sending onto the line.
struct TransmittedCharacter {
    uint8_t value;
    LineFormat format;
    Microseconds at;  // when its last stop bit ended
};

// The fields of UartState in one table, which the struct, its comparison, its capture and its printing
// are all made from: a field left out of any one of them would silently weaken every "the machine is as
// it was" test. REGISTER(name, label) is a register as peek(RegisterName::name) reads it; FIFO(type,
// name, label) is FIFO state as the Uart's accessor name() gives it.
#define PCMODEL_UART_STATE_FIELDS(REGISTER, FIFO)        \
    REGISTER(ier, "IER")                                 \
    REGISTER(iir, "IIR")                                 \
    REGISTER(fcr, "FCR")                                 \
    REGISTER(lcr, "LCR")                                 \
    REGISTER(mcr, "MCR")                                 \
    REGISTER(lsr, "LSR")                                 \
    REGISTER(msr, "MSR")                                 \
    REGISTER(scr, "SCR")                                 \
    REGISTER(dll, "DLL")                                 \
    REGISTER(dlm, "DLM")                                 \
    FIFO(bool, fifosEnabled, "FIFOs on")                 \
    FIFO(uint8_t, receiveCount, "receive FIFO count")    \
    FIFO(uint8_t, transmitCount, "transmit FIFO count")

// Everything a test compares to say "the UART is as it was": the registers as peek() reads them and the
// FIFO state.
struct UartState {
#define PCMODEL_DECLARE_REGISTER(name, label) uint8_t name;
#define PCMODEL_DECLARE_FIFO(type, name, label) type name;
    PCMODEL_UART_STATE_FIELDS(PCMODEL_DECLARE_REGISTER, PCMODEL_DECLARE_FIFO)
#undef PCMODEL_DECLARE_REGISTER
#undef PCMODEL_DECLARE_FIFO
};

// Calls visit(label, valueInA, valueInB, isRegister) for every field, in the table's order.
template <typename Visit>
void forEachField(const UartState& a, const UartState& b, Visit visit)
{
#define PCMODEL_VISIT_REGISTER(name, label) visit(label, unsigned(a.name), unsigned(b.name), true);
#define PCMODEL_VISIT_FIFO(type, name, label) visit(label, unsigned(a.name), unsigned(b.name), false);
    PCMODEL_UART_STATE_FIELDS(PCMODEL_VISIT_REGISTER, PCMODEL_VISIT_FIFO)
#undef PCMODEL_VISIT_REGISTER
#undef PCMODEL_VISIT_FIFO
}

bool operator==(const UartState& a, const UartState& b);
inline bool operator!=(const UartState& a, const UartState& b) { return !(a == b); }

// Timing: a character takes one character time of the current divisor and frame, counted from the moment
// it enters the transmit shift register (the holding register hands a byte over at once when the shift
// register is idle). Received characters arrive when their peer's frame ends (see Line::send).
//
// Interrupts: the identification is recomputed after every change, in the fixed priority line status,
// received data (or FIFO timeout), transmitter empty, modem status. The UART's interrupt output reaches the
// IRQ line only while MCR's OUT2 is set and loopback is off (loopback forces the OUT2 pin inactive, so on
// a PC no interrupt gets through in loopback).
//
// Loopback: the transmitter's output is held at mark and fed to the receiver; DTR->DSR, RTS->CTS,
// OUT1->RI, OUT2->DCD; the line's modem inputs are ignored and the peer sees DTR and RTS off.
class Uart final : public Line {
public:
    // `now` is the machine's clock; `irqLine` is called with the new level whenever the gated interrupt
    // output changes; the record of transmitted characters keeps the last `transmittedLimit`.
    Uart(UartVariant variant, const Microseconds& now, std::function<void(bool)> irqLine,
         size_t transmittedLimit = 1u << 16);

    UartVariant variant() const { return variant_; }

    // Register side, as the CPU sees it (with every side effect of the access).
    uint8_t read(uint8_t offset);
    void write(uint8_t offset, uint8_t value);

    // Register contents without side effects (FCR: the bits in force).
    uint8_t peek(RegisterName reg) const;
    uint16_t divisor() const { return static_cast<uint16_t>(dlm_ << 8 | dll_); }
    bool irqLineHigh() const { return irqLine_; }
    UartState state() const;
    bool fifosEnabled() const { return fifosEnabled_; }
    uint8_t receiveCount() const { return static_cast<uint8_t>(receiveFifo_.size()); }
    uint8_t transmitCount() const { return static_cast<uint8_t>(transmitFifo_.size()); }
    // The format in force (from the divisor and LCR) and one character time in it.
    LineFormat lineFormat() const;
    Microseconds characterTimeNow() const;

    // Line side.
    void connect(LinePeer* peer);
    LinePeer* peer() const { return peer_; }
    const std::vector<TransmittedCharacter>& transmitted() const { return transmitted_.entries(); }
    void clearTransmitted() { transmitted_.clear(); }

    // Scheduling: the earliest time something happens inside the UART, and doing what is due by `now`.
    Microseconds nextEventTime() const;
    void processEvents();

    // Line (the peer's handle).
    Microseconds now() const override { return now_; }
    LineFormat uartFormat() const override { return lineFormat(); }
    void send(uint8_t value, const LineFormat& format, uint8_t faults) override;
    Microseconds sendIdleAt() const override;
    unsigned receiveRoom() const override;
    void setBreak(bool on) override;
    void setClearToSend(bool on) override { setModemInput(ctsIn_, on); }
    void setDataSetReady(bool on) override { setModemInput(dsrIn_, on); }
    void setRingIndicator(bool on) override { setModemInput(riIn_, on); }
    void setCarrierDetect(bool on) override { setModemInput(dcdIn_, on); }

private:
    struct Received {
        uint8_t value;
        uint8_t errors;  // LSR parity, framing and break bits belonging to this byte
    };
    struct Incoming {
        uint8_t value;
        LineFormat format;
        uint8_t faults;
        Microseconds arrivesAt;
    };

    bool dlab() const;
    bool loopback() const;
    size_t fifoDepth() const { return fifosEnabled_ ? 16 : 1; }
    uint8_t receiveTriggerLevel() const;
    uint8_t identify() const;
    uint8_t lineStatus() const;
    uint8_t modemStatus() const;
    void modemInputs(bool& cts, bool& dsr, bool& ri, bool& dcd) const;
    void setModemInput(bool& input, bool on);
    void noteModemInputChange(bool cts, bool dsr, bool ri, bool dcd);
    void writeFifoControl(uint8_t value);
    void writeModemControl(uint8_t value);
    void clearReceiveFifo();
    void clearTransmitFifo();
    void startTransmitter();
    void finishTransmission();
    void receive(uint8_t value, uint8_t errors);
    void tellPeerOutputs();
    void update();

    const UartVariant variant_;
    const Microseconds& now_;
    std::function<void(bool)> irqLineChanged_;
    LinePeer* peer_ = nullptr;

    uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0;
    uint8_t dll_ = 0x0C, dlm_ = 0x00;  // 9600 baud, as a BIOS would leave it
    uint8_t fcr_ = 0;                  // bits in force: enable, DMA mode, trigger level
    bool fifosEnabled_ = false;
    uint8_t lsrErrors_ = 0;            // overrun, and the errors of the byte at the head
    uint8_t msrDeltas_ = 0;
    bool ctsIn_ = false, dsrIn_ = false, riIn_ = false, dcdIn_ = false;  // driven by the peer
    uint8_t staleRbr_ = 0;             // what RBR reads when nothing was received

    std::deque<Received> receiveFifo_;  // one place unless the FIFOs are on
    std::deque<uint8_t> transmitFifo_;  // the holding register, or the 16-byte FIFO
    bool shifting_ = false;
    uint8_t shiftValue_ = 0;
    LineFormat shiftFormat_ = {};
    Microseconds shiftDoneAt_ = kNever;
    bool transmitterEmptyPending_ = false;
    Microseconds lastReceiveActivity_ = 0;
    bool timeoutPending_ = false;

    std::deque<Incoming> incoming_;
    Microseconds lineBusyUntil_ = 0;
    bool breakIn_ = false;
    bool breakReported_ = false;
    Microseconds breakSince_ = 0;

    bool irqLine_ = false;
    bool lineBreakOut_ = false;
    bool dtrOut_ = false, rtsOut_ = false;
    RecentLog<TransmittedCharacter> transmitted_;
};

}  // namespace pcmodel

#endif
