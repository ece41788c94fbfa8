// SerialPort: a COM1 to COM4 port driven through its UART registers and IRQ. The first object constructed
// for a port opens it and its destruction closes it, putting back every register, the interrupt
// controller's mask and the vectors as they were found. Include this header to use the library.
//
// The library's reference is the comments of this header, uart_bits.h and break_watcher.h. Common to every
// call below:
// - Limits: four ports at once, one in each of the four slots (port 0 to 3 for COM1 to COM4); any other
//   port index never opens. A base address of 0 takes the one the BIOS lists for the slot at 0040:0000,
//   or 0x3F8, 0x2F8, 0x3E8, 0x2E8 where it lists none. IRQs are 2 to 15: 8 to 15 are the second
//   interrupt controller's (its mask is saved and put back like the first's, and the cascade, IRQ 2 on
//   the first, is unmasked while a port uses it and put back as found), and IRQ 2 is served as IRQ 9, where
//   the AT bus delivers it. Any other value (IRQ 1, the keyboard's, included) silently takes the slot's
//   default (IRQ 4, 3, 4, 3).
// - Break: while a port is open, Ctrl-Break and Ctrl-C are counted, not acted on by DOS. A counted break
//   ends the program at the next call on an open port (each call checks first, and putChar and write
//   check again while they wait): every open port is closed as the destructors would and the program ends
//   with status 0. This happens whatever ignoreBreak says: it changes only
//   what isOpen reports.
// - A closed port: an object whose port did not open (or whose owner has closed it) touches nothing; each
//   call says below what it returns then.
// - Timeouts are milliseconds, per byte; 0 means "look once": what is in the receive ring now, no wait.
#ifndef SERIAL_SERIAL_PORT_H
#define SERIAL_SERIAL_PORT_H

#include <stdint.h>

#include <uart_bits.h>
#include <zelk_version.h>

// The constructor's line-control codes, as the UART's LCR takes them.
namespace LineSettings {
constexpr int16_t dataBits5 = 0;
constexpr int16_t dataBits6 = 1;
constexpr int16_t dataBits7 = 2;
constexpr int16_t dataBits8 = 3;
constexpr int16_t parityNone = 0x00;
constexpr int16_t parityOdd = 0x08;
constexpr int16_t parityEven = 0x18;
constexpr int16_t stopBits1 = 0x00;
constexpr int16_t stopBits2 = 0x04;  // 1.5 with 5 data bits
}  // namespace LineSettings

// The constructor's divisor for a baud rate: the UART's clock divided by 16 is 115200 baud at divisor 1.
// baud must not be 0; for a rate that does not divide 115200 the divisor is rounded down (a faster rate).
constexpr uint16_t divisorFor(uint32_t baud) { return static_cast<uint16_t>(115200 / baud); }

// Library-wide settings. txInterrupts chooses the transmit mode at open (0, as initially: putChar waits on
// the UART itself; nonzero: through a transmit ring of the receive ring's size, emptied by the
// transmitter-empty interrupt) and must not change while a port is open. ignoreBreak is set from the
// constructor's argument at every open; nonzero makes isOpen keep answering 1 after a counted break, and
// changes nothing else (the break still ends the program at the next port operation).
extern int16_t txInterrupts;
extern int16_t ignoreBreak;
// fifoTrigger: 0 (as initially) leaves the FIFOs off, as the open always has; 1, 4, 8 or 14 makes the open
// identify the UART and, on a 16550A, turn its FIFOs on with that receive trigger level (any other nonzero
// value: 8). flowControl: FlowControl bits. Both are read at open and must not change while a port is open.
extern uint16_t fifoTrigger;
extern uint16_t flowControl;
// blockTransfers: 0 (as initially) has read and write go byte by byte, a call of getChar or putChar for
// each; nonzero, read at open, has them move what waits in the receive ring, and runs of bytes into the
// transmit ring, at once. What they do is the same either way, only faster with it (a transfer program
// wants it; a terminal that writes a line at a time does not). A program that never names it does not
// carry the code. Ports opened by the constructor that takes PortSettings always move runs.
extern int16_t blockTransfers;
// residentDriver: 0 (as initially) watches for breaks as the limits above say. Nonzero, read at each open,
// opens the port without a break watcher, for a driver that stays resident after its program has ended:
// Ctrl-Break and Ctrl-C stay with the system, no operation ever ends the program on a break, and isOpen
// never reports one. transmitRingSize: 0 (as initially) gives a port opened with txInterrupts a transmit
// ring of its receive ring's size; any other value is the transmit ring's size in bytes. Both are read at
// open only.
extern int16_t residentDriver;
extern uint16_t transmitRingSize;

namespace FlowControl {
constexpr uint16_t none = 0;
constexpr uint16_t rtsCts = 0x01;   // RTS dropped while the receive ring is nearly full; send only while CTS
// XON/XOFF, each way on its own. sendsXonXoff: XOFF sent as the receive ring nearly fills, XON once it has
// drained; received XON and XOFF stay data. obeysXonXoff: a received XOFF holds sending until an XON
// comes; the two bytes received are not data.
constexpr uint16_t sendsXonXoff = 0x02;
constexpr uint16_t obeysXonXoff = 0x04;
constexpr uint16_t xonXoff = sendsXonXoff | obeysXonXoff;  // both ways
}  // namespace FlowControl

namespace UartType {
constexpr uint16_t none = 0;        // nothing answers (or the open did not look)
constexpr uint16_t i8250 = 1;       // no scratch register
constexpr uint16_t i16450 = 2;
constexpr uint16_t i16550 = 3;      // FIFOs present but unreliable: never used
constexpr uint16_t i16550A = 4;
}  // namespace UartType

// Which UART is at the base address (an I/O port, e.g. 0x3F8): a UartType, UartType::none when nothing
// answers there. By the scratch register and the FIFO tests; it changes nothing it does not put back,
// except that FIFOs found on are left on at trigger level 14 (FCR cannot be read back) and emptied; call it
// on a port that is not open. Interrupts stay on; it does not look at breaks.
uint16_t identifyUart(uint16_t base);

// What one port may have of its own: given to the constructor that takes it, it stands for the three
// library-wide settings above for that port alone (the other constructor takes their values at its
// open), so that COM1 may run at 1200 without FIFOs while COM3 runs at 115200 with FIFOs and RTS/CTS.
struct PortSettings {
    int16_t txInterrupts;  // as txInterrupts: 0 polled sending, nonzero through the transmit ring
    uint16_t fifoTrigger;  // as fifoTrigger: 0 FIFOs off, or the receive trigger level
    uint16_t flowControl;  // as flowControl: FlowControl bits
};

struct PortControlBlock;
struct SecondControllerFeature;

// The driver's part for ports on the second interrupt controller (IRQ 8 to 15, and 2, served as 9). The
// constructors ask for it wherever their irq argument may be one of those lines, which is wherever the
// compiler cannot see it to be a constant outside them: a program that only ever passes such constants
// (0 for the default, or 3 to 7) does not carry that part, and one that may pass any other value does.
// Programs do not call this themselves.
const SecondControllerFeature* secondControllerLines();

// The line errors counted on an open port (SerialPort::lineErrors), one count per LSR error bit.
struct LineErrors {
    uint16_t overruns;       // a byte arrived before the one before it was taken from the UART
    uint16_t parityErrors;
    uint16_t framingErrors;  // not counting breaks
    uint16_t breaks;
};

// SerialPort comes in two forms. The ordinary one has a table of virtual operations: a class derived from
// it may override the destructor and the byte operations (those marked ZELK_BYTE_OPERATION), and one that
// overrides getChar or putChar sees every byte read, readLine, write and writeString move. The sealed one
// (DOS only; ZELK_SEALED_PORT defined) is final, with nothing virtual and no table, so a program carries
// only the byte operations it calls; deriving from it does not compile. A program chooses it with
// zelk_add_program's SEALED, which links the library's sealed build (zelk_sealed) and with it the
// definition for the program's own files: every object of a program must see the same form. A mix does
// not build: CMake refuses a program whose libraries differ in it, and the sealed SerialPort's names are
// its own ([abi:sealed]), so that objects of the two forms do not link.
#if defined(ZELK_SEALED_PORT)
#define ZELK_BYTE_OPERATION
class __attribute__((abi_tag("sealed"))) SerialPort final {
#else
#define ZELK_BYTE_OPERATION virtual
class SerialPort {
#endif
public:
    // port: 0 COM1 to 3 COM4 (the slot; see the limits above). divisor: divisorFor(baud). dataBits, parity,
    // stopBits: LineSettings codes (dataBits 0 to 3 for 5 to 8 bits). bufferSize: bytes of each ring (at
    // least 1; a ring of n holds n - 1 unread bytes). ignoreBreak: sets the library-wide ignoreBreak.
    // irq outside 2 to 15 and baseAddress 0 take the port's defaults (see the limits above).
    // The first object for a free slot opens it: isOpen then says whether it worked. The open fails,
    // touching and keeping nothing, for a bufferSize of 0, no UART answering at the base address, or no
    // memory for the rings; it programs the UART with the IRQ masked at the interrupt controller. A second
    // object for a slot already open opens nothing: its calls act on the open port, with the opener's
    // settings (ownsPort tells them apart), and its destruction leaves the port open.
    __attribute__((always_inline)) SerialPort(int16_t port, uint16_t divisor, int16_t dataBits, int16_t parity,
                                              int16_t stopBits, uint16_t bufferSize, int16_t ignoreBreak,
                                              int16_t irq, uint16_t baseAddress)
        : SerialPort(linesFor(irq), port, divisor, dataBits, parity, stopBits, bufferSize, ignoreBreak, irq,
                     baseAddress)
    {
    }
    // The same with the port's own settings in place of txInterrupts, fifoTrigger and flowControl, which
    // it neither reads nor changes. They hold only when this object opens the port: one that shares an
    // open port works with the opener's.
    __attribute__((always_inline)) SerialPort(int16_t port, uint16_t divisor, int16_t dataBits, int16_t parity,
                                              int16_t stopBits, uint16_t bufferSize, int16_t ignoreBreak,
                                              int16_t irq, uint16_t baseAddress, const PortSettings& settings)
        : SerialPort(linesFor(irq), port, divisor, dataBits, parity, stopBits, bufferSize, ignoreBreak, irq,
                     baseAddress, settings)
    {
    }
    // The owner's destruction closes the port: it waits until what was written has left the UART (at most
    // what that takes at the port's speed plus a margin; a ring held by flow control about a second), then
    // puts back the UART's registers, the IRQ's mask bit and its vector. Ctrl-Break and Ctrl-C go back to
    // DOS when the last open port closes.
    ZELK_BYTE_OPERATION ~SerialPort();

    // The byte operations, in this order in the ordinary form's table of virtual operations. read,
    // readLine, write and writeString reach getChar, ungetChar and putChar through the table. On an object
    // with no open port the single-byte operations do nothing: getChar and read find nothing, putChar
    // sends nothing.

    // The next received byte into out: 1, or 0 when none came within timeout milliseconds (0: only a byte
    // already waiting). Bytes with parity or framing errors are delivered as they came; lineStatusEvent
    // reports the errors. Closed: 0, out untouched.
    ZELK_BYTE_OPERATION int16_t getChar(char& out, uint16_t timeout);
    // Puts c back in front of the unread bytes, so that the next getChar returns it. With interrupts off
    // for a moment. On a full ring c is dropped instead (counted by droppedBytes). Closed: nothing.
    ZELK_BYTE_OPERATION void ungetChar(char c);
    // The next received byte into out without taking it: 1, or 0 when none is waiting (no wait). The byte
    // stays first in line for getChar. Closed: 0, out untouched.
    int16_t peekChar(char& out);
    // Up to length bytes into buffer, each waited for up to timeout milliseconds: the count read, which is
    // short only when a byte did not come in time. Closed, a null buffer or length 0: 0.
    ZELK_BYTE_OPERATION uint16_t read(char* buffer, uint16_t length, uint16_t timeout);
    // One line into buffer, without its ending, always NUL-terminated: bytes up to a CR (with an LF right
    // after it, that LF too; an LF alone is data), up to size - 1 bytes, or until a byte does not come
    // within timeout milliseconds. The result is buffer in each case, so a timeout cannot be told from a
    // line end (a partial line comes back as if complete). Null only for a null buffer or size 0. Closed:
    // buffer, holding "".
    ZELK_BYTE_OPERATION char* readLine(char* buffer, uint16_t size, uint16_t timeout);
    // Sends c. Polled (txInterrupts 0): waits, with no time limit, until the UART takes it. Through the
    // ring: queues it (interrupts off while the ring's indices change) and waits only while the ring is
    // full. With flow control it waits while the device holds sending (CTS low, or after its XOFF); a
    // counted break ends the program during those waits. Closed: nothing is sent.
    ZELK_BYTE_OPERATION void putChar(char c);
    // The length bytes of buffer, as putChar sends them (NULs included). Closed or a null buffer: nothing.
    ZELK_BYTE_OPERATION void write(const char* buffer, uint16_t length);
    // The bytes of s up to its NUL, as putChar sends them. Closed or a null s: nothing.
    ZELK_BYTE_OPERATION void writeString(const char* s);

    // 1 while the port is open and usable; 0 when it did not open or has been closed, and 0 after a counted
    // break unless ignoreBreak is set. It does not act on the break itself.
    int16_t isOpen();

    // Line and modem status. The events take what the interrupt service captured (one slot each, the
    // latest capture wins); the others read the register afresh.

    // 1 and the LSR (LineStatus bits) the service captured when the UART reported a line condition (an
    // overrun, parity or framing error, a break received), or the errors a status read found; 0 when
    // nothing was captured since the last call. Taken with interrupts off for a moment. Closed: 0.
    int16_t lineStatusEvent(uint8_t& status);
    // 1 and the MSR (ModemStatus bits) the service captured on a modem-status interrupt (CTS, DSR, RI or DCD
    // changed); 0 when none came since the last call. With interrupts off for a moment. Closed: 0.
    int16_t modemStatusEvent(uint8_t& status);
    // The LSR now, and-ed with mask (LineStatus bits: dataReady, overrun, parityError, framingError,
    // breakInterrupt, holdingEmpty, transmitterEmpty, or errors for the four error bits). The read clears
    // the error bits in the UART; they are kept for lineStatusEvent. Closed: 0.
    uint16_t lineStatus(uint16_t mask);
    // The whole LSR, as lineStatus(0xFF).
    uint16_t lineStatus();
    // The MSR now, and-ed with mask (ModemStatus bits: cts, dsr, ri, dcd, and deltaCts, deltaDsr,
    // trailingRi, deltaDcd for changes since the last read, which the read clears). Closed: 0.
    uint16_t modemStatus(uint16_t mask);
    // The whole MSR, as modemStatus(0xFF).
    uint16_t modemStatus();
    // Sets (on nonzero) or clears (on 0) the MCR bits in bits (ModemControl bits: dtr, rts, out1, out2,
    // loopback), leaving the others. Returns on, as given, open or closed: it reports nothing about the
    // line. Clearing out2 stops the port's interrupts (nothing more is received); with RTS/CTS flow control
    // the service also drives rts, and the change is made with interrupts off. Closed: nothing changes.
    int16_t setModemControl(uint16_t bits, int16_t on);
    // Holds the line in the break state for milliseconds, waiting meanwhile, then puts the line control
    // back. A byte still being sent is cut short: wait for LineStatus::transmitterEmpty first. Closed:
    // nothing, no wait.
    void sendBreak(uint16_t milliseconds);
    // Starts (on nonzero) or ends (on 0) the break state on the line, for as long as the caller likes;
    // the line control is otherwise kept. Closed: nothing.
    void setBreak(int16_t on);
    // Changes the speed and format of the open port (the constructor's codes), as one step with the
    // interrupt service, which then reports them as the settings in force. Received bytes and bytes
    // still to send are kept; a byte being sent is sent at the new settings. Closed: nothing.
    void setLine(uint16_t divisor, int16_t dataBits, int16_t parity, int16_t stopBits);
    // Holds sending (on nonzero) as flow control would, or lets it go (on 0), for a port sending through
    // its transmit ring: bytes written are queued and kept until the hold ends. Nothing on a polled port
    // or a closed one.
    void holdSending(int16_t on);
    // Changes the port's flow control while it is open (FlowControl bits), as if it had been opened with
    // them: a sender throttled under the old setting is let go, and with RTS/CTS sending waits for CTS.
    // Closed: nothing.
    void setFlowControl(uint16_t bits);
    // Ends a hold by the device's XOFF as if its XON had come (sending goes on unless CTS or holdSending
    // holds it), for a device that will send no XON: a program resetting the line with a break, say.
    // Nothing when no XOFF holds sending, or the port is closed.
    void releaseXoffHold();
    // Watches for two byte values in what is received (on nonzero; 0 stops): a byte equal to either is
    // not data but noted as it arrives, for watchedByteSeen (a resident driver's ^C and ^K, say). While it
    // watches, every received byte takes the interrupt service's byte-by-byte path, as with flow
    // control; it is part of flow control's code. Closed: nothing.
    void watchBytes(uint8_t first, uint8_t second, int16_t on);
    // 1 when a watched byte came since the last call, which clears it; else 0 (and 0 when closed).
    int16_t watchedByteSeen();
    // The FlowControl bits in force on the open port; 0 when closed.
    uint16_t flowControlInForce() const;

    // The settings in force on the port: the opener's, whichever object is asked. While the port is
    // closed there are none in force, and the object's own settings are reported.
    uint16_t divisor() const;
    int16_t dataBits() const;
    int16_t stopBits() const;
    int16_t parity() const;
    // The constructor's port argument (0 to 3 for the slots).
    int16_t portIndex() const;
    // The library-wide ignoreBreak as it is now.
    int16_t ignoresBreak() const;
    // 1 for the object that opened the port (its destruction closes it), else 0.
    int16_t ownsPort() const;
    // Received bytes dropped because the receive ring was full (the unread ones are kept), since the
    // program started; wraps at 65536. 0 for a port index with no slot.
    uint16_t droppedBytes() const;
    // The UartType the open identified (only when fifoTrigger was set at open; UartType::none otherwise).
    uint16_t uartType() const;

    // ---- The rings, the error counts and the wait for the transmitter ----------------------------------
    // Like the operations above, each acts on a counted break first (closing every port and ending the
    // program, or running the break handler: see setBreakHandler), except the const ones, which only look.

    // Received bytes waiting in the receive ring, that read would take at once; 0 on an object with no
    // open port. Runs with interrupts enabled: a byte arriving meanwhile may or may not be in the count.
    uint16_t rxWaiting();
    // Bytes written that the transmit ring still holds, not yet handed to the UART; 0 when sending is
    // polled (putChar returns once its byte is in the UART) or no port is open. Bytes in the UART itself
    // (one, or up to 16 with FIFOs) are not counted: flush waits for those too.
    uint16_t txPending();
    // Waits until everything written has left the UART, shift register included, for at most timeoutMs
    // milliseconds (0: only looks). 1 when all of it went (or nothing was to go: polled, or no open
    // port), 0 when the time ran out with bytes still to send, which stay queued and go on being sent. A
    // counted break while it waits is acted on. Interrupts are off only for the few instructions of each
    // look; a transmitter whose interrupt stopped coming is restarted from here, as putChar does.
    int16_t flush(uint16_t timeoutMs);
    // Throws away the received bytes waiting in the ring (not the drop count); with flow control, a
    // throttled sender is let go again. Nothing on an object with no open port.
    void discardInput();
    // Throws away the bytes the transmit ring holds, with interrupts off for the change: what the UART
    // already has (one byte, or up to 16 with FIFOs) still goes, and so does a pending XON or XOFF.
    // Nothing when sending is polled or no port is open.
    void discardOutput();
    // Sets droppedBytes back to 0, on any object for a port (with interrupts off for the store).
    void resetDroppedBytes();
    // Line errors the port's LSR reported since it was opened (or since resetLineErrors), whether the
    // interrupt service read the register or one of the operations did; all 0 on an object with no open
    // port. A break is counted as a break only, though the UART flags it as a framing error too. Each
    // count wraps at 65536. Copied with interrupts off, so the four are of one moment.
    // (Inline over copyLineErrors: an 8-byte result of a call takes a stack slot that makes each caller
    // align its frame; a local of the caller's own does not.)
    __attribute__((always_inline)) LineErrors lineErrors() const
    {
        LineErrors counts;
        copyLineErrors(counts);
        return counts;
    }
    void resetLineErrors();

private:
    friend void openPort(SerialPort& object, uint16_t bufferSize, int16_t irq, uint16_t baseAddress);

    // The second controller's part for an irq that may be one of its lines (see secondControllerLines),
    // else null.
    __attribute__((always_inline)) static const SecondControllerFeature* linesFor(int16_t irq)
    {
        bool firstOnly = __builtin_constant_p(irq) && (irq < 2 || (irq > 2 && irq < 8) || irq > 15);
        return firstOnly ? nullptr : secondControllerLines();
    }
    // The public constructors' work, with the second controller's part where they may need it.
    SerialPort(const SecondControllerFeature* lines, int16_t port, uint16_t divisor, int16_t dataBits,
               int16_t parity, int16_t stopBits, uint16_t bufferSize, int16_t ignoreBreak, int16_t irq,
               uint16_t baseAddress);
    SerialPort(const SecondControllerFeature* lines, int16_t port, uint16_t divisor, int16_t dataBits,
               int16_t parity, int16_t stopBits, uint16_t bufferSize, int16_t ignoreBreak, int16_t irq,
               uint16_t baseAddress, const PortSettings& settings);

    // The constructors' common part (in port_features.h, inline in each): opens the slot when it is free.
    void start(uint16_t bufferSize, int16_t ignoreBreak, int16_t irq, uint16_t baseAddress);

    void copyLineErrors(LineErrors& counts) const;  // lineErrors' work

    PortControlBlock* checkBreak();  // the open block, null when none, after the break check
    PortControlBlock* openBlock() const;
    const SerialPort& settingsSource() const;

    PortControlBlock* block;
    uint16_t baudDivisor;
    int16_t dataBitsCode;
    int16_t stopBitsCode;
    int16_t parityCode;
    int16_t port;
};
#undef ZELK_BYTE_OPERATION

// ---- The break handler and the millisecond clock --------------------------------------------------------

// The function a counted break's orderly end calls, once, after every port is closed and the machine is as
// it was (the UARTs, the interrupt controller's mask, the vectors, Ctrl-Break and Ctrl-C back with the
// system), just before the program ends with status 0; null (as initially) for none. It may write to the
// console and to files, free memory and change what it likes of the program's own data; it must not use
// the ports (an object's operations then act on no open port and do nothing), and when it returns the
// program ends. It runs with interrupts enabled, from inside the port operation that found the break.
typedef void (*BreakHandler)();
void setBreakHandler(BreakHandler handler);

// Milliseconds since an arbitrary moment, for measuring intervals by subtraction (wraps after about 49
// days). Never goes backwards between two calls. On DOS it comes from the BIOS tick count and the timer's
// count within the tick: good to about a millisecond, leaving interrupts off for a few instructions.
uint32_t elapsedMilliseconds();

#endif
