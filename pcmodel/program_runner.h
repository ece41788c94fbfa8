// Runs a program on the machine: the C library's standard streams swapped for the console while it
// runs, and its end carried back however it came.
#ifndef PCMODEL_PROGRAM_RUNNER_H
#define PCMODEL_PROGRAM_RUNNER_H

#include <stdint.h>

#include <functional>

namespace pcmodel {

class Machine;

enum class ProgramEnd {
    returned,         // programMain returned its status
    exited,           // the program called exitProgram
    ctrlCTerminated,  // DOS's own Ctrl-C handler ended it (INT 23h at its default): nothing was restored
};
struct ProgramResult {
    int status;  // the exit status, 0..255 as DOS keeps it
    ProgramEnd end;
};

class ProgramRunner {
public:
    // The program's stdin and stdout go through the machine's console calls, as DOS's do.
    explicit ProgramRunner(Machine& machine) : machine_(machine) {}

    // Runs `body` to its end with the machine current and the standard streams on its console.
    ProgramResult run(const std::function<int()>& body);
    bool running() const { return running_; }
    // Both end the running program at once, unwinding to run().
    [[noreturn]] void exit(uint8_t status);
    [[noreturn]] void endByCtrlC();

private:
    Machine& machine_;
    bool running_ = false;
};

}  // namespace pcmodel

#endif
