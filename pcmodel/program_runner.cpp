// The program runner: console streams in place of stdin and stdout, and the program's end as a result.
#include "program_runner.h"

#include <stdio.h>

#include "fault.h"
#include "machine.h"

namespace pcmodel {

namespace {

// The program's end, carried from exit() or endByCtrlC() to run().
struct ProgramExit {
    uint8_t status;
    ProgramEnd end;
};

ssize_t cookieRead(void* cookie, char* buffer, size_t size)
{
    return static_cast<ssize_t>(static_cast<Machine*>(cookie)->consoleRead(buffer, size));
}

ssize_t cookieWrite(void* cookie, const char* data, size_t size)
{
    static_cast<Machine*>(cookie)->consoleWrite(data, size);
    return static_cast<ssize_t>(size);
}

}  // namespace

ProgramResult ProgramRunner::run(const std::function<int()>& body)
{
    if (running_)
        fail("a program was started while another is running");
    fflush(stdout);
    cookie_io_functions_t io = {cookieRead, cookieWrite, nullptr, nullptr};
    FILE* input = fopencookie(&machine_, "r", io);
    FILE* output = fopencookie(&machine_, "w", io);
    if (!input || !output)
        fail("cannot make the console streams");
    setvbuf(input, nullptr, _IONBF, 0);
    setvbuf(output, nullptr, _IONBF, 0);

    struct Streams {  // puts the real standard streams back however the program ends
        bool& running;
        FILE* savedIn;
        FILE* savedOut;
        FILE* input;
        FILE* output;
        ~Streams()
        {
            stdin = savedIn;
            stdout = savedOut;
            fclose(input);
            fclose(output);
            running = false;
        }
    } streams{running_, stdin, stdout, input, output};
    stdin = input;
    stdout = output;
    running_ = true;
    CurrentMachine use(machine_);
    try {
        int status = body();
        return ProgramResult{status & 0xFF, ProgramEnd::returned};
    } catch (const ProgramExit& exit) {
        return ProgramResult{exit.status, exit.end};
    }
}

void ProgramRunner::exit(uint8_t status)
{
    if (!running_)
        fail(format("the program exit (status %u) was reached with no program running", status));
    fflush(stdout);
    throw ProgramExit{status, ProgramEnd::exited};
}

void ProgramRunner::endByCtrlC()
{
    if (!running_)
        fail("DOS's Ctrl-C handling ran with no program running");
    throw ProgramExit{0, ProgramEnd::ctrlCTerminated};
}

}  // namespace pcmodel
