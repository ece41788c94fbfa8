// Constructing, opening, closing and destroying a port, and the orderly end after a counted break.
#include "serial_port.h"

#include <new>
#include <stddef.h>

#include <break_watcher.h>

#include "pic_8259.h"
#include "port_control_block.h"
#include "port_features.h"
#include "uart_8250.h"

namespace {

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
            readRegister(b, offset);
}

bool onSecondController(const PortControlBlock& b) { return b.irq >= Pic::firstIrqOfSecond; }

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
    const PortControlBlock* first = &b;
    for (const PortControlBlock* other : portBlocks) {
        if (other->onLine && other->irq == b.irq) {
            first = other;
            break;
        }
    }
    if (sharerOf(*first) != nullptr)
        return sharedLineEntries[first->index];
    return first->second != nullptr ? first->second->entries[first->index] : firstControllerEntries[first->index];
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
#pragma weak blockTransfers
#pragma weak runPathsFeature

// The library-wide settings as they are now, at the open.
SerialPort::SerialPort(const SecondControllerFeature* lines, int16_t port, uint16_t divisor, int16_t dataBits,
                       int16_t parity, int16_t stopBits, uint16_t bufferSize, int16_t ignoreBreakArgument,
                       int16_t irq, uint16_t baseAddress)
    : block(nullptr),
      baudDivisor(divisor),
      dataBitsCode(dataBits),
      stopBitsCode(stopBits),
      parityCode(parity),
      port(port)
{
    openSettings = {txInterrupts, &fifoTrigger != nullptr ? fifoTrigger : uint16_t{0},
                    &flowControl != nullptr ? flowControl : uint16_t{FlowControl::none}};
    const bool runs = &blockTransfers != nullptr && blockTransfers != 0;
    openFeatures = {openFifos, &flowControlFeature, runs ? &runPathsFeature : nullptr, lines};
    start(bufferSize, ignoreBreakArgument, irq, baseAddress);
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

namespace {

// The open's steps, in this order. Only the first can fail, and it leaves nothing behind when it does.

// The transmit ring's size for a receive ring of bufferSize: transmitRingSize where it is set.
uint16_t transmitRingFor(uint16_t bufferSize)
{
    return transmitRingSize != 0 ? transmitRingSize : bufferSize;
}

// The break watcher (none for a resident driver's ports, which leave Ctrl-Break and Ctrl-C to the
// system) and the rings (a transmit ring only for txInterrupts): whether all were had.
bool acquireStorage(PortControlBlock& b, uint16_t bufferSize, const PortSettings& settings)
{
    if (residentDriver == 0) {
        b.watcher = new (std::nothrow) BreakWatcher;
        if (b.watcher == nullptr)
            return false;
    }
    b.rxBuffer = platform::allocateFar(bufferSize);
    if (b.rxBuffer == 0 ||
        (settings.txInterrupts && (b.txBuffer = platform::allocateFar(transmitRingFor(bufferSize))) == 0)) {
        releaseStorage(b);
        return false;
    }
    return true;
}

// The IRQ, its vector and mask bit, and the vector to put back at close; the open port already on the
// line, or null. A line another port is on keeps the vector and mask bit as that port's open found them:
// whichever of them closes last puts those back.
const PortControlBlock* chooseLine(PortControlBlock& b, uint16_t irq, const PortFeatures& features)
{
    b.irq = irq;
    b.second = onSecondController(b) ? features.secondController : nullptr;
    b.irqMask = irqMasks[b.irq & 7];
    b.vector = onSecondController(b) ? b.irq - Pic::firstIrqOfSecond + Pic::secondVector : b.irq + Pic::firstVector;
    const PortControlBlock* sharer = sharerOf(b);
    b.savedVector = sharer != nullptr ? sharer->savedVector : platform::getVector(static_cast<uint8_t>(b.vector));
    return sharer;
}

// Everything the service and the operations share, as a freshly opened port has it.
void resetState(PortControlBlock& b, uint16_t base, uint16_t bufferSize, uint16_t divisor,
                const PortSettings& settings, const PortFeatures& features)
{
    // From rxThrottled to watchedSeen: flow control's and the held sender's state, the error counts, and
    // the watched bytes (onLine among them is 0 while the port is closed).
    __builtin_memset(const_cast<uint8_t*>(&b.rxThrottled), 0,
                     offsetof(PortControlBlock, watchedSeen) + 1 - offsetof(PortControlBlock, rxThrottled));
    b.base = base;
    b.iir = uartPort(b, UartRegister::interruptIdent);
    b.sendsByInterrupt = settings.txInterrupts != 0;
    b.rxRead = 0;
    b.rxWrite = 0;
    b.rxRing.size = bufferSize;
    if (settings.txInterrupts) {
        b.txOut = 0;
        b.txIn = 0;
        b.txRing.size = transmitRingFor(bufferSize);
        b.txActive = 0;
    }
    b.flow = features.flowControl != nullptr
                 ? static_cast<uint8_t>(settings.flowControl & (FlowControl::rtsCts | FlowControl::xonXoff))
                 : uint8_t{0};
    b.flowOps = b.flow != 0 ? features.flowControl : nullptr;
    b.runs = features.runPaths;
    b.fastCondition = b.flow == 0 ? InterruptIdent::receivedData : 0xFF;
    b.rxHighMark = static_cast<uint16_t>(bufferSize - bufferSize / 4);
    b.rxLowMark = static_cast<uint16_t>(bufferSize / 4);
    b.txStallMs = stallMsFor(divisor);
}

// The open's accesses to the UART's registers once its IRQ is masked and its FIFOs chosen, in this order:
// each step reads its register into the next of savedIer to savedDlm (what the close puts back), or,
// marked `written`, writes the next of OpenValues to it. FIFO control, then the line settings and divisor
// through the divisor latch, the modem outputs and the receive side's interrupts.
namespace OpenStep {
constexpr uint8_t written = 0x80;
constexpr uint8_t registerMask = 0x07;  // the register's offset from the base
}  // namespace OpenStep
const uint8_t openSteps[] = {
    UartRegister::interruptEnable,
    UartRegister::lineControl,
    UartRegister::modemControl,
    OpenStep::written | UartRegister::interruptIdent,
    OpenStep::written | UartRegister::lineControl,
    UartRegister::divisorLow,
    OpenStep::written | UartRegister::divisorLow,
    UartRegister::divisorHigh,
    OpenStep::written | UartRegister::divisorHigh,
    OpenStep::written | UartRegister::lineControl,
    OpenStep::written | UartRegister::modemControl,
    OpenStep::written | UartRegister::interruptEnable,
};

// The values the steps write, in their order; at a fixed address, which 16-bit code reaches in fewer
// bytes than the stack.
struct OpenValues {
    uint8_t fifoControl;
    uint8_t lineControlWithLatch;
    uint8_t divisorLow;
    uint8_t divisorHigh;
    uint8_t lineControl;
    uint8_t modemControl;
    uint8_t interruptEnable;
};
OpenValues openValues;
static_assert(offsetof(PortControlBlock, savedDlm) - offsetof(PortControlBlock, savedIer) == 4,
              "the steps read into savedIer, savedLcr, savedMcr, savedDll and savedDlm, one after another");

// Programs the UART and saves what the close puts back, its IRQ masked at the controller meanwhile (and
// until goOnLine): the steps above, then whatever the UART had pending cleared.
void programUart(PortControlBlock& b, uint8_t lineCode, uint16_t divisor, const PortControlBlock* sharer,
                 const PortSettings& settings, const PortFeatures& features)
{
    const uint16_t maskPort = maskPortOf(b);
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
        fifoControl = features.openFifos(b, b.base, settings.fifoTrigger);

    openValues = {fifoControl,
                  static_cast<uint8_t>(lineCode | LineControl::divisorLatchAccess),
                  static_cast<uint8_t>(divisor & 0xFF),
                  static_cast<uint8_t>(divisor >> 8),
                  static_cast<uint8_t>(lineCode & LineControl::withoutDivisorLatch),
                  ModemControl::open,
                  EnabledInterrupts::receiving};
    uint8_t* saved = reinterpret_cast<uint8_t*>(&b) + offsetof(PortControlBlock, savedIer);
    const uint8_t* value = &openValues.fifoControl;
    for (uint8_t step : openSteps) {
        const uint16_t port = uartPort(b, step & OpenStep::registerMask);
        if (step & OpenStep::written)
            uartWrite(port, *value++);
        else
            *saved++ = static_cast<uint8_t>(uartRead(port));
    }
    drainUart(b);
    if ((b.flow & FlowControl::rtsCts) && (readRegister(b, UartRegister::modemStatus) & ModemStatus::cts) == 0)
        b.txHeld = TransmitHold::clearToSendLow;
}

// The port's stack into its block for its entries, the port's entry into the vector (or the shared line's,
// with another port on it), then the IRQ unmasked.
void goOnLine(PortControlBlock& b)
{
    platform::prepareEntryFrame(b.entryFrame, portEntryStackTops[b.index]);
    b.onLine = 1;
    platform::setVector(static_cast<uint8_t>(b.vector), platform::entryAddress(entryForLine(b)));
    const uint16_t maskPort = maskPortOf(b);
    uartWrite(maskPort, static_cast<uint8_t>(uartRead(maskPort) & b.irqMask));
    if (b.second != nullptr)
        b.second->openCascade(b);
}

}  // namespace

PortSettings openSettings;
PortFeatures openFeatures;

void openPort(SerialPort& object, uint16_t bufferSize, int16_t irq, uint16_t baseAddress)
{
    const PortSettings& settings = openSettings;
    const PortFeatures& features = openFeatures;
    PortControlBlock& b = *object.block;
    b.index = static_cast<uint16_t>(object.port);

    // A ring needs at least one byte; an empty one fails like storage that cannot be had, acquiring nothing.
    if (bufferSize == 0)
        return;
    // Nor for an IRQ on the second controller when the program lacks its part, which the constructors
    // see to whenever their irq may be one of those lines.
    uint16_t line = irqFor(irq, b.index);
    if (line >= Pic::firstIrqOfSecond && features.secondController == nullptr)
        return;
    uint16_t base = baseAddress != 0 ? baseAddress : portBase(b.index);
    // Nor is anything acquired or written for a port with no UART behind it.
    if (!uartPresent(base) || !acquireStorage(b, bufferSize, settings))
        return;
    b.owner = &object;
    const PortControlBlock* sharer = chooseLine(b, line, features);
    resetState(b, base, bufferSize, object.baudDivisor, settings, features);
    uint8_t lineCode = static_cast<uint8_t>(object.dataBitsCode | object.parityCode | object.stopBitsCode);
    programUart(b, lineCode, object.baudDivisor, sharer, settings, features);
    goOnLine(b);
}

void closePort(PortControlBlock& b)
{
    // What was written goes out before the UART changes: the ring drains while the service still runs.
    drainTransmitter(b);
    // Masked first: from here on the interrupt service cannot run on this block.
    const uint16_t maskPort = maskPortOf(b);
    uartWrite(maskPort, static_cast<uint8_t>(uartRead(maskPort) | ~b.irqMask));
    b.onLine = 0;
    writeRegister(b, UartRegister::interruptEnable, b.savedIer);
    writeRegister(b, UartRegister::modemControl, b.savedMcr);
    writeDivisor(b, b.savedLcr, static_cast<uint16_t>(b.savedDll | b.savedDlm << 8));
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
    if (b.second != nullptr)
        b.second->closeCascade(b);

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
