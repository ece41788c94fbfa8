// Port accesses: decoding, logging, their cost in time, and the bound on an interrupt handler's accesses.
#include "bus.h"

#include <algorithm>
#include <string>

#include "fault.h"

namespace pcmodel {

bool operator==(const PortAccess& a, const PortAccess& b)
{
    return a.at == b.at && a.port == b.port && a.value == b.value && a.isWrite == b.isWrite &&
           a.interruptsEnabled == b.interruptsEnabled && a.kind == b.kind && a.number == b.number &&
           a.vector == b.vector;
}

Bus::Bus(Cpu& cpu, EventLoop& loop, Pic& pic, Pic& second, Timer& timer, size_t logLimit)
    : cpu_(cpu), loop_(loop), pic_(pic), second_(second), timer_(timer), log_("port log", logLimit)
{
}

Pic* Bus::picAt(uint16_t port)
{
    if (port == Pic::commandPort || port == Pic::dataPort)
        return &pic_;
    if (port == Pic::secondCommandPort || port == Pic::secondDataPort)
        return &second_;
    return nullptr;
}

void Bus::fitUart(uint16_t base, Uart& uart) { uarts_.push_back(UartWindow{base, &uart}); }

const Bus::UartWindow* Bus::uartAt(uint16_t port) const
{
    for (const UartWindow& window : uarts_)
        if (port >= window.base && port < window.base + 8)
            return &window;
    return nullptr;
}

uint8_t Bus::in(uint16_t port)
{
    cpu_.step();
    uint8_t value = 0xFF;  // nothing drives the bus: it floats high
    if (Pic* pic = picAt(port))
        value = pic->read(port);
    if (port == Timer::channel0Port || port == Timer::commandPort)
        value = timer_.read(port);
    if (const UartWindow* window = uartAt(port))
        value = window->uart->read(static_cast<uint8_t>(port - window->base));
    log_.push(PortAccess{loop_.now(), port, value, false, cpu_.interruptsEnabled()});
    countHandlerAccess();
    loop_.advanceTo(loop_.now() + accessTime);
    return value;
}

void Bus::out(uint16_t port, uint8_t value)
{
    cpu_.step();
    log_.push(PortAccess{loop_.now(), port, value, true, cpu_.interruptsEnabled()});
    countHandlerAccess();
    if (Pic* pic = picAt(port))
        pic->write(port, value);
    if (port == Timer::channel0Port || port == Timer::commandPort)
        timer_.write(port, value);
    if (const UartWindow* window = uartAt(port))
        window->uart->write(static_cast<uint8_t>(port - window->base), value);
    loop_.advanceTo(loop_.now() + accessTime);
}

void Bus::logVectorCall(AccessKind kind, uint8_t number, FarAddress address)
{
    log_.push(PortAccess{loop_.now(), 0, 0, kind == AccessKind::setVector, cpu_.interruptsEnabled(), kind, number,
                         address});
}

std::vector<PortAccess> Bus::accesses(uint16_t first, uint16_t last) const
{
    std::vector<PortAccess> result;
    for (const PortAccess& access : log())
        if (access.kind == AccessKind::port && access.port >= first && access.port <= last)
            result.push_back(access);
    return result;
}

void Bus::countHandlerAccess()
{
    if (!cpu_.countHandlerAccess())
        return;
    std::string last;
    const std::vector<PortAccess>& kept = log_.kept();
    for (size_t i = kept.size() - std::min<size_t>(kept.size(), 8); i < kept.size(); ++i)
        if (kept[i].kind == AccessKind::port)
            last += format(" %s %03X=%02X", kept[i].isWrite ? "out" : "in", kept[i].port, kept[i].value);
    fail(format("the handler of INT %02Xh made %u port accesses without returning, far more than any sound "
                "interrupt service makes: it never clears what it serves (last accesses:%s)",
                cpu_.handlerNumber(), cpu_.handlerAccesses(), last.c_str()));
}

}  // namespace pcmodel
