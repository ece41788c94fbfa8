// The transfer protocols' view of a serial port: timed byte input, output, discarding line noise, and a
// cancel asked for at the keyboard (Ctrl-Break or Ctrl-C, taken from the break watcher before the driver
// sees it, so that the peer can be told). Any SerialPort serves, derived ones included.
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
    // watcher: null when the program handles breaks itself (they then end it through the driver).
    Link(SerialPort& port, BreakWatcher* watcher);

    // The next byte (0 to 255), timedOut, or cancelledHere.
    int16_t get(uint16_t timeoutMs);
    // Gives a byte back: the next get() returns it.
    void unget(uint8_t byte);
    void put(uint8_t byte);
    void put(const uint8_t* data, uint16_t length);
    void putText(const char* text);
    // Discards what comes in until the line has been quiet for quietMs (at most about 10 s in all).
    void purge(uint16_t quietMs);
    // Waits until every byte given to put() has left the UART (bounded by the time the transmit ring
    // needs at 300 baud, so a stalled transmitter cannot hang the program).
    void drain();
    // The cancel sequence both XMODEM and ZMODEM receivers honour: CAN eight times, then as many
    // backspaces to erase them on a terminal that shows them. The output is drained.
    void sendCancel();
    // Ends a transfer that failed: the peer is sent the cancel sequence (unless it was the one that
    // cancelled), and the outcome is returned.
    Outcome abort(Failure failure, uint16_t dosError = 0);

    // The frame trace the protocols write to, or null (as initially) for none.
    void setTrace(Trace* trace) { trace_ = trace; }
    Trace* trace() const { return trace_; }

    // True once the user asked to cancel; it stays true.
    bool cancelRequested();
    // Bytes received that were ignored as noise, for the statistics.
    uint32_t noiseBytes() const { return noise; }
    void countNoise() { ++noise; }

private:
    SerialPort& port;
    BreakWatcher* watcher;
    bool cancelled;
    uint32_t noise;
    Trace* trace_;
};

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
