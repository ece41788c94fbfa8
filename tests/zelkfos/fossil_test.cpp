// ZELKFOS on the PC model: the install, /S and /U as a user runs them, the machine as it was after the
// removal, and the FOSSIL functions' registers in and out as the interface document gives them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "int14_host.h"
#include "tests/driver/driver_fixture.h"

using namespace testing_support;

namespace {

// A stand-in for the BIOS's serial services on INT 14h before the install: it answers AX = 6000h and
// counts the calls, so that a call passed on by the driver shows.
unsigned biosSerialCalls;
uint16_t biosSerialPort;
extern "C" void biosSerial()
{
    ++biosSerialCalls;
    biosSerialPort = hostRegisters.dx;
    hostRegisters.ax = 0x6000;
}

// Programs that hook a vector after the driver: one that keeps every call, and one on INT 14h that
// passes every call on to the driver.
extern "C" void laterHook() {}
extern "C" void passingHook() { int14Entry(); }

unsigned tickRoutineRuns;
extern "C" void tickRoutine() { ++tickRoutineRuns; }

class Zelkfos : public DriverTest {
protected:
    Zelkfos()
    {
        std::memset(&resident, 0, sizeof resident);
        biosSerialCalls = 0;
        tickRoutineRuns = 0;
        platform::setVector(0x14, platform::entryAddress(biosSerial));
    }
    ~Zelkfos() override
    {
        // A test that left the driver installed removes it, so that no port stays open for the next.
        if (platform::getVector(0x14) == platform::entryAddress(int14Entry))
            run({"/U"});
    }

    int run(const std::vector<std::string>& args)
    {
        machine.console().clearOutput();
        return machine.runProgram(programMain, args).status;
    }
    std::string output() { return machine.console().output(); }

    // A call as a program makes it: through the INT 14h vector.
    Registers int14(uint16_t ax, uint16_t dx = 0, uint16_t bx = 0, uint16_t cx = 0, uint16_t es = 0,
                    uint16_t di = 0)
    {
        hostRegisters = Registers{ax, bx, cx, dx, 0, 0, di, es, 0};
        machine.raiseInterrupt(0x14);
        return hostRegisters;
    }
    // The same straight to the dispatcher, for the calls that wait (the model limits a handler's port
    // accesses), and for a call that comes while `depth` others are under way.
    Registers dispatch(uint16_t ax, uint16_t dx = 0, uint16_t cx = 0, uint16_t es = 0, uint16_t di = 0,
                       uint16_t depth = 0)
    {
        Registers r = {ax, 0, cx, dx, 0, 0, di, es, 0};
        dispatchCall(r, depth);
        return r;
    }
    void installCom1()
    {
        ASSERT_EQ(run({"/P:1"}), 0) << output();
        machine.console().clearOutput();
    }
};

TEST_F(Zelkfos, InstallsAndRemovesLeavingTheMachineAsItWas)
{
    const pcmodel::MachineState before = machine.snapshot();
    ASSERT_EQ(run({"/P:1", "/P:2", "/R:1024", "/T:512", "/F:14"}), 0) << output();
    EXPECT_NE(output().find("COM1 (port 0) at 3F8h IRQ 4, rings 1024 and 512 bytes"), std::string::npos) << output();
    EXPECT_EQ(platform::getVector(0x14), platform::entryAddress(int14Entry));
    EXPECT_EQ(platform::getVector(0x1C), platform::entryAddress(timerEntry));
    EXPECT_EQ(platform::getVector(0x1B), platform::entryAddress(breakEntry));
    EXPECT_EQ(machine.snapshot().imr & 0x18, 0) << "IRQ 3 and 4 unmasked";

    EXPECT_EQ(run({"/S"}), 0);
    EXPECT_NE(output().find("COM2 at 2F8h IRQ 3, 16550A: 9600 8N1, flow none, not active"), std::string::npos)
        << output();
    EXPECT_NE(output().find("received waiting 0 of 1024, to send 0 of 512"), std::string::npos) << output();

    EXPECT_EQ(run({"/U"}), 0) << output();
    const pcmodel::MachineState after = machine.snapshot();
    EXPECT_EQ(before, after) << pcmodel::describeDifferences(before, after);
    EXPECT_EQ(run({"/S"}), 4);
    EXPECT_EQ(run({"/U"}), 4);
}

// A port moved to IRQ 10: its vector on the second controller, both masks changed and put back.
TEST_F(Zelkfos, ServesAPortOnTheSecondController)
{
    const pcmodel::MachineState before = machine.snapshot();
    ASSERT_EQ(run({"/P:2,2F8,10"}), 0) << output();
    EXPECT_NE(platform::getVector(0x72), before.vectors[0x72]);
    EXPECT_EQ(machine.snapshot().secondImr & 0x04, 0) << "IRQ 10 unmasked";
    EXPECT_EQ(machine.snapshot().imr & 0x04, 0) << "the cascade unmasked";
    ASSERT_EQ(run({"/U"}), 0) << output();
    EXPECT_EQ(before, machine.snapshot()) << pcmodel::describeDifferences(before, machine.snapshot());
}

TEST_F(Zelkfos, WithoutPortsServesEveryPortTheBiosLists)
{
    ASSERT_EQ(run({}), 0) << output();
    for (const char* line : {"COM1 (port 0) at 3F8h IRQ 4", "COM2 (port 1) at 2F8h IRQ 3",
                             "COM3 (port 2) at 3E8h IRQ 4", "COM4 (port 3) at 2E8h IRQ 3"})
        EXPECT_NE(output().find(line), std::string::npos) << output();
}

TEST_F(Zelkfos, RefusesASecondInstallNamingTheFirst)
{
    installCom1();
    const pcmodel::MachineState installed = machine.snapshot();
    EXPECT_EQ(run({"/P:2"}), 2);
    EXPECT_NE(output().find("ZELKFOS is already installed"), std::string::npos) << output();
    EXPECT_EQ(installed, machine.snapshot()) << pcmodel::describeDifferences(installed, machine.snapshot());
}

// A vector hooked after the driver would point into freed memory: the removal is refused, naming it,
// and goes ahead once the later program has put it back.
TEST_F(Zelkfos, RefusesRemovalUnderALaterHook)
{
    struct Case {
        uint8_t vector;
        void (*hook)();
        int status;  // 4: INT 14h taken by a program that keeps the calls hides the driver altogether
    };
    for (const Case& c : {Case{0x14, passingHook, 5}, Case{0x14, laterHook, 4}, Case{0x1C, laterHook, 5},
                          Case{0x1B, laterHook, 5}, Case{0x0C, laterHook, 5}}) {
        SCOPED_TRACE(c.vector);
        installCom1();
        const pcmodel::FarAddress ours = platform::getVector(c.vector);
        platform::setVector(c.vector, platform::entryAddress(c.hook));
        const pcmodel::MachineState hooked = machine.snapshot();
        EXPECT_EQ(run({"/U"}), c.status) << output();
        if (c.status == 5) {
            char named[8];
            std::snprintf(named, sizeof named, "INT %02Xh", c.vector);
            EXPECT_NE(output().find(named), std::string::npos) << output();
        }
        EXPECT_EQ(hooked, machine.snapshot()) << pcmodel::describeDifferences(hooked, machine.snapshot());
        platform::setVector(c.vector, ours);
        EXPECT_EQ(run({"/U"}), 0) << output();
    }
}

// /S and /U run their own code on the resident's data: a resident of another build (its stamp not
// theirs) is refused by both, leaving it as it is; and the removal goes ahead on the same build.
TEST_F(Zelkfos, RefusesAResidentOfAnotherBuild)
{
    installCom1();
    const uint32_t stamp = resident.buildStamp;
    resident.buildStamp = stamp ^ 1;
    const pcmodel::MachineState installed = machine.snapshot();
    for (const char* option : {"/S", "/U"}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(run({option}), 5) << output();
        EXPECT_NE(output().find("another build"), std::string::npos) << output();
        EXPECT_EQ(output().find("COM1"), std::string::npos) << output();
        EXPECT_EQ(installed, machine.snapshot()) << pcmodel::describeDifferences(installed, machine.snapshot());
    }
    resident.buildStamp = stamp;
    EXPECT_EQ(run({"/U"}), 0) << output();
}

TEST_F(Zelkfos, BadCommandLineInstallsNothing)
{
    const pcmodel::MachineState before = machine.snapshot();
    const std::vector<std::vector<std::string>> lines = {
        {"/P:5"}, {"/P:0"}, {"/P:1,zz"}, {"/P:1,3F8,1"}, {"/P:1,3F8,16"}, {"/F:3"}, {"/R:10"}, {"/T:40000"},
        {"/L:7"}, {"/L:0"}, {"/X"}, {"/P"}, {"/H:1"}, {"/S", "/U"}, {"/U", "/P:1"}, {"COM1"}};
    for (const std::vector<std::string>& line : lines) {
        SCOPED_TRACE(line[0]);
        EXPECT_EQ(run(line), 1) << output();
        EXPECT_NE(output().find("ZELKFOS: "), std::string::npos) << output();
        EXPECT_EQ(before, machine.snapshot()) << pcmodel::describeDifferences(before, machine.snapshot());
    }
}

TEST_F(Zelkfos, APortThatDoesNotOpenInstallsNothing)
{
    const pcmodel::MachineState before = machine.snapshot();
    EXPECT_EQ(run({"/P:1", "/P:2,280"}), 3);
    EXPECT_NE(output().find("COM2 did not open"), std::string::npos) << output();
    EXPECT_EQ(before, machine.snapshot()) << pcmodel::describeDifferences(before, machine.snapshot());
}

// ---- the functions -----------------------------------------------------------------------------------

TEST_F(Zelkfos, ActivateAnswersTheSignatureAndRaisesDtr)
{
    installCom1();
    machine.com(0).write(4, 0x08);  // DTR dropped, OUT2 kept
    Registers r = int14(0x0400, 0);
    EXPECT_EQ(r.ax, 0x1954);
    EXPECT_EQ(r.bx, 0x051B) << "BH revision 5, BL the highest function";
    EXPECT_TRUE(device1.dtr());
    r = int14(0x0400, Fossil::noPort);
    EXPECT_EQ(r.ax, 0x1954);
    EXPECT_EQ(int14(0x0500, 0).ax, 0x0500);
    EXPECT_TRUE(device1.dtr()) << "05h leaves DTR";
    int14(0x0600, 0);
    EXPECT_FALSE(device1.dtr());
    int14(0x0601, 0);
    EXPECT_TRUE(device1.dtr());
}

TEST_F(Zelkfos, StatusBits)
{
    installCom1();
    device1.setModemLineAt(machine.now(), pcmodel::ModemLine::dcd, true);
    machine.advance(ms);
    Registers r = int14(0x0300, 0);
    EXPECT_EQ(r.ax & 0xFF00, 0x6000) << "output empty and room, nothing waiting";
    EXPECT_EQ(r.ax & 0x0088, 0x0088) << "carrier, and bit 3 always";
    device1.setModemLineAt(machine.now(), pcmodel::ModemLine::dcd, false);
    receive(0, "ab");
    r = int14(0x0300, 0);
    EXPECT_EQ(r.ax & 0xFF88, 0x6108);
    // Bytes lost to a full ring are an overrun, reported once.
    device1.sendAt(machine.now(), std::string(4200, 'x'));
    machine.advance(5000 * ms);
    EXPECT_EQ(int14(0x0300, 0).ax & 0x0200, 0x0200);
    EXPECT_EQ(int14(0x0300, 0).ax & 0x0200, 0);
}

// A call runs with interrupts enabled, though INT turned them off: an 18h copying a long block with them
// off keeps the service from the UART until its FIFO overruns (or an emulator's line backs up behind it).
// Here a byte comes in while they are off, and the 18h that follows is the first to let its interrupt in.
TEST_F(Zelkfos, ACallLetsThePortsInterruptsIn)
{
    installCom1();
    const pcmodel::FarAddress buffer = machine.allocateFar(16);
    platform::disableInterrupts();
    device1.sendAt(machine.now(), "q");
    machine.advance(10 * ms);  // the FIFO's character timeout, four characters after it, at 9600
    Registers r = int14(0x1800, 0, 0, 16, platform::farSegment(buffer), 0);
    platform::enableInterrupts();
    EXPECT_EQ(r.ax, 1) << "the byte taken by the service during the call";
    machine.releaseFar(buffer);
}

TEST_F(Zelkfos, SendReceivePeekAndPurge)
{
    installCom1();
    EXPECT_EQ(int14(0x0C00, 0).ax, 0xFFFF) << "nothing to peek at";
    receive(0, "xyz");
    EXPECT_EQ(int14(0x0C00, 0).ax, 'x');
    EXPECT_EQ(dispatch(0x0200, 0).ax, 'x') << "peek left it";
    EXPECT_EQ(dispatch(0x0200, 0).ax, 'y');
    int14(0x0A00, 0);
    EXPECT_EQ(int14(0x0C00, 0).ax, 0xFFFF) << "purged";

    EXPECT_EQ(int14(0x0B41, 0).ax, 1);
    EXPECT_EQ(dispatch(0x0142, 0).ax & 0x2000, 0x2000);
    dispatch(0x0800, 0);
    EXPECT_EQ(device1.receivedText(), "AB");

    // Held by 10h bit 1, the ring fills: 0Bh then refuses, 09h throws the rest away.
    int14(0x1002, 0);
    unsigned accepted = 0;
    while (int14(0x0B2E, 0).ax == 1)
        ++accepted;
    EXPECT_EQ(accepted, 2048u) << "the output ring's size, as 1Bh reports it";
    EXPECT_EQ(int14(0x0300, 0).ax & 0x6000, 0);
    int14(0x0900, 0);
    int14(0x1000, 0);
    machine.advance(10 * ms);
    EXPECT_EQ(int14(0x0300, 0).ax & 0x6000, 0x6000);
    EXPECT_EQ(device1.receivedText(), "AB");
}

TEST_F(Zelkfos, BlockReadAndWrite)
{
    installCom1();
    const pcmodel::FarAddress buffer = machine.allocateFar(256);
    const uint16_t segment = platform::farSegment(buffer);
    receive(0, "block of bytes");
    Registers r = int14(0x1800, 0, 0, 100, segment, 0);
    EXPECT_EQ(r.ax, 14);
    std::string got;
    for (uint16_t i = 0; i < 14; ++i)
        got += static_cast<char>(machine.farRead(buffer, i));
    EXPECT_EQ(got, "block of bytes");
    EXPECT_EQ(int14(0x1800, 0, 0, 100, segment, 0).ax, 0) << "no wait";

    for (uint16_t i = 0; i < 200; ++i)
        machine.farWrite(buffer, i, static_cast<uint8_t>('a' + i % 26));
    EXPECT_EQ(int14(0x1900, 0, 0, 200, segment, 0).ax, 200);
    dispatch(0x0800, 0);
    EXPECT_EQ(device1.receivedText().size(), 200u);
    EXPECT_EQ(device1.receivedText().substr(0, 3), "abc");
    machine.releaseFar(buffer);
}

// 1Bh's structure as the interface document lays it out (19 bytes), cut short at CX.
TEST_F(Zelkfos, DriverInformation)
{
    installCom1();
    receive(0, "abc");
    const pcmodel::FarAddress buffer = machine.allocateFar(32);
    const uint16_t segment = platform::farSegment(buffer);
    auto word = [&](uint16_t at) { return machine.farRead(buffer, at) | machine.farRead(buffer, at + 1) << 8; };
    EXPECT_EQ(int14(0x1B00, 0, 0, 32, segment, 0).ax, 19);
    EXPECT_EQ(word(0), 19);
    EXPECT_EQ(machine.farRead(buffer, 2), 5);
    // (The identification string the pointer at 4 names is in the program's code segment, which the
    // model has no memory for: tools/bench/fossil_count.py reads it from the shipped program.)
    EXPECT_EQ(word(8), 4096);
    EXPECT_EQ(word(10), 4093) << "free: the size less the 3 waiting";
    EXPECT_EQ(word(12), 2048);
    EXPECT_EQ(word(14), 2048) << "an empty output ring has all of its size free";
    EXPECT_EQ(machine.farRead(buffer, 18), 0xE0) << "9600";
    EXPECT_EQ(int14(0x1B00, 0, 0, 4, segment, 0).ax, 4);
    machine.releaseFar(buffer);
}

TEST_F(Zelkfos, RateAndFormat)
{
    installCom1();
    struct Case {
        uint8_t al;
        uint16_t divisor;
        uint8_t lcr;
    };
    for (const Case& c : {Case{0x03, 6, 0x03}, Case{0x23, 3, 0x03}, Case{0x43, 384, 0x03}, Case{0xE3, 12, 0x03},
                          Case{0xBE, 48, 0x1E}, Case{0xBA, 48, 0x1A}, Case{0x8F, 96, 0x0F}}) {
        SCOPED_TRACE(c.al);
        Registers r = int14(static_cast<uint16_t>(c.al), 0);
        EXPECT_EQ(r.ax & 0x0008, 0x0008) << "the status comes back";
        EXPECT_EQ(machine.com(0).divisor(), c.divisor);
        EXPECT_EQ(machine.com(0).peek(pcmodel::RegisterName::lcr), c.lcr);
    }
}

TEST_F(Zelkfos, LockedRateTakesTheFormatOnly)
{
    ASSERT_EQ(run({"/P:1", "/L:115200"}), 0) << output();
    EXPECT_EQ(machine.com(0).divisor(), 1);
    int14(0x00FE, 0);  // 9600, even parity, 2 stop bits, 7 bits
    EXPECT_EQ(machine.com(0).divisor(), 1);
    EXPECT_EQ(machine.com(0).peek(pcmodel::RegisterName::lcr), 0x1E);
}

TEST_F(Zelkfos, FlowControlAndCtrlCChecking)
{
    installCom1();
    // Bit 0 obeys the peer's XOFF and XON, bit 3 sends them, bit 1 is RTS/CTS.
    const struct {
        uint16_t ax;
        uint16_t flow;
    } cases[] = {{0x0F02, FlowControl::rtsCts},       {0x0F01, FlowControl::obeysXonXoff},
                 {0x0F08, FlowControl::sendsXonXoff}, {0x0F09, FlowControl::xonXoff},
                 {0x0FFB, FlowControl::xonXoff | FlowControl::rtsCts}, {0x0F00, FlowControl::none}};
    for (const auto& c : cases) {
        int14(c.ax, 0);
        EXPECT_EQ(com1Block.flow, c.flow) << std::hex << c.ax;
    }
    // Sending them only, the peer's 11h and 13h are data.
    int14(0x0F08, 0);
    receive(0, "\x11\x13");
    EXPECT_EQ(dispatch(0x0200, 0).ax, 0x11);
    EXPECT_EQ(dispatch(0x0200, 0).ax, 0x13);
    int14(0x0F00, 0);

    // ^C and ^K are reported as they arrive and kept out of the input while 10h checks for them.
    EXPECT_EQ(int14(0x1001, 0).ax, 0);
    device1.sendAt(machine.now(), "a\x03" "b\x0B");
    machine.advance(10 * ms);
    EXPECT_EQ(int14(0x1001, 0).ax, 1) << "^C come, nothing read";
    EXPECT_EQ(int14(0x1001, 0).ax, 0) << "reported once";
    EXPECT_EQ(dispatch(0x0200, 0).ax, 'a');
    EXPECT_EQ(dispatch(0x0200, 0).ax, 'b');
    EXPECT_EQ(int14(0x0C00, 0).ax, 0xFFFF);
    int14(0x1000, 0);
    receive(0, "\x03");
    EXPECT_EQ(int14(0x1000, 0).ax, 0) << "not checking: data";
    EXPECT_EQ(dispatch(0x0200, 0).ax, 0x03);
}

// 1Ah holds the break until told to end it; 14h's watchdog reboots the machine at the first tick without
// carrier (on the model nothing answers at the reset entry, and the machine stops there).
TEST_F(Zelkfos, BreakAndWatchdog)
{
    installCom1();
    int14(0x1A01, 0);
    machine.advance(30 * ms);
    EXPECT_TRUE(device1.breakOn());
    int14(0x1A00, 0);
    machine.advance(ms);
    EXPECT_FALSE(device1.breakOn());
    int14(0x1A01, 0);
    int14(0x0500, 0);
    machine.advance(ms);
    EXPECT_FALSE(device1.breakOn()) << "deactivating ends it";

    // Starting a break ends the hold of the peer's XOFF: the byte written under it goes.
    int14(0x0F01, 0);
    device1.sendAt(machine.now(), std::string(1, '\x13'));
    machine.advance(10 * ms);  // the FIFO's character timeout, four characters after it
    EXPECT_EQ(int14(0x0B7A, 0).ax, 1);
    machine.advance(5 * ms);
    EXPECT_EQ(int14(0x0300, 0).ax & 0x4000, 0) << "held by the XOFF";
    int14(0x1A01, 0);
    machine.advance(5 * ms);
    int14(0x1A00, 0);
    EXPECT_EQ(int14(0x0300, 0).ax & 0x4000, 0x4000) << "sent";
    int14(0x0F00, 0);

    device1.setModemLineAt(machine.now(), pcmodel::ModemLine::dcd, true);
    machine.advance(ms);
    int14(0x1401, 0);
    EXPECT_NO_THROW(machine.raiseInterrupt(0x1C));
    device1.setModemLineAt(machine.now(), pcmodel::ModemLine::dcd, false);
    machine.advance(ms);
    EXPECT_ANY_THROW(machine.raiseInterrupt(0x1C));
    int14(0x1400, 0);
    EXPECT_NO_THROW(machine.raiseInterrupt(0x1C));
}

// A keyboard break goes on to the system and sets the flag byte an activation named (04h, BX=4F50h).
TEST_F(Zelkfos, KeyboardBreakSetsTheCtrlCFlag)
{
    installCom1();
    const pcmodel::FarAddress flag = machine.allocateFar(16);
    int14(0x0400, 0, Fossil::ctrlCFlagKey, 0, platform::farSegment(flag));
    machine.raiseInterrupt(0x1B);
    EXPECT_EQ(machine.defaultHandlerRuns(0x1B), 1u);
    machine.raiseInterrupt(0x1C);
    EXPECT_EQ(machine.farRead(flag, 0), 1);
    EXPECT_EQ(int14(0x1000, 0).ax, 1);
    machine.releaseFar(flag);
}

TEST_F(Zelkfos, TimerTickChain)
{
    installCom1();
    Registers r = int14(0x0700);
    EXPECT_EQ(r.ax, 0x121C);
    EXPECT_EQ(r.dx, 55);
    const pcmodel::FarAddress routine = platform::entryAddress(tickRoutine);
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_EQ(int14(0x1601, platform::farOffset(routine), 0, 0, platform::farSegment(routine)).ax, 0);
    EXPECT_EQ(int14(0x1601, platform::farOffset(routine), 0, 0, platform::farSegment(routine)).ax, 0xFFFF);
    machine.raiseInterrupt(0x1C);
    EXPECT_EQ(tickRoutineRuns, 4u);
    EXPECT_EQ(machine.defaultHandlerRuns(0x1C), 1u) << "the previous handler ran too";
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_EQ(int14(0x1600, platform::farOffset(routine), 0, 0, platform::farSegment(routine)).ax, 0);
    EXPECT_EQ(int14(0x1600, platform::farOffset(routine), 0, 0, platform::farSegment(routine)).ax, 0xFFFF);
    machine.raiseInterrupt(0x1C);
    EXPECT_EQ(tickRoutineRuns, 4u);
}

TEST_F(Zelkfos, PortsNotServedGoToThePreviousHandler)
{
    installCom1();
    for (uint16_t port : {uint16_t{1}, uint16_t{3}, uint16_t{7}}) {
        biosSerialCalls = 0;
        EXPECT_EQ(int14(0x0300, port).ax, 0x6000);
        EXPECT_EQ(biosSerialCalls, 1u);
        EXPECT_EQ(biosSerialPort, port);
    }
    biosSerialCalls = 0;
    EXPECT_NE(int14(0x0300, 0).ax, 0x6000);
    EXPECT_EQ(biosSerialCalls, 0u);
}

// A call that arrives while another is under way (from a timer hook, say) may have interrupted that one
// halfway through a ring or a register's read and write-back: it changes neither, answering "nothing
// done", and still reports the status.
TEST_F(Zelkfos, ANestedCallLeavesTheRingsAlone)
{
    installCom1();
    receive(0, "q");
    EXPECT_EQ(dispatch(0x0B41, 0, 0, 0, 0, 1).ax, 0);
    EXPECT_EQ(dispatch(0x0200, 0, 0, 0, 0, 1).ax, 0xFFFF);
    EXPECT_EQ(dispatch(0x0A00, 0, 0, 0, 0, 1).ax & 0x0100, 0x0100);
    EXPECT_EQ(dispatch(0x0C00, 0, 0, 0, 0, 1).ax, 'q');
    EXPECT_EQ(dispatch(0x0300, 0, 0, 0, 0, 1).ax & 0x6100, 0x6100);
    dispatch(0x0600, 0, 0, 0, 0, 1);
    EXPECT_TRUE(device1.dtr()) << "a register read and written back by the call it interrupted";
    int14(0x0600, 0);
    EXPECT_EQ(dispatch(0x0400, 0, 0, 0, 0, 1).ax, 0x1954);
    EXPECT_FALSE(device1.dtr()) << "a nested 04h answers, and leaves DTR to the outer call";
    int14(0x0601, 0);
    machine.advance(10 * ms);
    EXPECT_EQ(device1.receivedText(), "");
    EXPECT_EQ(dispatch(0x0200, 0).ax, 'q');
}

}  // namespace
