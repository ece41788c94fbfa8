// SerialPort: a COM1 or COM2 port driven through its UART registers and IRQ. The first object constructed
// for a port opens it and its destruction closes it, putting back every register, the interrupt
// controller's mask and the vectors as they were found. Include this header to use the library.
#ifndef SERIAL_SERIAL_PORT_H
#define SERIAL_SERIAL_PORT_H

#include <stdint.h>

#include <uart_bits.h>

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
constexpr uint16_t divisorFor(uint32_t baud) { return static_cast<uint16_t>(115200 / baud); }

// Library-wide settings. txInterrupts chooses the transmit mode at open and must not change while a port
// is open; ignoreBreak is set from the constructor's argument at every open.
extern int16_t txInterrupts;
extern int16_t ignoreBreak;
// fifoTrigger: 0 (as initially) leaves the FIFOs off, as the open always has; 1, 4, 8 or 14 makes the open
// identify the UART and, on a 16550A, turn its FIFOs on with that receive trigger level (any other nonzero
// value: 8). flowControl: FlowControl bits. Both are read at open and must not change while a port is open.
extern uint16_t fifoTrigger;
extern uint16_t flowControl;

namespace FlowControl {
constexpr uint16_t none = 0;
constexpr uint16_t rtsCts = 0x01;   // RTS dropped while the receive ring is nearly full; send only while CTS
constexpr uint16_t xonXoff = 0x02;  // XOFF and XON, both ways; the two bytes are not data while it is on
}  // namespace FlowControl

namespace UartType {
constexpr uint16_t none = 0;        // nothing answers (or the open did not look)
constexpr uint16_t i8250 = 1;       // no scratch register
constexpr uint16_t i16450 = 2;
constexpr uint16_t i16550 = 3;      // FIFOs present but unreliable: never used
constexpr uint16_t i16550A = 4;
}  // namespace UartType

// Which UART is at the base address, by the scratch register and the FIFO tests. It changes nothing it does
// not put back, except that FIFOs found on are left on at trigger level 14 (FCR cannot be read back) and
// emptied; call it on a port that is not open.
uint16_t identifyUart(uint16_t base);

struct PortControlBlock;

class SerialPort {
public:
    // port: 0 COM1, 1 COM2. divisor: divisorFor(baud). dataBits, parity, stopBits: LineSettings codes
    // (dataBits 0 to 3 for 5 to 8 bits). bufferSize: bytes of each ring (at least 1; a ring of n holds
    // n - 1 unread bytes). irq outside 1 to 7 and baseAddress 0 take the port's defaults.
    SerialPort(int16_t port, uint16_t divisor, int16_t dataBits, int16_t parity, int16_t stopBits,
               uint16_t bufferSize, int16_t ignoreBreak, int16_t irq, uint16_t baseAddress);
    virtual ~SerialPort();

    // The byte operations, in this order in the table of virtual operations. read, readLine, write and
    // writeString reach getChar, ungetChar and putChar through the table. On an object with no open port
    // the single-byte operations do nothing: getChar and read find nothing, putChar sends nothing.
    virtual int16_t getChar(char& out, uint16_t timeout);
    virtual void ungetChar(char c);
    virtual uint16_t read(char* buffer, uint16_t length, uint16_t timeout);
    virtual char* readLine(char* buffer, uint16_t size, uint16_t timeout);
    virtual void putChar(char c);
    virtual void write(const char* buffer, uint16_t length);
    virtual void writeString(const char* s);

    int16_t isOpen();

    // Line and modem status. The events take what the interrupt service captured (one slot each, the
    // latest capture wins); the others read the register afresh.
    int16_t lineStatusEvent(uint8_t& status);
    int16_t modemStatusEvent(uint8_t& status);
    uint16_t lineStatus(uint16_t mask);
    uint16_t lineStatus();
    uint16_t modemStatus(uint16_t mask);
    uint16_t modemStatus();
    int16_t setModemControl(uint16_t bits, int16_t on);
    void sendBreak(uint16_t milliseconds);

    // The settings in force on the port: the opener's, whichever object is asked. While the port is
    // closed there are none in force, and the object's own settings are reported.
    uint16_t divisor() const;
    int16_t dataBits() const;
    int16_t stopBits() const;
    int16_t parity() const;
    int16_t portIndex() const;
    int16_t ignoresBreak() const;
    int16_t ownsPort() const;
    // Received bytes dropped because the receive ring was full (the unread ones are kept), since the
    // program started; wraps at 65536.
    uint16_t droppedBytes() const;
    // The UartType the open identified (only when fifoTrigger was set at open; UartType::none otherwise).
    uint16_t uartType() const;

private:
    friend void openPort(SerialPort& object, uint16_t bufferSize, int16_t irq, uint16_t baseAddress);

    void checkBreak();
    PortControlBlock* openBlock() const;
    // Whether getChar and putChar are this class's own, not a derived class's: read and write then move
    // runs of bytes through the rings themselves, as the two would byte by byte; a derived class that
    // overrides either still sees every byte pass through it.
    bool ownByteOperations();
    void noteOwnByteOperations();
    const SerialPort& settingsSource() const;

    PortControlBlock* block;
    uint16_t baudDivisor;
    int16_t dataBitsCode;
    int16_t stopBitsCode;
    int16_t parityCode;
    int16_t port;
};

#endif
