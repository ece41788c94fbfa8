// FLOWTEST.COM: flow control on COM1 at 115200 baud through SerialPort, against flow_peer.py.
// Receiving: 64 KiB of a counting pattern, with a stall of a second after every 4 KiB, so that the receive
// ring fills past its high mark each time: only a sender that is throttled keeps every byte.
// Sending: then 4 KiB of the pattern back, which the peer holds off for a second before it takes them and
// answers 'A'.
//   FLOWTEST XON [TRIGGER [RING]]   XON/XOFF; the pattern leaves out the two control bytes
//   FLOWTEST RTS [TRIGGER [RING]]   RTS/CTS; the pattern holds every byte value, 0x11 and 0x13 included
// TRIGGER sets fifoTrigger (default 0); RING 1 sends through the transmit ring (txInterrupts). The program
// prints the UART it finds, sends 'G' once the port is open (the peer waits for it), prints "received N
// lost N dropped N wrong N" and "reply acknowledged" (or "not acknowledged", "not sent"), and exits with 0
// when all 65536 bytes arrived in order, none was dropped and the reply was acknowledged; 1 when not, 2 on
// a bad command line or a port that does not open.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <port_control_block.h>
#include <serial_port.h>

namespace {

constexpr uint32_t totalBytes = 65536;
constexpr uint16_t stallEvery = 4096;
constexpr uint16_t stallMilliseconds = 1000;
// A 4 KiB ring passes its high mark (three quarters) about 0.27 s into a stall at 115200 baud.
constexpr uint16_t ringSize = 4096;
// The peer pauses only while throttled, so a quiet line this long means the sending stopped for good.
constexpr uint16_t quietLimitMilliseconds = 10000;
constexpr char startSignal = 'G';
constexpr uint16_t startAttempts = 20;
constexpr uint16_t startAnswerMilliseconds = 500;
constexpr char acknowledgement = 'A';
constexpr uint16_t replyBytes = 4096;
// The peer holds the program's sending right after the last byte it sends; the hold is on its way behind
// that byte, a character time later.
constexpr uint16_t holdArrivesMilliseconds = 200;
// The peer keeps the program's sending held for a second, then takes the reply at the line rate.
constexpr uint16_t acknowledgementMilliseconds = 10000;

// The pattern's byte at position i: a count through the values the line may carry as data, advanced by
// one more every 256 bytes so that a loss of exactly 256 bytes still shows.
uint8_t patternByte(uint32_t i, bool withoutControlBytes)
{
    uint16_t values = withoutControlBytes ? 254 : 256;
    uint16_t k = static_cast<uint16_t>((i + (i >> 8)) % values);
    if (withoutControlBytes) {
        if (k >= xonByte) ++k;
        if (k >= xoffByte) ++k;
    }
    return static_cast<uint8_t>(k);
}

struct Tally {
    uint32_t received;
    uint32_t wrong;
    uint32_t firstWrong;
};

void checkBlock(const char* block, uint16_t count, bool withoutControlBytes, Tally& tally)
{
    for (uint16_t j = 0; j < count; ++j) {
        if (static_cast<uint8_t>(block[j]) != patternByte(tally.received + j, withoutControlBytes)) {
            if (tally.wrong == 0) tally.firstWrong = tally.received + j;
            ++tally.wrong;
        }
    }
    tally.received += count;
}

// DOSBox connects to the peer once, some time after it starts, and a byte sent before that is lost: the
// start signal goes again until the first byte of the pattern comes, which is put back for the count.
bool startPeer(SerialPort& port)
{
    char first;
    for (uint16_t attempt = 0; attempt < startAttempts; ++attempt) {
        port.putChar(startSignal);
        if (port.getChar(first, startAnswerMilliseconds)) {
            port.ungetChar(first);
            return true;
        }
    }
    return false;
}

// Sends the reply, which the peer holds off at first, and waits for the peer to acknowledge it.
bool sendReply(SerialPort& port, bool withoutControlBytes)
{
    platform::waitMilliseconds(holdArrivesMilliseconds);
    for (uint16_t i = 0; i < replyBytes; ++i)
        port.putChar(static_cast<char>(patternByte(i, withoutControlBytes)));
    char answer = 0;
    return port.getChar(answer, acknowledgementMilliseconds) && answer == acknowledgement;
}

int usage()
{
    printf("usage: FLOWTEST XON|RTS [TRIGGER [RING]]\n");
    return 2;
}

}  // namespace

int programMain(int argc, char* argv[])
{
    if (argc < 2 || argc > 4) return usage();
    bool xon = strcmp(argv[1], "XON") == 0;
    if (!xon && strcmp(argv[1], "RTS") != 0) return usage();
    flowControl = xon ? FlowControl::xonXoff : FlowControl::rtsCts;
    fifoTrigger = argc >= 3 ? static_cast<uint16_t>(atol(argv[2])) : 0;
    txInterrupts = argc == 4 ? static_cast<int16_t>(atol(argv[3])) : 0;

    // FIFO cases prove something only on a UART that has them.
    static const char* const uartNames[] = {"none", "8250", "16450", "16550", "16550A"};
    uint16_t uart = identifyUart(defaultBase[0]);
    printf("uart %s\n", uart < sizeof uartNames / sizeof uartNames[0] ? uartNames[uart] : "unknown");
    SerialPort port(0, divisorFor(115200), LineSettings::dataBits8, LineSettings::parityNone, LineSettings::stopBits1,
                    ringSize, 0, 0, 0);
    if (!port.isOpen()) {
        printf("COM1 cannot be opened\n");
        return 2;
    }
    if (!startPeer(port)) {
        printf("the peer sent nothing\n");
        return 1;
    }

    Tally tally = {0, 0, 0};
    char block[256];
    while (tally.received < totalBytes) {
        uint16_t got = port.read(block, sizeof block, quietLimitMilliseconds);
        checkBlock(block, got, xon, tally);
        if (got < sizeof block) break;
        if (tally.received % stallEvery == 0 && tally.received < totalBytes)
            platform::waitMilliseconds(stallMilliseconds);
    }
    bool receivedAll = tally.received == totalBytes;
    bool acknowledged = receivedAll && sendReply(port, xon);

    uint32_t lost = totalBytes - tally.received;
    printf("received %lu lost %lu dropped %u wrong %lu\n", static_cast<unsigned long>(tally.received),
           static_cast<unsigned long>(lost), port.droppedBytes(), static_cast<unsigned long>(tally.wrong));
    if (tally.wrong != 0) printf("first wrong byte at %lu\n", static_cast<unsigned long>(tally.firstWrong));
    printf("reply %s\n", !receivedAll ? "not sent" : acknowledged ? "acknowledged" : "not acknowledged");
    return lost == 0 && tally.wrong == 0 && port.droppedBytes() == 0 && acknowledged ? 0 : 1;
}
