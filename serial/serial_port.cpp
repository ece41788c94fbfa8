// Constructing, opening, closing and destroying a port, and the orderly end after a counted break.
#include "serial_port.h"

#include <new>

#include <break_watcher.h>

#include "pic_8259.h"
#include "port_control_block.h"
#include "port_features.h"
#include "uart_8250.h"

namespace {

PortControlBlock* blockFor(int16_t port)
{
    if (port < 0 || port >= static_cast<int16_t>(portCount))
        return nullptr;
    return portBlocks[port];
}

// Another open port than `block`, or null when it is the only one.
PortControlBlock* otherOpenBlock(const PortControlBlock& block)
{
    for (PortControlBlock* other : portBlocks)
        if (other != &block && other->owner != nullptr)
            return other;
    return nullptr;
}

// Reads every register once, twice over, discarding the values: whatever the UART had pending clears.
// RBR to MSR are the base address plus 0 to 6, in this order.
void drainUart(const PortControlBlock& b)
{
    for (int pass = 0; pass < 2; ++pass)
        for (uint16_t offset = UartRegister::receiveBuffer; offset <= UartRegister::modemStatus; ++offset)
            uartRead(static_cast<uint16_t>(b.rbr + offset));
}

bool onSecondController(const PortControlBlock& b) { return b.irq >= Pic::firstIrqOfSecond; }
uint16_t maskPortOf(const PortControlBlock& b) { return onSecondController(b) ? Pic::secondMaskPort : Pic::maskPort; }

// Whether an open port other than `b` has its IRQ on the second controller.
bool secondControllerInUse(const PortControlBlock& b)
{
    for (PortControlBlock* other : portBlocks)
        if (other != &b && other->owner != nullptr && onSecondController(*other))
            return true;
    return false;
}

// The cascade input on the first controller, as the first port on the second controller found it:
// unmasked while any port uses the second, put back when the last of them closes.
uint8_t cascadeFoundMasked;
constexpr uint8_t cascadeBit = 1u << Pic::cascadeIrq;

void openCascade(const PortControlBlock& b)
{
    if (!onSecondController(b) || secondControllerInUse(b))
        return;
    uint8_t mask = static_cast<uint8_t>(uartRead(Pic::maskPort));
    cascadeFoundMasked = mask & cascadeBit;
    if (cascadeFoundMasked)
        uartWrite(Pic::maskPort, static_cast<uint8_t>(mask & ~cascadeBit));
}

void closeCascade(const PortControlBlock& b)
{
    if (!onSecondController(b) || secondControllerInUse(b) || !cascadeFoundMasked)
        return;
    uartWrite(Pic::maskPort, static_cast<uint8_t>(uartRead(Pic::maskPort) | cascadeBit));
}

// An open port other than `b` served on b's line, or null when b has the line to itself.
PortControlBlock* sharerOf(const PortControlBlock& b)
{
    for (PortControlBlock* other : portBlocks)
        if (other != &b && other->onLine && other->irq == b.irq)
            return other;
    return nullptr;
}

// The entry that the vector of b's line must hold for the ports now on it: a port alone has its own, for
// the controller its IRQ is on; several share the line entry of the first of them.
platform::InterruptEntry entryForLine(const PortControlBlock& b)
{
    const PortControlBlock* first = nullptr;
    unsigned ports = 0;
    for (const PortControlBlock* other : portBlocks) {
        if (other->onLine && other->irq == b.irq) {
            if (first == nullptr)
                first = other;
            ++ports;
        }
    }
    if (ports > 1)
        return sharedLineEntries[first->index];
    return onSecondController(*first) ? secondControllerEntries[first->index] : firstControllerEntries[first->index];
}

// The IRQ asked for, when it is one a port can use (2 to 15; 2 is served as 9), else the port's default.
uint16_t irqFor(int16_t asked, uint16_t index)
{
    if (asked == Pic::cascadeIrq)
        return Pic::redirectedIrq2;
    if (asked > Pic::cascadeIrq && asked <= Pic::lastIrq)
        return static_cast<uint16_t>(asked);
    return defaultIrq[index];
}

void releaseStorage(PortControlBlock& b)
{
    if (b.rxBuffer != 0)
        platform::releaseFar(b.rxBuffer);
    b.rxBuffer = 0;
    if (b.txBuffer != 0)
        platform::releaseFar(b.txBuffer);
    b.txBuffer = 0;
    delete b.watcher;
    b.watcher = nullptr;
}

}  // namespace

// The features this constructor may need, linked only where the program names their settings (see
// port_features.h).
#pragma weak fifoTrigger
#pragma weak openFifos
#pragma weak flowControl
#pragma weak flowControlFeature

namespace {
const PortFeatures linkedFeatures = {openFifos, &flowControlFeature};
}  // namespace

// The library-wide settings as they are now, at the open.
SerialPort::SerialPort(int16_t port, uint16_t divisor, int16_t dataBits, int16_t parity, int16_t stopBits,
                       uint16_t bufferSize, int16_t ignoreBreakArgument, int16_t irq, uint16_t baseAddress)
    : block(nullptr),
      baudDivisor(divisor),
      dataBitsCode(dataBits),
      stopBitsCode(stopBits),
      parityCode(parity),
      port(port)
{
    const PortSettings settings = {txInterrupts, &fifoTrigger != nullptr ? fifoTrigger : uint16_t{0},
                                   &flowControl != nullptr ? flowControl : uint16_t{FlowControl::none}};
    start(bufferSize, ignoreBreakArgument, irq, baseAddress, settings, linkedFeatures);
}

void SerialPort::start(uint16_t bufferSize, int16_t ignoreBreakArgument, int16_t irq, uint16_t baseAddress,
                       const PortSettings& settings, const PortFeatures& features)
{
    block = blockFor(port);
    noteOwnByteOperations();
    if (block != nullptr && block->owner == nullptr) {
        ignoreBreak = ignoreBreakArgument;
        openPort(*this, bufferSize, irq, baseAddress, settings, features);
    }
}

SerialPort::~SerialPort()
{
    if (block != nullptr && block->owner == this)
        closePort(*block);
}

int16_t SerialPort::isOpen()
{
    if (block == nullptr || block->rxBuffer == 0)
        return 0;
    if (block->sendsByInterrupt && block->txBuffer == 0)
        return 0;
    return ignoreBreak || !breakCounted(*block);
}

void openPort(SerialPort& object, uint16_t bufferSize, int16_t irq, uint16_t baseAddress,
              const PortSettings& settings, const PortFeatures& features)
{
    PortControlBlock& b = *object.block;
    b.index = static_cast<uint16_t>(object.port);

    // A ring needs at least one byte; an empty one fails like storage that cannot be had, acquiring nothing.
    if (bufferSize == 0)
        return;
    uint16_t base = baseAddress != 0 ? baseAddress : portBase(b.index);
    // Nor is anything acquired or written for a port with no UART behind it.
    if (!uartPresent(base))
        return;
    // A resident driver's ports leave Ctrl-Break and Ctrl-C to the system: no watcher is installed.
    if (residentDriver == 0) {
        b.watcher = new (std::nothrow) BreakWatcher;
        if (b.watcher == nullptr)
            return;
    }
    b.rxBuffer = platform::allocateFar(bufferSize);
    if (b.rxBuffer == 0) {
        releaseStorage(b);
        return;
    }
    const uint16_t txRingSize = transmitRingSize != 0 ? transmitRingSize : bufferSize;
    if (settings.txInterrupts) {
        b.txBuffer = platform::allocateFar(txRingSize);
        if (b.txBuffer == 0) {
            releaseStorage(b);
            return;
        }
    }
    b.owner = &object;
    b.sendsByInterrupt = settings.txInterrupts != 0;

    b.irq = irqFor(irq, b.index);
    b.irqMask = irqMasks[b.irq & 7];
    b.vector = onSecondController(b) ? b.irq - Pic::firstIrqOfSecond + Pic::secondVector : b.irq + Pic::firstVector;
    const uint16_t maskPort = maskPortOf(b);
    // A line another port is on keeps the vector and mask bit as that port's open found them: whichever
    // of them closes last puts those back.
    const PortControlBlock* sharer = sharerOf(b);
    b.savedVector = sharer != nullptr ? sharer->savedVector : platform::getVector(static_cast<uint8_t>(b.vector));

    uint16_t* addresses[10] = {&b.rbr, &b.thr, &b.dll, &b.dlm, &b.ier, &b.iir, &b.lcr, &b.mcr, &b.lsr, &b.msr};
    for (int i = 0; i < 10; ++i)
        *addresses[i] = static_cast<uint16_t>(base + registerOffsets[i]);

    b.rxRead = 0;
    b.rxWrite = 0;
    b.rxSize = bufferSize;
    if (settings.txInterrupts) {
        b.txOut = 0;
        b.txIn = 0;
        b.txSize = txRingSize;
        b.txActive = 0;
    }
    b.flow = features.flowControl != nullptr
                 ? static_cast<uint8_t>(settings.flowControl & (FlowControl::rtsCts | FlowControl::xonXoff))
                 : uint8_t{0};
    b.flowOps = b.flow != 0 ? features.flowControl : nullptr;
    b.fastCondition = b.flow == 0 ? InterruptIdent::receivedData : 0xFF;
    b.rxHighMark = static_cast<uint16_t>(bufferSize - bufferSize / 4);
    b.rxLowMark = static_cast<uint16_t>(bufferSize / 4);
    b.txStallMs = static_cast<uint16_t>(object.baudDivisor / 2 + 20);
    b.rxThrottled = 0;
    b.txHeld = 0;
    b.txStalled = 0;
    b.pendingControl = 0;
    b.overruns = 0;
    b.parityErrors = 0;
    b.framingErrors = 0;
    b.breaks = 0;

    b.savedIer = static_cast<uint8_t>(uartRead(b.ier));
    b.savedLcr = static_cast<uint8_t>(uartRead(b.lcr));
    b.savedMcr = static_cast<uint8_t>(uartRead(b.mcr));
    uint8_t picMask = static_cast<uint8_t>(uartRead(maskPort));
    b.savedPicMask = sharer != nullptr ? sharer->savedPicMask : picMask;

    // The IRQ stays masked at the controller while the UART is programmed and the vector changes.
    uartWrite(maskPort, static_cast<uint8_t>(picMask | ~b.irqMask));
    // FIFO control on UARTs that have one: off, unless the program asked for them and the UART is a 16550A.
    b.uartType = UartType::none;
    b.rxBurst = 1;
    b.txBurst = 1;
    uint8_t fifoControl = FifoControl::off;
    if (settings.fifoTrigger != 0 && features.openFifos != nullptr)
        fifoControl = features.openFifos(b, base, settings.fifoTrigger);
    uartWrite(b.iir, fifoControl);

    uint8_t lineCode = static_cast<uint8_t>(object.dataBitsCode | object.parityCode | object.stopBitsCode);
    uartWrite(b.lcr, lineCode | LineControl::divisorLatchAccess);
    b.savedDll = static_cast<uint8_t>(uartRead(b.dll));
    uartWrite(b.dll, static_cast<uint8_t>(object.baudDivisor & 0xFF));
    b.savedDlm = static_cast<uint8_t>(uartRead(b.dlm));
    uartWrite(b.dlm, static_cast<uint8_t>(object.baudDivisor >> 8));
    uartWrite(b.lcr, lineCode & LineControl::withoutDivisorLatch);
    uartWrite(b.mcr, ModemControl::open);
    uartWrite(b.ier, InterruptEnable::receiveSide);
    drainUart(b);
    if ((b.flow & FlowControl::rtsCts) && (uartRead(b.msr) & ModemStatus::cts) == 0)
        b.txHeld = TransmitHold::clearToSendLow;

    b.onLine = 1;
    platform::setVector(static_cast<uint8_t>(b.vector), platform::entryAddress(entryForLine(b)));
    uartWrite(maskPort, static_cast<uint8_t>(uartRead(maskPort) & b.irqMask));
    openCascade(b);
}

void closePort(PortControlBlock& b)
{
    // What was written goes out before the UART changes: the ring drains while the service still runs.
    drainTransmitter(b);
    // Masked first: from here on the interrupt service cannot run on this block.
    const uint16_t maskPort = maskPortOf(b);
    uartWrite(maskPort, static_cast<uint8_t>(uartRead(maskPort) | ~b.irqMask));
    b.onLine = 0;
    uartWrite(b.ier, b.savedIer);
    uartWrite(b.mcr, b.savedMcr);
    uartWrite(b.lcr, b.savedLcr | LineControl::divisorLatchAccess);
    uartWrite(b.dll, b.savedDll);
    uartWrite(b.dlm, b.savedDlm);
    uartWrite(b.lcr, b.savedLcr);
    // An open that identified the UART leaves its FIFOs on or off as it found them.
    if (b.uartType != UartType::none)
        uartWrite(b.iir, b.fifosFound != 0 ? FifoControl::enable | FifoControl::trigger14 : FifoControl::off);
    drainUart(b);
    if (const PortControlBlock* sharer = sharerOf(b)) {
        // The ports left on the line go on: their entry in the vector, the line unmasked again.
        platform::setVector(static_cast<uint8_t>(b.vector), platform::entryAddress(entryForLine(*sharer)));
        uartWrite(maskPort, static_cast<uint8_t>(uartRead(maskPort) & b.irqMask));
    } else {
        platform::setVector(static_cast<uint8_t>(b.vector), b.savedVector);
        if ((b.savedPicMask & ~b.irqMask) == 0)
            uartWrite(maskPort, static_cast<uint8_t>(uartRead(maskPort) & b.irqMask));
    }
    closeCascade(b);

    // The watcher that hooked Ctrl-Break and Ctrl-C must outlive this port while another one is open,
    // or the system's own handling would end the program with that port still hooked. Watchers differ only
    // in which one installed, so another open port takes this one and this port gives up that port's; the
    // record, and any break counted in it, stays as it is.
    PortControlBlock* other = otherOpenBlock(b);
    if (b.watcher != nullptr && b.watcher->isOwner() && other != nullptr) {
        BreakWatcher* installing = b.watcher;
        b.watcher = other->watcher;
        other->watcher = installing;
    }
    releaseStorage(b);
    b.owner = nullptr;
}

bool uartPresent(uint16_t base)
{
    uint8_t ident = static_cast<uint8_t>(uartRead(static_cast<uint16_t>(base + UartRegister::interruptIdent)));
    uint8_t enable = static_cast<uint8_t>(uartRead(static_cast<uint16_t>(base + UartRegister::interruptEnable)));
    return (ident & InterruptIdent::alwaysZero) == 0 && (enable & InterruptEnable::unusedBits) == 0;
}

namespace {
BreakHandler breakHandler;
}  // namespace

void setBreakHandler(BreakHandler handler) { breakHandler = handler; }

void breakShutdown()
{
    for (PortControlBlock* block : portBlocks)
        if (block->owner != nullptr)
            closePort(*block);
    // Taken before the call: a handler that ends up here again (it must not, but a port operation on a
    // closed port is harmless) does not run twice.
    BreakHandler handler = breakHandler;
    breakHandler = nullptr;
    if (handler != nullptr) {
        platform::enableInterrupts();
        handler();
    }
    platform::exitProgram(0);
}

uint32_t elapsedMilliseconds() { return platform::milliseconds(); }
