// The UART model: register side, interrupt identification, transmitter, receiver, FIFOs, modem lines.
#include "uart.h"

#include <algorithm>

#include "character_time.h"
#include "fault.h"
#include "uart_registers.h"

namespace pcmodel {

using namespace uart;

const char* variantName(UartVariant variant)
{
    switch (variant) {
    case UartVariant::i8250: return "8250";
    case UartVariant::i16450: return "16450";
    case UartVariant::i16550A: return "16550A";
    case UartVariant::none: return "no UART";
    }
    return "?";
}

bool operator==(const UartState& a, const UartState& b)
{
    bool equal = true;
    forEachField(a, b, [&](const char*, unsigned inA, unsigned inB, bool) { equal = equal && inA == inB; });
    return equal;
}

Uart::Uart(UartVariant variant, const Microseconds& now, std::function<void(bool)> irqLine,
           size_t transmittedLimit)
    : variant_(variant),
      now_(now),
      irqLineChanged_(std::move(irqLine)),
      transmitted_("UART's record of sent characters", transmittedLimit)
{
    if (variant == UartVariant::none)
        fail("a UART was made of the variant that stands for no UART");
}

bool Uart::dlab() const { return (lcr_ & Lcr::divisorLatchAccess) != 0; }
bool Uart::loopback() const { return (mcr_ & Mcr::loopback) != 0; }

uint8_t Uart::receiveTriggerLevel() const
{
    static const uint8_t levels[4] = {1, 4, 8, 14};
    return levels[(fcr_ & Fcr::triggerMask) >> 6];
}

LineFormat Uart::lineFormat() const
{
    uint32_t divisor = this->divisor() == 0 ? 65536 : this->divisor();
    LineFormat format;
    format.baud = (divisorBase + divisor / 2) / divisor;
    if (format.baud == 0)
        format.baud = 1;
    format.dataBits = static_cast<uint8_t>(5 + (lcr_ & Lcr::wordLengthMask));
    format.stopBits = (lcr_ & Lcr::twoStopBits) ? 2 : 1;
    format.halfStopBit = format.stopBits == 2 && format.dataBits == 5;
    if (!(lcr_ & Lcr::parityEnable))
        format.parity = 'N';
    else if (lcr_ & Lcr::stickParity)
        format.parity = (lcr_ & Lcr::evenParity) ? 'S' : 'M';
    else
        format.parity = (lcr_ & Lcr::evenParity) ? 'E' : 'O';
    return format;
}

Microseconds Uart::characterTimeNow() const
{
    // Exact from the divisor (each bit lasts divisor / 115200 s), not from the rounded baud rate.
    uint64_t divisor = this->divisor() == 0 ? 65536 : this->divisor();
    return characterTimeMicroseconds(lineFormat().frameHalfBits(), divisor, divisorBase);
}

// ---- interrupt identification ----------------------------------------------------------------------

uint8_t Uart::identify() const
{
    if ((ier_ & Ier::lineStatus) && (lsrErrors_ & Lsr::errors))
        return Iir::lineStatus;
    if (ier_ & Ier::receivedData) {
        size_t needed = fifosEnabled_ ? receiveTriggerLevel() : 1;
        if (receiveFifo_.size() >= needed)
            return Iir::receivedData;
        if (timeoutPending_)
            return Iir::characterTimeout;
    }
    if ((ier_ & Ier::transmitterEmpty) && transmitterEmptyPending_)
        return Iir::transmitterEmpty;
    if ((ier_ & Ier::modemStatus) && msrDeltas_)
        return Iir::modemStatus;
    return Iir::nonePending;
}

void Uart::update()
{
    bool output = (identify() & Iir::nonePending) == 0;
    bool gated = output && (mcr_ & Mcr::out2) && !loopback();
    if (gated != irqLine_) {
        irqLine_ = gated;
        if (irqLineChanged_)
            irqLineChanged_(gated);
    }
}

// ---- status registers ------------------------------------------------------------------------------

uint8_t Uart::lineStatus() const
{
    uint8_t value = lsrErrors_;
    if (!receiveFifo_.empty())
        value |= Lsr::dataReady;
    if (transmitFifo_.empty()) {
        value |= Lsr::transmitterHoldingEmpty;
        if (!shifting_)
            value |= Lsr::transmitterEmpty;
    }
    if (fifosEnabled_) {
        bool errorInFifo = (lsrErrors_ & (Lsr::parityError | Lsr::framingError | Lsr::breakInterrupt)) != 0;
        for (const Received& byte : receiveFifo_)
            errorInFifo = errorInFifo || byte.errors != 0;
        if (errorInFifo)
            value |= Lsr::fifoError;
    }
    return value;
}

void Uart::modemInputs(bool& cts, bool& dsr, bool& ri, bool& dcd) const
{
    if (loopback()) {
        cts = (mcr_ & Mcr::rts) != 0;
        dsr = (mcr_ & Mcr::dtr) != 0;
        ri = (mcr_ & Mcr::out1) != 0;
        dcd = (mcr_ & Mcr::out2) != 0;
    } else {
        cts = ctsIn_;
        dsr = dsrIn_;
        ri = riIn_;
        dcd = dcdIn_;
    }
}

uint8_t Uart::modemStatus() const
{
    bool cts, dsr, ri, dcd;
    modemInputs(cts, dsr, ri, dcd);
    return static_cast<uint8_t>(msrDeltas_ | (cts ? Msr::cts : 0) | (dsr ? Msr::dsr : 0) | (ri ? Msr::ri : 0) |
                                (dcd ? Msr::dcd : 0));
}

void Uart::noteModemInputChange(bool cts, bool dsr, bool ri, bool dcd)
{
    bool nowCts, nowDsr, nowRi, nowDcd;
    modemInputs(nowCts, nowDsr, nowRi, nowDcd);
    if (cts != nowCts)
        msrDeltas_ |= Msr::deltaCts;
    if (dsr != nowDsr)
        msrDeltas_ |= Msr::deltaDsr;
    if (ri && !nowRi)
        msrDeltas_ |= Msr::trailingEdgeRi;
    if (dcd != nowDcd)
        msrDeltas_ |= Msr::deltaDcd;
}

void Uart::setModemInput(bool& input, bool on)
{
    bool cts, dsr, ri, dcd;
    modemInputs(cts, dsr, ri, dcd);
    input = on;
    noteModemInputChange(cts, dsr, ri, dcd);
    update();
}

// ---- register side ---------------------------------------------------------------------------------

uint8_t Uart::read(uint8_t offset)
{
    switch (offset) {
    case rbrOffset:
        if (dlab())
            return dll_;
        if (!receiveFifo_.empty()) {
            // Reading RBR clears received data (in FIFO mode: below the trigger level, and the timeout).
            staleRbr_ = receiveFifo_.front().value;
            receiveFifo_.pop_front();
            if (!receiveFifo_.empty()) {
                lsrErrors_ |= receiveFifo_.front().errors;
                receiveFifo_.front().errors = 0;
            }
        }
        lastReceiveActivity_ = now_;
        timeoutPending_ = false;
        update();
        return staleRbr_;
    case ierOffset:
        return dlab() ? dlm_ : ier_;
    case iirOffset: {
        uint8_t id = identify();
        // Reading IIR clears a transmitter-empty interrupt only when it is the one reported.
        if (id == Iir::transmitterEmpty) {
            transmitterEmptyPending_ = false;
            update();
        }
        return static_cast<uint8_t>(id | (fifosEnabled_ ? Iir::fifosEnabled : 0));
    }
    case lcrOffset:
        return lcr_;
    case mcrOffset:
        return mcr_;
    case lsrOffset: {
        uint8_t value = lineStatus();
        // Reading LSR clears overrun, parity, framing and break, and with them the line-status interrupt.
        lsrErrors_ = 0;
        update();
        return value;
    }
    case msrOffset: {
        uint8_t value = modemStatus();
        // Reading MSR clears the delta bits, and with them the modem-status interrupt.
        msrDeltas_ = 0;
        update();
        return value;
    }
    case scrOffset:
        return variant_ == UartVariant::i8250 ? 0xFF : scr_;
    }
    fail(format("UART register offset %u does not exist", offset));
}

void Uart::write(uint8_t offset, uint8_t value)
{
    switch (offset) {
    case thrOffset:
        if (dlab()) {
            dll_ = value;
            return;
        }
        if (transmitFifo_.size() >= fifoDepth())
            fail(format("THR written (0x%02X) while the transmitter holds %zu unsent byte(s): the byte "
                        "would be lost",
                        value, transmitFifo_.size()));
        // Writing THR clears a transmitter-empty interrupt.
        transmitterEmptyPending_ = false;
        transmitFifo_.push_back(value);
        update();
        startTransmitter();
        return;
    case ierOffset:
        if (dlab()) {
            dlm_ = value;
            return;
        }
        // Enabling the transmitter-empty interrupt while THR is empty raises it at once.
        if (!(ier_ & Ier::transmitterEmpty) && (value & Ier::transmitterEmpty) && transmitFifo_.empty())
            transmitterEmptyPending_ = true;
        ier_ = value & Ier::writable;
        update();
        return;
    case fcrOffset:
        if (variant_ == UartVariant::i16550A)
            writeFifoControl(value);
        return;
    case lcrOffset: {
        bool breakWas = (lcr_ & Lcr::setBreak) != 0;
        lcr_ = value;
        bool breakNow = (lcr_ & Lcr::setBreak) != 0;
        if (breakNow != breakWas && !loopback()) {
            lineBreakOut_ = breakNow;
            if (peer_)
                peer_->breakChanged(breakNow, now_);
        }
        return;
    }
    case mcrOffset:
        writeModemControl(value);
        return;
    case lsrOffset:
    case msrOffset:
        fail(format("write of 0x%02X to the read-only %s", value, offset == lsrOffset ? "LSR" : "MSR"));
    case scrOffset:
        if (variant_ != UartVariant::i8250)
            scr_ = value;
        return;
    }
    fail(format("UART register offset %u does not exist", offset));
}

void Uart::writeFifoControl(uint8_t value)
{
    bool enable = (value & Fcr::enable) != 0;
    if (enable != fifosEnabled_) {
        // Switching the FIFOs on or off empties both; 0x00 leaves a 16450.
        clearReceiveFifo();
        clearTransmitFifo();
        fifosEnabled_ = enable;
    }
    if (enable) {
        if (value & Fcr::clearReceive)
            clearReceiveFifo();
        if (value & Fcr::clearTransmit)
            clearTransmitFifo();
        fcr_ = value & (Fcr::enable | Fcr::dmaMode | Fcr::triggerMask);
    } else {
        fcr_ = 0;  // the other bits cannot be written while the FIFOs are off
    }
    update();
}

void Uart::writeModemControl(uint8_t value)
{
    bool cts, dsr, ri, dcd;
    modemInputs(cts, dsr, ri, dcd);
    bool loopWas = loopback();
    mcr_ = value & Mcr::writable;
    if (loopWas != loopback() && (lcr_ & Lcr::setBreak)) {
        lineBreakOut_ = !loopback();
        if (peer_)
            peer_->breakChanged(lineBreakOut_, now_);
    }
    noteModemInputChange(cts, dsr, ri, dcd);
    tellPeerOutputs();
    update();
}

void Uart::tellPeerOutputs()
{
    bool dtr = !loopback() && (mcr_ & Mcr::dtr);
    bool rts = !loopback() && (mcr_ & Mcr::rts);
    if (dtr == dtrOut_ && rts == rtsOut_)
        return;
    dtrOut_ = dtr;
    rtsOut_ = rts;
    if (peer_)
        peer_->outputsChanged(dtr, rts, now_);
}

uint8_t Uart::peek(UartRegister reg) const
{
    switch (reg) {
    case UartRegister::rbr: return receiveFifo_.empty() ? staleRbr_ : receiveFifo_.front().value;
    case UartRegister::ier: return ier_;
    case UartRegister::iir: return static_cast<uint8_t>(identify() | (fifosEnabled_ ? Iir::fifosEnabled : 0));
    case UartRegister::fcr: return fcr_;
    case UartRegister::lcr: return lcr_;
    case UartRegister::mcr: return mcr_;
    case UartRegister::lsr: return lineStatus();
    case UartRegister::msr: return modemStatus();
    case UartRegister::scr: return variant_ == UartVariant::i8250 ? 0xFF : scr_;
    case UartRegister::dll: return dll_;
    case UartRegister::dlm: return dlm_;
    }
    return 0xFF;
}

UartState Uart::state() const
{
    UartState s;
#define PCMODEL_CAPTURE_REGISTER(name, label) s.name = peek(UartRegister::name);
#define PCMODEL_CAPTURE_FIFO(type, name, label) s.name = name();
    PCMODEL_UART_STATE_FIELDS(PCMODEL_CAPTURE_REGISTER, PCMODEL_CAPTURE_FIFO)
#undef PCMODEL_CAPTURE_REGISTER
#undef PCMODEL_CAPTURE_FIFO
    return s;
}

// ---- FIFOs, transmitter, receiver ------------------------------------------------------------------

void Uart::clearReceiveFifo()
{
    receiveFifo_.clear();
    timeoutPending_ = false;
}

void Uart::clearTransmitFifo()
{
    // The shift register keeps the byte it is sending.
    if (!transmitFifo_.empty())
        transmitterEmptyPending_ = true;
    transmitFifo_.clear();
}

void Uart::startTransmitter()
{
    if (shifting_ || transmitFifo_.empty())
        return;
    shifting_ = true;
    shiftValue_ = transmitFifo_.front();
    transmitFifo_.pop_front();
    shiftFormat_ = lineFormat();
    shiftDoneAt_ = now_ + characterTimeNow();
    if (transmitFifo_.empty())
        transmitterEmptyPending_ = true;
    update();
}

void Uart::finishTransmission()
{
    shifting_ = false;
    shiftDoneAt_ = kNever;
    if (loopback()) {
        DecodedCharacter decoded = decodeCharacter(shiftValue_, shiftFormat_, lineFormat());
        receive(decoded.value, static_cast<uint8_t>((decoded.framingError ? Lsr::framingError : 0) |
                                                    (decoded.parityError ? Lsr::parityError : 0)));
    } else if (!lineBreakOut_) {
        transmitted_.push(TransmittedCharacter{shiftValue_, shiftFormat_, now_});
        if (peer_)
            peer_->characterSent(shiftValue_, shiftFormat_, now_);
    }
    update();
    startTransmitter();
}

void Uart::receive(uint8_t value, uint8_t errors)
{
    lastReceiveActivity_ = now_;
    if (receiveFifo_.size() >= fifoDepth()) {
        // Overrun. Without FIFOs the new byte overwrites RBR; with them it is lost in the shift register.
        lsrErrors_ |= Lsr::overrunError;
        if (!fifosEnabled_) {
            receiveFifo_.back() = Received{value, 0};
            lsrErrors_ |= errors;
        }
    } else {
        receiveFifo_.push_back(Received{value, errors});
        if (receiveFifo_.size() == 1) {
            lsrErrors_ |= errors;
            receiveFifo_.front().errors = 0;
        }
    }
    update();
}

Microseconds Uart::nextEventTime() const
{
    Microseconds next = shiftDoneAt_;
    if (!incoming_.empty())
        next = std::min(next, incoming_.front().arrivesAt);
    if (breakIn_ && !breakReported_)
        next = std::min(next, breakSince_ + characterTimeNow());
    if (fifosEnabled_ && !receiveFifo_.empty() && !timeoutPending_)
        next = std::min(next, lastReceiveActivity_ + 4 * characterTimeNow());
    return next;
}

void Uart::processEvents()
{
    for (;;) {
        Microseconds next = nextEventTime();
        if (next > now_)
            return;
        if (shiftDoneAt_ <= now_) {
            finishTransmission();
        } else if (!incoming_.empty() && incoming_.front().arrivesAt <= now_) {
            Incoming byte = incoming_.front();
            incoming_.pop_front();
            // In loopback the receiver listens to the transmitter, not the line.
            if (!loopback() && !breakIn_) {
                DecodedCharacter decoded = decodeCharacter(byte.value, byte.format, lineFormat(), byte.faults);
                receive(decoded.value, static_cast<uint8_t>((decoded.framingError ? Lsr::framingError : 0) |
                                                            (decoded.parityError ? Lsr::parityError : 0)));
            }
        } else if (breakIn_ && !breakReported_ && breakSince_ + characterTimeNow() <= now_) {
            // A break held for a character time loads one zero byte with the break and framing flags.
            breakReported_ = true;
            if (!loopback())
                receive(0, Lsr::breakInterrupt | Lsr::framingError);
        } else {
            timeoutPending_ = true;
            update();
        }
    }
}

// ---- the peer's handle -----------------------------------------------------------------------------

void Uart::connect(LinePeer* peer)
{
    peer_ = peer;
    if (peer_) {
        peer_->attach(*this);
        peer_->outputsChanged(dtrOut_, rtsOut_, now_);
    }
}

void Uart::send(uint8_t value, const LineFormat& format, uint8_t faults)
{
    format.validate();
    Microseconds start = std::max(now_, lineBusyUntil_);
    lineBusyUntil_ = start + format.characterTime();
    incoming_.push_back(Incoming{value, format, faults, lineBusyUntil_});
}

Microseconds Uart::sendIdleAt() const { return std::max(now_, lineBusyUntil_); }

void Uart::setBreak(bool on)
{
    if (on == breakIn_)
        return;
    if (on) {
        breakIn_ = true;
        breakReported_ = false;
        breakSince_ = now_;
        return;
    }
    breakIn_ = false;
    // Shorter than a character: the receiver saw a start bit and zeros, and no stop bit in time.
    if (!breakReported_ && !loopback() && now_ > breakSince_)
        receive(0, Lsr::framingError);
}

}  // namespace pcmodel
