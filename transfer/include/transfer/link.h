// The transfer protocols' view of a serial port: timed byte input, output, discarding line noise, and a
// cancel asked for at the keyboard (Ctrl-Break or Ctrl-C, taken from the break watcher before the driver
// sees it, so that the peer can be told). Any SerialPort serves, derived ones included: the link uses
// only its public calls. A program opens the port (and, for the cancel, a BreakWatcher), makes a Link
// over them, and hands the Link to a protocol (xmodem.h, zmodem.h); the port stays the program's.
#ifndef TRANSFER_LINK_H
#define TRANSFER_LINK_H

#include <stdint.h>

#include <break_watcher.h>
#include <serial_port.h>

#include "session.h"

namespace transfer {

class Trace;

// The byte get() returns when nothing came in time, and when the user asked to cancel.
const int16_t timedOut = -1;
const int16_t cancelledHere = -2;

// How a protocol's reading of a frame (a block, a header, a subpacket) ended.
enum class Read : uint8_t { ok, timeout, damaged, cancelled, cancelledHere };

// The outcome of a transfer that ends on a read that failed: the peer cancelled, the user did, the peer
// went quiet, or (damaged) the line was too noisy to go on.
Outcome outcomeOf(Read read);

class Link {
public:
    // port: open, and kept open for as long as the link is used. watcher: the one whose break is a
    // cancel; null when the program handles breaks itself (they then end it through the driver).
    // Nothing is sent or read yet.
    Link(SerialPort& port, BreakWatcher* watcher);

    // The next byte (0 to 255); timedOut when none came within timeoutMs milliseconds (0: only looks);
    // cancelledHere once the user asked to cancel. Waits in slices of 50 ms, so that a break typed
    // meanwhile is taken as a cancel within that time. What waits in the port's receive ring is taken
    // a run at a time (SerialPort::read) and handed out from the link's own buffer, where the cancel is
    // looked at once a run.
    int16_t get(uint16_t timeoutMs)
    {
        return inNext != inEnd ? in[inNext++] : refill(timeoutMs);
    }
    // Up to length bytes into data, each waited for up to timeoutMs as get() waits: the count, short
    // only when a byte did not come in time or the user asked to cancel.
    uint16_t get(uint8_t* data, uint16_t length, uint16_t timeoutMs);
    // The bytes the link holds that get() hands out without asking the port, and taking count of them.
    // A protocol scans these for a run of plain data and takes the run whole.
    const uint8_t* held(uint16_t& count) const
    {
        count = static_cast<uint16_t>(inEnd - inNext);
        return in + inNext;
    }
    void take(uint16_t count) { inNext = static_cast<uint16_t>(inNext + count); }
    // Gives a byte back: the next get() returns it.
    void unget(uint8_t byte);
    // Sends bytes (SerialPort::putChar, a run through SerialPort::write; each waits while the transmit
    // ring is full). Once the user has asked to cancel, nothing more is sent but the cancel sequence.
    void put(uint8_t byte);
    void put(const uint8_t* data, uint16_t length);
    void putText(const char* text);
    // Discards what comes in until the line has been quiet for quietMs (at most about 10 s in all).
    void purge(uint16_t quietMs);
    // Waits until every byte given to put() has left the UART, shift register included
    // (SerialPort::flush), for at most 20000 character times at the port's rate (a transmit ring of 16 KiB
    // and a margin), so that a stalled transmitter cannot hang the program.
    void drain();
    // The cancel sequence both XMODEM and ZMODEM receivers honour: CAN eight times, then as many
    // backspaces to erase them on a terminal that shows them. The output is drained.
    void sendCancel();
    // Ends a transfer that failed: the peer is sent the cancel sequence (unless it was the one that
    // cancelled), and failed(failure, dosError) is returned.
    Outcome abort(Failure failure, uint16_t dosError = 0);

    // The frame trace the protocols write to (open, and kept for as long as the link uses it), or null
    // (as initially) for none.
    void setTrace(Trace* trace) { trace_ = trace; }
    Trace* trace() const { return trace_; }

    // True once the user asked to cancel; it stays true.
    bool cancelRequested();
    // Bytes received that were ignored as noise, for the statistics; a protocol counts each one.
    uint32_t noiseBytes() const { return noise; }
    void countNoise() { ++noise; }
    // Bytes the port dropped because its receive ring was full (SerialPort::droppedBytes: since the
    // program started, wrapping at 65536); a protocol without a check of its own compares two of these.
    uint16_t droppedBytes() const { return port.droppedBytes(); }

private:
    // get() once the link's buffer is empty: what the ring holds, or else the next byte as it comes.
    int16_t refill(uint16_t timeoutMs);

    SerialPort& port;
    BreakWatcher* watcher;
    bool cancelled;
    uint32_t noise;
    Trace* trace_;
    // Received bytes taken from the port and not yet handed out: in[inNext] up to in[inEnd].
    uint16_t inNext;
    uint16_t inEnd;
    uint8_t in[512];
};

// The control characters of the protocols.
namespace Ascii {
const uint8_t soh = 0x01;
const uint8_t stx = 0x02;
const uint8_t eot = 0x04;
const uint8_t ack = 0x06;
const uint8_t backspace = 0x08;
const uint8_t lf = 0x0A;
const uint8_t cr = 0x0D;
const uint8_t dle = 0x10;
const uint8_t xon = 0x11;
const uint8_t xoff = 0x13;
const uint8_t nak = 0x15;
const uint8_t can = 0x18;
const uint8_t sub = 0x1A;
}  // namespace Ascii

}  // namespace transfer

#endif
