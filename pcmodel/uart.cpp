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

bool Uart::dlab() const { return (lcr_ & LineControl::divisorLatchAccess) != 0; }
bool Uart::loopback() const { return (mcr_ & ModemControl::loopback) != 0; }

uint8_t Uart::receiveTriggerLevel() const
{
    static const uint8_t levels[4] = {1, 4, 8, 14};
    return levels[(fcr_ & FifoControl::triggerMask) >> 6];
}

LineFormat Uart::lineFormat() const
{
    uint32_t divisor = this->divisor() == 0 ? 65536 : this->divisor();
    LineFormat format;
    format.baud = (divisorBase + divisor / 2) / divisor;
    if (format.baud == 0)
        format.baud = 1;
    format.dataBits = static_cast<uint8_t>(5 + (lcr_ & LineControl::wordLengthMask));
    format.stopBits = (lcr_ & LineControl::stopBitsTwo) ? 2 : 1;
    format.halfStopBit = format.stopBits == 2 && format.dataBits == 5;
    if (!(lcr_ & LineControl::parityEnable))
        format.parity = 'N';
    else if (lcr_ & LineControl::stickParity)
        format.parity = (lcr_ & LineControl::evenParity) ? 'S' : 'M';
    else
        format.parity = (lcr_ & LineControl::evenParity) ? 'E' : 'O';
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
    if ((ier_ & InterruptEnable::lineStatus) && (lsrErrors_ & LineStatus::errors))
        return InterruptIdent::lineStatus;
    if (ier_ & InterruptEnable::receivedData) {
        size_t needed = fifosEnabled_ ? receiveTriggerLevel() : 1;
        if (receiveFifo_.size() >= needed)
            return InterruptIdent::receivedData;
        if (timeoutPending_)
            return InterruptIdent::characterTimeout;
    }
    if ((ier_ & InterruptEnable::transmitterEmpty) && transmitterEmptyPending_)
        return InterruptIdent::transmitterEmpty;
    if ((ier_ & InterruptEnable::modemStatus) && msrDeltas_)
        return InterruptIdent::modemStatus;
    return InterruptIdent::nonePending;
}

void Uart::update()
{
    bool output = (identify() & InterruptIdent::nonePending) == 0;
    bool gated = output && (mcr_ & ModemControl::out2) && !loopback();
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
        value |= LineStatus::dataReady;
    if (transmitFifo_.empty()) {
        value |= LineStatus::holdingEmpty;
        if (!shifting_)
            value |= LineStatus::transmitterEmpty;
    }
    if (fifosEnabled_) {
        bool errorInFifo =
            (lsrErrors_ & (LineStatus::parityError | LineStatus::framingError | LineStatus::breakInterrupt)) != 0;
        for (const Received& byte : receiveFifo_)
            errorInFifo = errorInFifo || byte.errors != 0;
        if (errorInFifo)
            value |= LineStatus::fifoError;
    }
    return value;
}

void Uart::modemInputs(bool& cts, bool& dsr, bool& ri, bool& dcd) const
{
    if (loopback()) {
        cts = (mcr_ & ModemControl::rts) != 0;
        dsr = (mcr_ & ModemControl::dtr) != 0;
        ri = (mcr_ & ModemControl::out1) != 0;
        dcd = (mcr_ & ModemControl::out2) != 0;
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
    return static_cast<uint8_t>(msrDeltas_ | (cts ? ModemStatus::cts : 0) | (dsr ? ModemStatus::dsr : 0) |
                                (ri ? ModemStatus::ri : 0) | (dcd ? ModemStatus::dcd : 0));
}

void Uart::noteModemInputChange(bool cts, bool dsr, bool ri, bool dcd)
{
    bool nowCts, nowDsr, nowRi, nowDcd;
    modemInputs(nowCts, nowDsr, nowRi, nowDcd);
    if (cts != nowCts)
        msrDeltas_ |= ModemStatus::deltaCts;
    if (dsr != nowDsr)
        msrDeltas_ |= ModemStatus::deltaDsr;
    if (ri && !nowRi)
        msrDeltas_ |= ModemStatus::trailingRi;
    if (dcd != nowDcd)
        msrDeltas_ |= ModemStatus::deltaDcd;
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
    case UartRegister::receiveBuffer:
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
    case UartRegister::interruptEnable:
        return dlab() ? dlm_ : ier_;
    case UartRegister::interruptIdent: {
        uint8_t id = identify();
        // Reading IIR clears a transmitter-empty interrupt only when it is the one reported.
        if (id == InterruptIdent::transmitterEmpty) {
            transmitterEmptyPending_ = false;
            update();
        }
        return static_cast<uint8_t>(id | (fifosEnabled_ ? InterruptIdent::fifosOn : 0));
    }
    case UartRegister::lineControl:
        return lcr_;
    case UartRegister::modemControl:
        return mcr_;
    case UartRegister::lineStatus: {
        uint8_t value = lineStatus();
        // Reading LSR clears overrun, parity, framing and break, and with them the line-status interrupt.
        lsrErrors_ = 0;
        update();
        return value;
    }
    case UartRegister::modemStatus: {
        uint8_t value = modemStatus();
        // Reading MSR clears the delta bits, and with them the modem-status interrupt.
        msrDeltas_ = 0;
        update();
        return value;
    }
    case UartRegister::scratch:
        return variant_ == UartVariant::i8250 ? 0xFF : scr_;
    }
    fail(format("UART register offset %u does not exist", offset));
}

void Uart::write(uint8_t offset, uint8_t value)
{
    switch (offset) {
    case UartRegister::transmitHolding:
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
    case UartRegister::interruptEnable:
        if (dlab()) {
            dlm_ = value;
            return;
        }
        // Enabling the transmitter-empty interrupt while THR is empty raises it at once.
        if (!(ier_ & InterruptEnable::transmitterEmpty) && (value & InterruptEnable::transmitterEmpty) &&
            transmitFifo_.empty())
            transmitterEmptyPending_ = true;
        ier_ = value & InterruptEnable::writable;
        update();
        return;
    case UartRegister::fifoControl:
        if (variant_ == UartVariant::i16550A)
            writeFifoControl(value);
        return;
    case UartRegister::lineControl: {
        bool breakWas = (lcr_ & LineControl::breakControl) != 0;
        lcr_ = value;
        bool breakNow = (lcr_ & LineControl::breakControl) != 0;
        if (breakNow != breakWas && !loopback()) {
            lineBreakOut_ = breakNow;
            if (peer_)
                peer_->breakChanged(breakNow, now_);
        }
        return;
    }
    case UartRegister::modemControl:
        writeModemControl(value);
        return;
    case UartRegister::lineStatus:
    case UartRegister::modemStatus:
        fail(format("write of 0x%02X to the read-only %s", value, offset == UartRegister::lineStatus ? "LSR" : "MSR"));
    case UartRegister::scratch:
        if (variant_ != UartVariant::i8250)
            scr_ = value;
        return;
    }
    fail(format("UART register offset %u does not exist", offset));
}

void Uart::writeFifoControl(uint8_t value)
{
    bool enable = (value & FifoControl::enable) != 0;
    if (enable != fifosEnabled_) {
        // Switching the FIFOs on or off empties both; 0x00 leaves a 16450.
        clearReceiveFifo();
        clearTransmitFifo();
        fifosEnabled_ = enable;
    }
    if (enable) {
        if (value & FifoControl::clearReceive)
            clearReceiveFifo();
        if (value & FifoControl::clearTransmit)
            clearTransmitFifo();
        fcr_ = value & (FifoControl::enable | FifoControl::dmaMode | FifoControl::triggerMask);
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
    mcr_ = value & ModemControl::writable;
    if (loopWas != loopback() && (lcr_ & LineControl::breakControl)) {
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
    bool dtr = !loopback() && (mcr_ & ModemControl::dtr);
    bool rts = !loopback() && (mcr_ & ModemControl::rts);
    if (dtr == dtrOut_ && rts == rtsOut_)
        return;
    dtrOut_ = dtr;
    rtsOut_ = rts;
    if (peer_)
        peer_->outputsChanged(dtr, rts, now_);
}

uint8_t Uart::peek(RegisterName reg) const
{
    switch (reg) {
    case RegisterName::rbr: return receiveFifo_.empty() ? staleRbr_ : receiveFifo_.front().value;
    case RegisterName::ier: return ier_;
    case RegisterName::iir: return static_cast<uint8_t>(identify() | (fifosEnabled_ ? InterruptIdent::fifosOn : 0));
    case RegisterName::fcr: return fcr_;
    case RegisterName::lcr: return lcr_;
    case RegisterName::mcr: return mcr_;
    case RegisterName::lsr: return lineStatus();
    case RegisterName::msr: return modemStatus();
    case RegisterName::scr: return variant_ == UartVariant::i8250 ? 0xFF : scr_;
    case RegisterName::dll: return dll_;
    case RegisterName::dlm: return dlm_;
    }
    return 0xFF;
}

UartState Uart::state() const
{
    UartState s;
#define PCMODEL_CAPTURE_REGISTER(name, label) s.name = peek(RegisterName::name);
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
        receive(decoded.value, static_cast<uint8_t>((decoded.framingError ? LineStatus::framingError : 0) |
                                                    (decoded.parityError ? LineStatus::parityError : 0)));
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
        lsrErrors_ |= LineStatus::overrun;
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
                receive(decoded.value, static_cast<uint8_t>((decoded.framingError ? LineStatus::framingError : 0) |
                                                            (decoded.parityError ? LineStatus::parityError : 0)));
            }
        } else if (breakIn_ && !breakReported_ && breakSince_ + characterTimeNow() <= now_) {
            // A break held for a character time loads one zero byte with the break and framing flags.
            breakReported_ = true;
            if (!loopback())
                receive(0, LineStatus::breakInterrupt | LineStatus::framingError);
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

unsigned Uart::receiveRoom() const
{
    size_t held = receiveFifo_.size() + incoming_.size();
    return held < fifoDepth() ? static_cast<unsigned>(fifoDepth() - held) : 0;
}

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
        receive(0, LineStatus::framingError);
}

}  // namespace pcmodel
