// PORTSRX.COM: several ports receiving at once, each on its own IRQ or sharing one, against ports_peer.py.
//   PORTSRX PORT:IRQ [PORT:IRQ ...]    PORT 1 to 4 for COM1 to COM4, IRQ 2 to 15
// Opens each port at 115200 baud with FIFOs (trigger 8), sends 'G' (again every half second until the
// first byte comes: the peer waits for it), and takes 64 KiB of the port's own pattern on every port at the
// same time. Afterwards both interrupt controllers' masks and the vectors of IRQ 0 to 15 must be as they
// were before the first open. Prints "COMn received N wrong N dropped N overruns N" per port and "state as
// before" (or what differs); exits with 0 when every byte came in order and the state is as before, 1 when
// not, 2 on a bad command line or a port that does not open.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pic_8259.h>
#include <platform.h>
#include <serial_port.h>

namespace {

constexpr uint32_t totalBytes = 65536;
constexpr uint16_t ringSize = 16384;
constexpr uint16_t maxPorts = 4;
constexpr uint16_t startRepeatMilliseconds = 500;
// The line runs for about six seconds; this long without a byte on a port means it stopped for good.
constexpr uint32_t quietLimitMilliseconds = 10000;

// The peer's pattern for port index p: a count advanced by one more every 256 bytes (so that a loss of
// exactly 256 bytes shows) and offset by port, so that crossed lines show too.
uint8_t patternByte(uint32_t i, uint16_t p) { return static_cast<uint8_t>(i + (i >> 8) + 7u * p); }

struct Machine {
    uint8_t firstMask;
    uint8_t secondMask;
    platform::FarAddress vectors[16];
};

uint8_t vectorOf(uint16_t irq)
{
    return static_cast<uint8_t>(irq < 8 ? Pic::firstVector + irq : Pic::secondVector + irq - 8);
}

Machine readMachine()
{
    Machine m;
    m.firstMask = platform::inByte(Pic::maskPort);
    m.secondMask = platform::inByte(Pic::secondMaskPort);
    for (uint16_t irq = 0; irq < 16; ++irq)
        m.vectors[irq] = platform::getVector(vectorOf(irq));
    return m;
}

bool sameMachine(const Machine& before, const Machine& after)
{
    bool same = true;
    if (before.firstMask != after.firstMask || before.secondMask != after.secondMask) {
        printf("masks %02X %02X, before %02X %02X\n", after.firstMask, after.secondMask, before.firstMask,
               before.secondMask);
        same = false;
    }
    for (uint16_t irq = 0; irq < 16; ++irq) {
        if (before.vectors[irq] != after.vectors[irq]) {
            printf("IRQ %u vector %04X:%04X, before %04X:%04X\n", irq, platform::farSegment(after.vectors[irq]),
                   platform::farOffset(after.vectors[irq]), platform::farSegment(before.vectors[irq]),
                   platform::farOffset(before.vectors[irq]));
            same = false;
        }
    }
    return same;
}

struct Line {
    uint16_t index;
    int16_t irq;
    SerialPort* port;
    uint32_t received;
    uint32_t wrong;
    uint32_t lastByteAt;
    uint32_t startSentAt;
};

int usage()
{
    printf("usage: PORTSRX PORT:IRQ [PORT:IRQ ...]   (PORT 1 to 4, IRQ 2 to 15)\n");
    return 2;
}

}  // namespace

int programMain(int argc, char* argv[])
{
    if (argc < 2 || argc > 1 + maxPorts)
        return usage();
    Line lines[maxPorts];
    uint16_t count = static_cast<uint16_t>(argc - 1);
    for (uint16_t i = 0; i < count; ++i) {
        const char* colon = strchr(argv[i + 1], ':');
        long index = atol(argv[i + 1]);
        long irq = colon != nullptr ? atol(colon + 1) : 0;
        if (colon == nullptr || index < 1 || index > 4 || irq < 2 || irq > 15)
            return usage();
        lines[i] = Line{static_cast<uint16_t>(index - 1), static_cast<int16_t>(irq), nullptr, 0, 0, 0, 0};
    }

    Machine before = readMachine();
    const PortSettings settings = {0, 8, FlowControl::none};
    bool opened = true;
    for (uint16_t i = 0; i < count; ++i) {
        Line& l = lines[i];
        l.port = new SerialPort(static_cast<int16_t>(l.index), divisorFor(115200), LineSettings::dataBits8,
                                LineSettings::parityNone, LineSettings::stopBits1, ringSize, 0, l.irq, 0, settings);
        if (l.port == nullptr || !l.port->isOpen()) {
            printf("COM%u cannot be opened\n", l.index + 1);
            opened = false;
        }
    }

    bool allIn = opened;
    uint32_t now = elapsedMilliseconds();
    for (uint16_t i = 0; i < count; ++i)
        lines[i].lastByteAt = now;
    char block[256];
    for (bool going = opened; going;) {
        going = false;
        now = elapsedMilliseconds();
        for (uint16_t i = 0; i < count; ++i) {
            Line& l = lines[i];
            if (l.received >= totalBytes)
                continue;
            if (now - l.lastByteAt > quietLimitMilliseconds) {
                allIn = false;
                continue;
            }
            going = true;
            // DOSBox connects to the peer some time after it starts, and a 'G' sent before that is lost.
            if (l.received == 0 && now - l.startSentAt >= startRepeatMilliseconds) {
                l.port->putChar('G');
                l.startSentAt = now;
            }
            uint16_t room = static_cast<uint16_t>(totalBytes - l.received < sizeof block ? totalBytes - l.received
                                                                                          : sizeof block);
            uint16_t got = l.port->read(block, room, 0);
            for (uint16_t j = 0; j < got; ++j)
                if (static_cast<uint8_t>(block[j]) != patternByte(l.received + j, l.index))
                    ++l.wrong;
            l.received += got;
            if (got != 0)
                l.lastByteAt = now;
        }
    }

    for (uint16_t i = 0; i < count; ++i) {
        Line& l = lines[i];
        if (l.port == nullptr)
            continue;
        LineErrors errors = l.port->lineErrors();
        printf("COM%u received %lu wrong %lu dropped %u overruns %u\n", l.index + 1,
               static_cast<unsigned long>(l.received), static_cast<unsigned long>(l.wrong), l.port->droppedBytes(),
               errors.overruns);
        allIn = allIn && l.received == totalBytes && l.wrong == 0 && l.port->droppedBytes() == 0 && errors.overruns == 0;
    }
    for (uint16_t i = count; i-- > 0;)
        delete lines[i].port;
    bool restored = sameMachine(before, readMachine());
    if (restored)
        printf("state as before\n");
    if (!opened)
        return 2;
    return allIn && restored ? 0 : 1;
}
