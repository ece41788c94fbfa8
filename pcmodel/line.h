// The line side of a modelled serial port: character formats, bit-level decoding, and the interface of
// the device on the far end of the line (a peer).
#ifndef PCMODEL_LINE_H
#define PCMODEL_LINE_H

#include <stdint.h>

namespace pcmodel {

// Virtual time in microseconds since the machine was built.
typedef uint64_t Microseconds;
const Microseconds kNever = ~static_cast<Microseconds>(0);

// How characters are framed on the wire: one start bit, dataBits (5..8) LSB first, an optional parity
// bit, stopBits (1 or 2) stop bits. parity is 'N' (none), 'O' (odd), 'E' (even), 'M' (always 1) or
// 'S' (always 0). A UART set to 5 data bits and two stop bits sends one and a half; it reports
// stopBits = 2 and halfStopBit = true.
struct LineFormat {
    uint32_t baud;
    uint8_t dataBits;
    char parity;
    uint8_t stopBits;
    bool halfStopBit;

    // Bit times in one character, in halves (so that 1.5 stop bits are exact).
    uint32_t frameHalfBits() const;
    // One character time: the frame's bit count over the rate, rounded up to whole microseconds.
    Microseconds characterTime() const;
    // Fails loudly (std::invalid_argument) unless every field is in range.
    void validate() const;
};

inline LineFormat makeFormat(uint32_t baud, uint8_t dataBits, char parity, uint8_t stopBits)
{
    LineFormat format = {baud, dataBits, parity, stopBits, false};
    return format;
}

bool operator==(const LineFormat& a, const LineFormat& b);
inline bool operator!=(const LineFormat& a, const LineFormat& b) { return !(a == b); }

// Faults a peer can put into a character it sends, at the bit level.
namespace CharacterFault {
const uint8_t none = 0x00;
const uint8_t badParity = 0x01;  // the parity bit is inverted
const uint8_t badStop = 0x02;    // the stop bits are sent as space (0)
}  // namespace CharacterFault

// What a receiver made of one character.
struct DecodedCharacter {
    uint8_t value;      // the data bits sampled, bits above the receiver's word length 0
    bool framingError;  // the first stop bit was sampled as space
    bool parityError;   // the parity bit sampled disagrees with the data sampled
};

// Decodes a character sent in the format `sent` by a receiver set to `received`, as a UART would: the
// sender's waveform (start bit, data LSB first, parity, stop bits, then idle mark) is sampled in the
// middle of each of the receiver's bit times, counted from the start bit's falling edge. Equal formats
// give back the value (masked to the word length); mismatched rates or frames garble it. A character
// that follows straight on is not looked at: the line after the sender's stop bits counts as idle.
DecodedCharacter decodeCharacter(uint8_t value, const LineFormat& sent, const LineFormat& received,
                                 uint8_t faults = CharacterFault::none);

// The peer's handle on the line it is wired to. It belongs to the machine and outlives every call the
// machine makes into the peer.
class Line {
public:
    // The machine's virtual time now.
    virtual Microseconds now() const = 0;

    // The format the UART is set to now (its divisor and line control register). A transparent peer,
    // such as a bridge to a socket, sends in this format so that nothing is garbled.
    virtual LineFormat uartFormat() const = 0;

    // Puts a character on the wire in the peer's own format. Characters queue behind one another:
    // each starts when the one before has finished (or now, if the wire is idle) and reaches the
    // UART one character time (of `format`) after it starts, decoded with the UART's format then.
    virtual void send(uint8_t value, const LineFormat& format, uint8_t faults = CharacterFault::none) = 0;
    // When the last character queued by send() will have arrived (now() if none is queued).
    virtual Microseconds sendIdleAt() const = 0;
    // How many more characters the receiver can hold without an overrun, counting those sent and not yet
    // arrived: its FIFO's free places (one place with the FIFOs off) less the characters on the wire. A
    // peer that can hold its own sender back (a bridge to a socket) sends only while this is above 0, and
    // so never overruns a program that reads slowly.
    virtual unsigned receiveRoom() const = 0;

    // Holds the line at space (a break) or releases it to mark. A break that lasts one character
    // time of the UART's format is reported as one break (a zero character with the break flag).
    virtual void setBreak(bool on) = 0;

    // The UART's modem inputs as the peer drives them (true = asserted).
    virtual void setClearToSend(bool on) = 0;
    virtual void setDataSetReady(bool on) = 0;
    virtual void setRingIndicator(bool on) = 0;
    virtual void setCarrierDetect(bool on) = 0;

protected:
    ~Line() {}
};

// The device on the far end of one UART's line. The machine calls it as things happen on the wire and
// gives it time to act; the peer acts through the Line handle it is given at attach(). All calls are
// made with the machine's virtual clock already at `at`/`now`.
class LinePeer {
public:
    virtual ~LinePeer() {}

    // Wires the peer to a line. Called once, before any other call.
    virtual void attach(Line& line) { line_ = &line; }

    // The UART finished sending a character: its value and the UART's format when it was sent. A
    // peer with a format of its own decodes it with decodeCharacter().
    virtual void characterSent(uint8_t value, const LineFormat& format, Microseconds at) = 0;

    // The UART started or stopped sending a break (LCR's break bit).
    virtual void breakChanged(bool on, Microseconds at) { (void)on; (void)at; }

    // The UART's DTR or RTS changed (as the line sees them: in loopback the UART drives neither).
    virtual void outputsChanged(bool dtr, bool rts, Microseconds at) { (void)dtr; (void)rts; (void)at; }

    // The earliest virtual time at which the peer wants advance() called; kNever for "only when
    // something happens on the line". The machine never lets time pass this point without calling
    // advance(), and asks again after every call into the peer.
    virtual Microseconds wakeTime() const { return kNever; }

    // Time has reached wakeTime() (or the machine is giving the peer a look): act now.
    virtual void advance(Microseconds now) { (void)now; }

protected:
    Line* line() const { return line_; }

private:
    Line* line_ = nullptr;
};

}  // namespace pcmodel

#endif
