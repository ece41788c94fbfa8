// What the driver's host tests share: a PC model with scripted devices on COM1 to COM4, and the driver's
// static state put back to its start-of-program values around every test.
#ifndef TESTS_DRIVER_DRIVER_FIXTURE_H
#define TESTS_DRIVER_DRIVER_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <break_record.h>
#include <break_watcher.h>
#include <port_control_block.h>
#include <serial_port.h>

#include "pcmodel/machine.h"
#include "pcmodel/scripted_device.h"

namespace testing_support {

constexpr pcmodel::Microseconds ms = 1000;

// Settings of the driver's statics as a program starts.
void resetDriverState();

// Makes the next `count` heap allocations of the test binary fail (nothrow new returns null).
void failNextHeapAllocations(unsigned count);

// Besides the machine and its devices, every test checks at its end that no interrupt reached a default
// IRQ handler.
class DriverTest : public ::testing::Test {
protected:
    DriverTest();
    ~DriverTest() override;

    // The bytes the UART at `base` had written to it since the port log was last cleared, by offset
    // (0 to 7), as "offset=value" items; the settling reads of the mask register are left out.
    std::vector<std::string> uartAccesses(uint16_t base) const;
    // What the scripted device on the port (0 to 3) has received from the UART.
    std::string sentText(int port) const;
    pcmodel::ScriptedDevice& device(int port);
    // The port's device sends the bytes; time runs until they are all in the receive ring.
    void receive(int port, const std::string& bytes);
    uint16_t ringCount(const PortControlBlock& block) const;

    pcmodel::Machine machine;
    pcmodel::CurrentMachine current{machine};
    pcmodel::ScriptedDevice device1;
    pcmodel::ScriptedDevice device2;
    pcmodel::ScriptedDevice device3;
    pcmodel::ScriptedDevice device4;
};

}  // namespace testing_support

#endif
