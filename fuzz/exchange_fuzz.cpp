// One side of an XMODEM, YMODEM or ZMODEM exchange (EXCHANGE_PROTOCOL 'X', 'Y' or 'Z', EXCHANGE_SENDING 0
// or 1) on the PC model's COM1, at 115200 baud in virtual time, against a peer whose every byte, pause and
// line event comes from the fuzzer. Files live in a scratch folder. Whatever the peer does:
//   - the exchange ends, with an outcome, within a bounded number of virtual seconds;
//   - the machine is as before (vectors, the 8259, the UART, far memory);
//   - no file appears outside the receiving folder, none that was there changes, every new one has a
//     valid 8.3 name, and a file that failed is never left under its final name;
//   - in the checked mode the peer frames every block and subpacket itself, intact ones holding 7-bit
//     data and damaged ones a byte with bit 7 set and the check value of the intact data: no byte with
//     bit 7 set may then reach a received file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <serial_port.h>

#include "link.h"
#include "pcmodel/machine.h"
#include "pcmodel/machine_state.h"
#include "session.h"
#include "fuzz_peer.h"
#include "support.h"
#include "xmodem.h"
#include "zmodem.h"

#ifndef EXCHANGE_PROTOCOL
#error "EXCHANGE_PROTOCOL must be 'X', 'Y' or 'Z'"
#endif

using fuzzing::FuzzPeer;
using fuzzing::Input;
using fuzzing::ms;
using fuzzing::tracing;
using pcmodel::Microseconds;

namespace {

const bool sending = EXCHANGE_SENDING;
const char protocol = EXCHANGE_PROTOCOL;

std::string hostPath(const std::string& dosPath)
{
    std::string p = dosPath;
    for (char& c : p)
        if (c == '\\')
            c = '/';
    return p;
}

// Checks each file's end as the protocol reports it.
class Checker : public transfer::Observer {
public:
    void fileStarted(const transfer::FileProgress&) override {}
    void fileProgress(const transfer::FileProgress&) override {}
    void fileFinished(const transfer::FileProgress& p, const transfer::Outcome& outcome) override
    {
        ++finished;
        if (sending)
            return;
        std::string name = p.name ? hostPath(p.name) : "";
        if (outcome.failure == transfer::Failure::none) {
            FUZZ_CHECK(fuzzing::exists(name), "a file received is not there: " + name);
        } else {
            FUZZ_CHECK(name.empty() || !fuzzing::exists(name) || preexisting(name),
                       "a failed file is left under its final name: " + name);
            if (p.keptAs != nullptr)
                FUZZ_CHECK(fuzzing::exists(hostPath(p.keptAs)), std::string("a kept file is not there: ") + p.keptAs);
        }
    }
    bool preexisting(const std::string& name) const
    {
        for (const std::string& e : existing)
            if (e == name)
                return true;
        return false;
    }
    std::vector<std::string> existing;
    unsigned finished = 0;
};

// The files that are there before each run: a receiver must leave them as they are.
const char* const existingFiles[] = {"OUT/REPORT.TXT", "OUT/DATA.BIN", "OUT/FILE", "OUT/RECV.BIN", "OUT/_CON"};
const char existingText[] = "was here first\n";

std::string sourceText(size_t length)
{
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i)
        s[i] = static_cast<char>("ZELK sends this\r\n\x18\x11\x13\x7F\xFF"[i % 22]);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzzing::ScratchFolder scratch;
    static bool inScratch = chdir(scratch.path().c_str()) == 0;
    FUZZ_CHECK(inScratch, "cannot enter the scratch folder");
    scratch.clear();
    fuzzing::resetDriverState();

    Input in(data, size);
    uint8_t setup = in.byte();
    bool checked = setup & 0x01;
    bool quietAtEnd = setup & 0x02;  // else the peer cancels when its script is over
    bool crcOption = !(setup & 0x04);
    bool longOption = setup & 0x08;
    bool resume = setup & 0x10;
    bool escape = setup & 0x20;
    mkdir("OUT", 0755);
    mkdir("SRC", 0755);
    Checker checker;
    for (const char* name : existingFiles) {
        fuzzing::writeFile(name, existingText);
        checker.existing.push_back(name);
    }
    fuzzing::writeFile("SRC/A.TXT", sourceText(3000));
    fuzzing::writeFile("SRC/B.BIN", sourceText(200));
    fuzzing::writeFile("OUT/DATA.BI$", sourceText(700));  // a partial file, for a resume
    std::string before = scratch.listing();

    pcmodel::Machine machine;
    pcmodel::CurrentMachine current(machine);
    FuzzPeer peer(in, checked, !quietAtEnd);
    machine.connect(0, peer);
    pcmodel::MachineState start = machine.snapshot();
    Microseconds startedAt = machine.now();
    bool ended = false;
    transfer::Outcome outcome{transfer::Failure::none, 0};
    machine.runAsProgram([&]() {
        txInterrupts = 1;
        fifoTrigger = 8;
        SerialPort port(0, 1, 3, 0x00, 0x00, sending ? 2048 : 16384, 0, 0, 0);
        FUZZ_CHECK(port.isOpen(), "COM1 does not open");
        transfer::Link link(port, nullptr);
        const char* const paths[] = {"SRC\\A.TXT", "SRC\\B.BIN", "SRC\\NONE.TXT"};
        transfer::XmodemOptions x{crcOption, longOption};
        transfer::ZmodemOptions z{resume, escape};
        if (protocol == 'X')
            outcome = sending ? transfer::xmodemSend(link, paths[0], x, checker)
                              : transfer::xmodemReceive(link, "OUT\\RECV.BIN", x, checker);
        else if (protocol == 'Y')
            outcome = sending ? transfer::ymodemSend(link, paths, 3, checker)
                              : transfer::ymodemReceive(link, "OUT", checker);
        else
            outcome = sending ? transfer::zmodemSend(link, paths, 3, z, checker)
                              : transfer::zmodemReceive(link, "OUT", z, checker);
        ended = true;
        return 0;
    });
    FUZZ_CHECK(ended, "the exchange did not come to its end");
    Microseconds took = machine.now() - startedAt;
    // What the line does after the close is not the program's: a byte still in the transmitter finishes.
    machine.advance(200 * ms);
    if (tracing())
        fprintf(stderr, "took %llu ms of virtual time, %u operations, outcome: %s\n",
                static_cast<unsigned long long>(took / 1000), peer.ops(), transfer::describe(outcome));
    Microseconds bound = peer.delays() + (peer.ops() + 4) * 30 * 1000 * ms + 200 * 1000 * ms;
    FUZZ_CHECK(took <= bound, "the exchange took " + std::to_string(took / 1000) + " ms of virtual time, over " +
                                  std::to_string(bound / 1000));
    pcmodel::MachineState end = machine.snapshot();
    // What the peer drives (the modem inputs, bytes and breaks that arrive after the port closed) is not
    // the program's to restore.
    end.com[0].msr = start.com[0].msr;
    end.com[0].lsr = static_cast<uint8_t>((end.com[0].lsr & 0x60) | (start.com[0].lsr & ~0x60));
    end.com[0].receiveCount = start.com[0].receiveCount;
    FUZZ_CHECK(end == start, "the machine is not as before:\n" + pcmodel::describeDifferences(start, end));

    // The files: what was there is unchanged, and anything new is a valid name in OUT.
    for (const char* name : existingFiles)
        FUZZ_CHECK(fuzzing::readFile(name) == existingText, std::string("an existing file changed: ") + name);
    FUZZ_CHECK(fuzzing::readFile("SRC/A.TXT") == sourceText(3000), "a file sent changed");
    std::string after = scratch.listing();
    size_t from = 0;
    while (from < after.size()) {
        size_t newline = after.find('\n', from);
        std::string path = after.substr(from, newline - from);
        from = newline + 1;
        if (before.find(path + "\n") != std::string::npos)
            continue;
        FUZZ_CHECK(!sending, "a sender made a file: " + path);
        FUZZ_CHECK(path.compare(0, 4, "OUT/") == 0, "a file outside the folder: " + path);
        std::string leaf = path.substr(4);
        FUZZ_CHECK(fuzzing::isDosName(leaf), "a file whose name is not 8.3: " + path);
        if (checked) {
            std::string contents = fuzzing::readFile(path);
            for (char c : contents)
                FUZZ_CHECK((static_cast<uint8_t>(c) & 0x80) == 0,
                           "a damaged block or subpacket reached " + path);
        }
    }
    return 0;
}
