// A user's program on the file-transfer module: sends one file over COM1 with XMODEM (CRC-16, 128-byte
// blocks, as the receiver asks), printing how it ended. The receiver is any XMODEM program: rx on Linux,
// ZXFER R X on DOS.
//   sendfile FILE [baud]     (default 115200)
#include <stdio.h>
#include <stdlib.h>

#include <serial_port.h>
#include <transfer/xmodem.h>

namespace {

// Reports the end of the file; the module calls it on the way, too, for a progress line this program
// does without.
class Report : public transfer::Observer {
public:
    void fileStarted(const transfer::FileProgress& progress) override { printf("sending %s\n", progress.name); }
    void fileProgress(const transfer::FileProgress&) override {}
    void fileFinished(const transfer::FileProgress& progress, const transfer::Outcome& outcome) override
    {
        printf("%s: %lu bytes, %s\n", progress.name, static_cast<unsigned long>(progress.bytes),
               transfer::describe(outcome));
    }
};

}  // namespace

int programMain(int argc, char* argv[])
{
    if (argc < 2 || argc > 3) {
        printf("usage: sendfile FILE [baud]\n");
        return 1;
    }
    long baud = argc == 3 ? atol(argv[2]) : 115200;
    if (baud < 300 || baud > 115200) {
        printf("the rate goes from 300 to 115200 baud\n");
        return 1;
    }
    SerialPort port(0, divisorFor(baud), LineSettings::dataBits8, LineSettings::parityNone, LineSettings::stopBits1,
                    2048, 0, 0, 0);
    if (!port.isOpen()) {
        printf("COM1 cannot be opened\n");
        return 2;
    }
    // No break watcher of the program's own: Ctrl-Break ends it through the driver, the port closed.
    transfer::Link link(port, nullptr);
    Report report;
    transfer::XmodemOptions options = {true, false};
    transfer::Outcome outcome = transfer::xmodemSend(link, argv[1], options, report);
    return outcome.failure == transfer::Failure::none ? 0 : 3;
}
