// The interrupt service's part of the FIFOs: the character timeout. Linked with the FIFOs' open
// (fifo_control.cpp), since without FIFOs the driver turned on a UART has no timeout to report; kept
// apart from it, as the service runs long after the open (a resident driver keeps this and not that).
#include "port_control_block.h"
#include "port_features.h"
#include "uart_8250.h"

// Fewer than the trigger level: take them while LSR says data is ready, at most a FIFO's worth in one
// pass. A line that refills the FIFO as fast as this empties it (an emulator holding a backlog, a CPU
// slower than the line) would otherwise keep interrupts off for as long as it sends; what is left is the
// next pass's.
void serviceCharacterTimeout(PortControlBlock& b)
{
    platform::disableInterrupts();
    uint8_t status;
    uint16_t left = FifoControl::receiveDepth;
    do {
        receiveWithFlowControl(b, 1);
        status = platform::inByte(uartPort(b, UartRegister::lineStatus));
        settle();
        keepLineErrors(b, status);
    } while ((status & LineStatus::dataReady) && --left != 0);
    platform::enableInterrupts();
}
