// The per-port records, the constant tables and the register-access primitives.
#include "port_control_block.h"

#include "uart_8250.h"

// Everything but the entry and the index starts at zero; the open fills the rest.
#define CLOSED_BLOCK(entry, portIndex)                                                 \
    {                                                                                  \
        entry, 0, 0, 0, nullptr, nullptr,  /* handler .. watcher */                     \
            0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  /* rbr .. msr */                             \
            0, 0, 0, 0, 0, 0,              /* rxRead .. txSize */                       \
            portIndex, 0, 0,               /* index, irq, vector */                     \
            0, 0, 0, 0, 0,                 /* lineEvent .. lastModemStatus */           \
            0, 0, 0, 0, 0, 0,              /* savedIer .. savedPicMask */               \
            0, 0,                          /* rxDropped, txActive */                    \
            0, 0, 0, 0, 0, 0, 0,           /* uartType .. txStallMs */                  \
            0, 0, 0, 0, 0, 0, 0,           /* flow .. pendingControl */                 \
            0, 0, 0, 0                     /* overruns .. breaks */                     \
    }
PortControlBlock com1Block = CLOSED_BLOCK(com1Interrupt, 0);
PortControlBlock com2Block = CLOSED_BLOCK(com2Interrupt, 1);
#undef CLOSED_BLOCK

const uint16_t registerOffsets[10] = {
    UartRegister::receiveBuffer, UartRegister::transmitHolding, UartRegister::divisorLow,
    UartRegister::divisorHigh,   UartRegister::interruptEnable, UartRegister::interruptIdent,
    UartRegister::lineControl,   UartRegister::modemControl,    UartRegister::lineStatus,
    UartRegister::modemStatus,
};
const uint8_t irqMasks[8] = {0xFE, 0xFD, 0xFB, 0xF7, 0xEF, 0xDF, 0xBF, 0x7F};
const uint8_t defaultIrq[2] = {4, 3};
const uint16_t defaultBase[2] = {0x3F8, 0x2F8};

int16_t txInterrupts = 0;
int16_t ignoreBreak = 0;
uint16_t fifoTrigger = 0;
uint16_t flowControl = FlowControl::none;

void uartWrite(uint16_t port, uint8_t value)
{
    platform::outByte(port, value);
    settle();
}

uint16_t uartRead(uint16_t port)
{
    uint16_t value = platform::inByte(port);
    settle();
    return value;
}
