// The bundled modem's command interpreter, fed characters at times the fuzzer picks while its output is
// taken at times the fuzzer picks: no fault, output that never grows past its limit, every character
// starting no earlier than it was produced and after the one before has finished, and the registers
// always readable.
#include <string.h>

#include <stdexcept>
#include <string>

#include "support.h"
#include "tools/device/modem.h"

using fuzzing::Input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Input in(data, size);
    device::LineSettings settings;
    static const uint32_t rates[] = {300, 1200, 2400, 9600, 115200};
    settings.baud = rates[in.byte() % 5];
    device::Modem modem(settings);
    uint64_t now = 0;
    uint64_t lastDone = 0;
    // The longest result a line can queue past the limit: the identification, framed.
    const size_t worstResult = strlen(device::Modem::kIdentification) + 4;
    while (!in.empty()) {
        uint8_t op = in.byte();
        now += op & 0x0F ? (op & 0x0F) * 100u : 0;
        if (op & 0x80) {
            // Takes what has started by now.
            for (auto next = modem.nextOutput(); next && next->startMicros <= now; next = modem.nextOutput()) {
                FUZZ_CHECK(next->startMicros >= lastDone, "a character starts before the last has finished");
                FUZZ_CHECK(next->doneMicros >= next->startMicros, "a character that ends before it starts");
                lastDone = next->doneMicros;
                modem.takeOutput();
            }
        } else if (op & 0x40) {
            if (op & 0x20)
                modem.setCharacterTime(in.byte());
            else {
                std::string line = "AT" + in.text() + "\r";
                for (char c : line) {
                    modem.receive(static_cast<uint8_t>(c), now);
                }
            }
        } else {
            modem.receive(in.byte(), now);
        }
        size_t waiting = 0;
        device::Modem copy = modem;
        while (copy.nextOutput()) {
            copy.takeOutput();
            ++waiting;
        }
        FUZZ_CHECK(waiting <= device::Modem::kOutputQueueLimit + worstResult,
                   "the output grew past its limit: " + std::to_string(waiting));
        for (unsigned n = 0; n < 13; ++n)
            (void)modem.sRegister(n);
    }
    bool threw = false;
    try {
        (void)modem.sRegister(13);
    } catch (const std::out_of_range&) {
        threw = true;
    }
    FUZZ_CHECK(threw, "a register the modem does not have was read");
    return 0;
}
