// The two static per-port records shared by the foreground and the interrupt service, the constant tables
// a port's resources come from, and the register-access primitives with their settling delay.
#ifndef SERIAL_PORT_CONTROL_BLOCK_H
#define SERIAL_PORT_CONTROL_BLOCK_H

#include <platform.h>
#include <stdint.h>

class SerialPort;
class BreakWatcher;

// Ownership of the shared fields: "foreground" is the port's operations, "service" the interrupt service.
// The foreground may compare the ring indices without disabling interrupts, as each is one 16-bit word
// written whole by exactly one side, already wrapped.
struct PortControlBlock {
    platform::InterruptEntry handler;   // this port's interrupt entry; fixed at build
    platform::FarAddress savedVector;   // the IRQ vector as found at open; put back at close
    platform::FarAddress rxBuffer;      // receive ring; 0 while closed
    platform::FarAddress txBuffer;      // transmit ring; 0 unless txInterrupts was set at open
    SerialPort* owner;                  // the object that opened the port; null while closed
    BreakWatcher* watcher;              // created at open, destroyed at close

    // I/O addresses: base + registerOffsets[i], in this order.
    uint16_t rbr;
    uint16_t thr;
    uint16_t dll;
    uint16_t dlm;
    uint16_t ier;
    uint16_t iir;
    uint16_t lcr;
    uint16_t mcr;
    uint16_t lsr;
    uint16_t msr;

    volatile uint16_t rxRead;    // written by the foreground: next byte to take
    volatile uint16_t rxWrite;   // written by the service: where the next received byte goes
    uint16_t rxSize;
    volatile uint16_t txOut;     // written by the service: the byte now in the transmitter
    volatile uint16_t txIn;      // written by the foreground with interrupts off: where the next byte goes
    uint16_t txSize;

    uint16_t index;              // 0 for COM1, 1 for COM2; fixed at build
    uint16_t irq;
    uint16_t vector;

    volatile int16_t lineEvent;      // set by the service, cleared by the foreground with interrupts off
    volatile int16_t modemEvent;     // likewise
    uint8_t irqMask;                 // mask byte with only this port's IRQ bit clear
    volatile uint8_t lastLineStatus; // written by the service with lineEvent
    volatile uint8_t lastModemStatus;
    uint8_t savedIer;
    uint8_t savedLcr;
    uint8_t savedMcr;
    uint8_t savedDll;
    uint8_t savedDlm;
    uint8_t savedPicMask;

    // Received bytes that found the receive ring full and were dropped, the unread ones being kept.
    // Written by the service, and by ungetChar with interrupts off; wraps at 65536.
    volatile uint16_t rxDropped;
    // Nonzero while interrupt-driven sending is under way: set by putChar (interrupts off) when it starts
    // an idle ring, cleared by the service when the ring runs dry. It tells a full transmit ring
    // (txIn == txOut while sending) from an idle one (txIn == txOut, nothing sending).
    volatile uint16_t txActive;
};

extern PortControlBlock com1Block;
extern PortControlBlock com2Block;

extern const uint16_t registerOffsets[10];
extern const uint8_t irqMasks[8];
extern const uint8_t defaultIrq[2];
extern const uint16_t defaultBase[2];

// Library-wide settings. txInterrupts chooses the transmit mode at open and must not change while a port
// is open; ignoreBreak is set from the constructor's argument at every open.
extern int16_t txInterrupts;
extern int16_t ignoreBreak;

// The ring index after `index` in a ring of `size` bytes, already wrapped: each index is stored once, whole.
inline uint16_t nextIndex(uint16_t index, uint16_t size)
{
    return static_cast<uint16_t>(index + 1 == size ? 0 : index + 1);
}

// Four reads of the interrupt controller's mask register: the delay that lets a slow UART settle after
// an access. The received-data read in the interrupt service uses two.
void settle(uint16_t reads = 4);
void uartWrite(uint16_t port, uint8_t value);
uint16_t uartRead(uint16_t port);

// The interrupt entries named by the blocks' handler fields.
extern "C" void com1Interrupt();
extern "C" void com2Interrupt();

void serviceInterrupts(PortControlBlock& block);

#endif
