// Another program turns the FIFOs on while a port the driver opened without them is open: IIR then reads
// 0xC4 and 0xCC. Built twice: into driver_tests, which links the FIFO code, and into no_fifo_tests, which
// links it not (ZELK_WITHOUT_FIFO_CODE), as a program that never asks for FIFOs does; there the character
// timeout is taken as received data, byte by byte.
#include <port_features.h>
#include <uart_8250.h>

#include "driver_fixture.h"

#pragma weak serviceCharacterTimeout

using namespace testing_support;

namespace {

#ifdef ZELK_WITHOUT_FIFO_CODE
constexpr bool fifoCodeLinked = false;
#else
constexpr bool fifoCodeLinked = true;
#endif

class FifosBehindTheDriver : public DriverTest {};

// Compared whole, those codes once went to the modem-status branch, which cannot clear them, and the
// service never returned; without the FIFO code a timeout left to the status reads would strand the
// bytes below the trigger level and raise the interrupt again and again.
TEST_F(FifosBehindTheDriver, StillDeliverEveryByte)
{
    ASSERT_EQ(&serviceCharacterTimeout != nullptr, fifoCodeLinked) << "the test program links the wrong code";
    SerialPort port(0, 1, 3, 0, 0, 256, 0, 0, 0);
    ASSERT_EQ(port.isOpen(), 1);
    machine.com(0).write(2, 0xC7);  // FIFOs on, trigger level 14
    std::string text = "the quick brown fox jumps over the lazy dog";  // 43: three triggers and a timeout
    unsigned eoisBefore = machine.pic().eoiCount();
    receive(0, text);
    std::string got;
    char c;
    while (port.getChar(c, 0))
        got += c;
    EXPECT_EQ(got, text);
    EXPECT_EQ(port.droppedBytes(), 0);
    EXPECT_EQ(com1Block.overruns, 0);
    EXPECT_FALSE(machine.com(0).irqLineHigh());
    // One interrupt a byte at most: none spent on a condition the service could not clear.
    EXPECT_LE(machine.pic().eoiCount() - eoisBefore, text.size());
}

}  // namespace
