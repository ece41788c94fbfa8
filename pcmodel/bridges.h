// Line peers for live use: a modelled COM port's line carried over a TCP socket or a pseudo-terminal.
// They poll their descriptor every millisecond of virtual time, so run the machine in real time
// (Machine::setRealTime) when a person or another program is at the far end.
#ifndef PCMODEL_BRIDGES_H
#define PCMODEL_BRIDGES_H

#include <stdint.h>

#include <memory>
#include <string>

#include "line.h"

namespace pcmodel {

// Connects to host:port (a numeric IPv4 address such as 127.0.0.1). Null with `error` set on failure.
std::unique_ptr<LinePeer> makeTcpClientBridge(const std::string& host, uint16_t port, std::string& error);
// Listens on 127.0.0.1:port and takes the first connection when it comes; until then, and after it
// closes, the line is idle with its modem inputs off.
std::unique_ptr<LinePeer> makeTcpListenBridge(uint16_t port, std::string& error);
// Opens a pseudo-terminal; `slaveName` is the device path for the other end (e.g. for a terminal program).
std::unique_ptr<LinePeer> makePtyBridge(std::string& slaveName, std::string& error);

}  // namespace pcmodel

#endif
