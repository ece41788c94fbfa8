// A whole program on the PC model (PROGRAM_ZXFER or PROGRAM_ZELKDEMO): its command line, its console
// input, Ctrl-Break and Ctrl-C at times, and a device on COM1 whose every byte, break and modem-line
// change comes from the fuzzer (fuzz_peer.h). Whatever they are, the program ends within a bounded
// number of virtual seconds, with the machine as before (vectors, the 8259, the UART, far memory), and
// no file it found changed.
//
// The input: [setup] [argument count] arguments (NUL-terminated) [console text] (NUL-terminated) then
// the peer's script. setup: bit 0 the peer cancels at its script's end, bits 1-2 Ctrl-Break or Ctrl-C,
// pressed at [time] (tenths of a second).
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_peer.h"
#include "pcmodel/fault.h"
#include "pcmodel/machine.h"
#include "pcmodel/machine_state.h"
#include "support.h"

using fuzzing::FuzzPeer;
using fuzzing::Input;
using fuzzing::ms;
using pcmodel::Microseconds;

int programMain(int argc, char* argv[]);

#ifdef PROGRAM_KEEPS_HEAP_AT_BREAK
// zelkdemo's port lives on the heap, and the break shutdown ends the program where it stands, as DOS
// does (which frees the program's memory whole): not a leak of the program's.
extern "C" const char* __lsan_default_suppressions() { return "leak:programMain\n"; }
#endif

namespace {

const char* const existingFiles[] = {"OUT/REPORT.TXT", "OUT/FILE", "RECV.BIN", "SRC/A.TXT"};
const char existingText[] = "was here first\n";

// An argument that names a place outside the scratch folder is not the fuzzer's to give: the program
// would rightly write there.
bool staysInside(const std::string& arg)
{
    bool option = !arg.empty() && (arg[0] == '/' || arg[0] == '-');
    return option || (arg.find("..") == std::string::npos && arg.find(':') == std::string::npos &&
                      (arg.empty() || arg[0] != '\\'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace fuzzing;
    static ScratchFolder scratch;
    static bool inScratch = chdir(scratch.path().c_str()) == 0;
    FUZZ_CHECK(inScratch, "cannot enter the scratch folder");
    scratch.clear();
    resetDriverState();

    Input in(data, size);
    uint8_t setup = in.byte();
    std::vector<std::string> args;
    for (unsigned count = in.byte() % 8; count > 0; --count) {
        std::string arg = in.text();
        if (!staysInside(arg))
            return 0;
        args.push_back(arg);
    }
    std::string typed = in.text();
    Microseconds keyAt = static_cast<Microseconds>(in.byte()) * 100 * ms;

    mkdir("OUT", 0755);
    mkdir("SRC", 0755);
    for (const char* name : existingFiles)
        writeFile(name, existingText);

    pcmodel::Machine machine;
    pcmodel::CurrentMachine current(machine);
    FuzzPeer peer(in, false, setup & 1);
    machine.connect(0, peer);
    machine.console().type(0, typed);
    machine.console().closeInput();
    if (setup & 2)
        machine.at(keyAt, [&machine]() { machine.pressCtrlBreak(); });
    if (setup & 4)
        machine.at(keyAt, [&machine]() { machine.pressCtrlC(); });
    pcmodel::MachineState start = machine.snapshot();
    pcmodel::ProgramResult result{0, pcmodel::ProgramEnd::returned};
    try {
        result = machine.runProgram(programMain, args);
    } catch (const pcmodel::ModelFault& fault) {
        FUZZ_CHECK(false, std::string("the program made a model fault: ") + fault.what());
    }
    Microseconds took = machine.now();
    // What the line does after the close is not the program's: a byte still in the transmitter finishes.
    machine.advance(200 * ms);
    // Each console line may wait two seconds for its answer; each exchange as the exchange targets allow.
    Microseconds bound = peer.delays() + keyAt + (peer.ops() + typed.size() + 4) * 30 * 1000 * ms +
                         200 * 1000 * ms;
    FUZZ_CHECK(took <= bound, "the program took " + std::to_string(took / 1000) + " ms of virtual time, over " +
                                  std::to_string(bound / 1000));
    if (tracing())
        fprintf(stderr, "took %llu ms of virtual time, status %d\n%s\n", static_cast<unsigned long long>(took / 1000),
                result.status, machine.console().output().c_str());
    if (result.end != pcmodel::ProgramEnd::ctrlCTerminated) {
        // DOS's own Ctrl-C handler ends a program without its restoring anything: nothing to compare then.
        pcmodel::MachineState end = machine.snapshot();
        end.com[0].msr = start.com[0].msr;
        end.com[0].lsr = static_cast<uint8_t>((end.com[0].lsr & 0x60) | (start.com[0].lsr & ~0x60));
        end.com[0].receiveCount = start.com[0].receiveCount;
        FUZZ_CHECK(end == start, "the machine is not as before:\n" + pcmodel::describeDifferences(start, end));
    }
    for (const char* name : existingFiles)
        FUZZ_CHECK(readFile(name) == existingText, std::string("an existing file changed: ") + name);
    return 0;
}
