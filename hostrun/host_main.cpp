// main() of a host program: the default PC model machine, wired from the machine's own settings (the
// environment, never the program's arguments), with the real terminal as console and real-time pacing.
//
//   ZELK_COM1 .. ZELK_COM4 = modem:BAUD,DATA,PARITY,STOP | modem:uart | tcp:ADDRESS:PORT | listen:PORT | pty
//                          | tty:DEVICE | none
//   ZELK_COM1_UART .. ZELK_COM4_UART = 8250 | 16450 | 16550A | none (default 16550A; none: no UART fitted)
//   ZELK_COM1_IRQ .. ZELK_COM4_IRQ = 2 to 15, the line the port's card drives (default 4, 3, 4, 3)
//
// Ctrl-C in the terminal is the PC's Ctrl-C; Ctrl-\ stands for Ctrl-Break.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <platform.h>

#include "pcmodel/bridges.h"
#include "pcmodel/fault.h"
#include "pcmodel/machine.h"
#include "settings.h"
#include "tools/device/bundled_device.h"

namespace {

volatile sig_atomic_t ctrlCTyped = 0;
volatile sig_atomic_t ctrlBreakTyped = 0;

void onInterrupt(int) { ctrlCTyped = 1; }
void onQuit(int) { ctrlBreakTyped = 1; }

bool parseVariant(const char* name, pcmodel::UartVariant& variant)
{
    const char* text = getenv(name);
    std::string error;
    if (!hostrun::parseUartSetting(text ? text : "", variant, error)) {
        fprintf(stderr, "%s=%s: %s\n", name, text, error.c_str());
        return false;
    }
    return true;
}

bool parseIrq(const char* name, uint8_t& irq)
{
    const char* text = getenv(name);
    std::string error;
    if (!hostrun::parseIrqSetting(text ? text : "", irq, error)) {
        fprintf(stderr, "%s=%s: %s\n", name, text, error.c_str());
        return false;
    }
    return true;
}

// Wires one COM port from its setting; false (after a message) when the setting is wrong.
bool wire(pcmodel::Machine& machine, int index)
{
    std::string name = "ZELK_COM" + std::to_string(index + 1);
    const char* text = getenv(name.c_str());
    std::string setting = text ? text : "none";
    std::string error;
    std::unique_ptr<pcmodel::LinePeer> peer;
    hostrun::PortSetting parsed;
    if (!hostrun::parsePortSetting(setting, parsed, error)) {
        // reported below
    } else if (parsed.kind == hostrun::PortSetting::Kind::none) {
        return true;
    } else if (!machine.hasUart(index)) {
        error = "no UART is fitted at this port (" + name + "_UART=none)";
    } else {
        switch (parsed.kind) {
        case hostrun::PortSetting::Kind::modem:
            peer = makeBundledModem(parsed.modem);
            if (!peer)
                error = "the modem settings were not accepted";
            break;
        case hostrun::PortSetting::Kind::tcp:
            peer = pcmodel::makeTcpClientBridge(parsed.address, parsed.port, error);
            break;
        case hostrun::PortSetting::Kind::listen: peer = pcmodel::makeTcpListenBridge(parsed.port, error); break;
        case hostrun::PortSetting::Kind::pty: {
            std::string slave;
            peer = pcmodel::makePtyBridge(slave, error);
            if (peer)
                fprintf(stderr, "COM%d is on %s\n", index + 1, slave.c_str());
            break;
        }
        case hostrun::PortSetting::Kind::tty: peer = pcmodel::makeTtyBridge(parsed.device, error); break;
        case hostrun::PortSetting::Kind::none: break;
        }
    }
    if (!peer) {
        fprintf(stderr, "%s=%s: %s\n", name.c_str(), setting.c_str(), error.c_str());
        return false;
    }
    machine.connect(index, std::move(peer));
    return true;
}

// Carries the terminal's Ctrl-C and Ctrl-\ into the machine, every few milliseconds.
void watchKeyboard(pcmodel::Machine& machine)
{
    if (ctrlCTyped) {
        ctrlCTyped = 0;
        machine.pressCtrlC();
    }
    if (ctrlBreakTyped) {
        ctrlBreakTyped = 0;
        machine.pressCtrlBreak();
    }
    machine.at(machine.now() + 5000, [&machine]() { watchKeyboard(machine); });
}

}  // namespace

int main(int argc, char* argv[])
{
    pcmodel::MachineConfig config;
    if (!parseVariant("ZELK_COM1_UART", config.com1) || !parseVariant("ZELK_COM2_UART", config.com2) ||
        !parseVariant("ZELK_COM3_UART", config.com3) || !parseVariant("ZELK_COM4_UART", config.com4) ||
        !parseIrq("ZELK_COM1_IRQ", config.irq[0]) || !parseIrq("ZELK_COM2_IRQ", config.irq[1]) ||
        !parseIrq("ZELK_COM3_IRQ", config.irq[2]) || !parseIrq("ZELK_COM4_IRQ", config.irq[3]))
        return 2;
    try {
        pcmodel::Machine machine(config);
        for (int port = 0; port < pcmodel::Machine::ports; ++port)
            if (!wire(machine, port))
                return 2;
        machine.console().connectTerminal(STDIN_FILENO, STDOUT_FILENO);
        machine.setRealTime(true);
        signal(SIGINT, onInterrupt);
        signal(SIGQUIT, onQuit);
        watchKeyboard(machine);
        std::vector<std::string> args(argv + 1, argv + argc);
        pcmodel::ProgramResult result = machine.runProgram(programMain, args);
        if (result.end == pcmodel::ProgramEnd::ctrlCTerminated)
            fprintf(stderr, "\n(the program was ended by DOS's Ctrl-C handling)\n");
        return result.status;
    } catch (const pcmodel::ModelFault& fault) {
        fprintf(stderr, "\n%s\n", fault.what());
        return 3;
    }
}
