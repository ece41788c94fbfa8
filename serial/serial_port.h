// SerialPort: a COM1 or COM2 port driven through its UART registers and IRQ. The first object constructed
// for a port opens it and its destruction closes it, putting back every register, the interrupt
// controller's mask and the vectors as they were found. Include this header to use the library.
#ifndef SERIAL_SERIAL_PORT_H
#define SERIAL_SERIAL_PORT_H

#include <stdint.h>

#include "port_control_block.h"

class SerialPort {
public:
    // port: 0 COM1, 1 COM2. divisor: 115200 / baud. dataBits: 0 to 3 for 5 to 8 bits. parity: 0x00 none,
    // 0x08 odd, 0x18 even. stopBits: 0x00 one, 0x04 two. bufferSize: bytes of each ring (at least 1; a
    // ring of n holds n - 1 unread bytes). irq outside 1 to 7 and baseAddress 0 take the port's defaults.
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
    const SerialPort& settingsSource() const;

    PortControlBlock* block;
    uint16_t baudDivisor;
    int16_t dataBitsCode;
    int16_t stopBitsCode;
    int16_t parityCode;
    int16_t port;
};

void openPort(SerialPort& object, uint16_t bufferSize, int16_t irq, uint16_t baseAddress);
void closePort(PortControlBlock& block);
void transmitNow(PortControlBlock& block, char c);
[[noreturn]] void breakShutdown();

#endif
