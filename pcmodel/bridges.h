// Line peers for live use: a modelled COM port's line carried over a TCP socket or a pseudo-terminal.
// They poll their descriptor every millisecond of virtual time, so run the machine in real time
// (Machine::setRealTime) when a person or another program is at the far end. A far end that goes away,
// even one that closes with bytes still unread, leaves the line idle with its modem inputs off and never
// raises a signal. Their descriptors are never 0, 1 or 2, even when the program started with those closed.
#ifndef PCMODEL_BRIDGES_H
#define PCMODEL_BRIDGES_H

#include <stdint.h>

#include <memory>
#include <string>

#include "line.h"

namespace pcmodel {

// How long a connect may wait for its answer: a peer whose listen queue is full never answers, and the
// system's own limit is over two minutes.
const unsigned kConnectTimeoutMs = 5000;

// Connects to host:port (a numeric IPv4 address such as 127.0.0.1), waiting at most connectTimeoutMs.
// Null with `error` set on failure.
std::unique_ptr<LinePeer> makeTcpClientBridge(const std::string& host, uint16_t port, std::string& error,
                                              unsigned connectTimeoutMs = kConnectTimeoutMs);
// Listens on 127.0.0.1:port and takes a connection when it comes, one at a time; until then, and between
// connections, the line is idle with its modem inputs off.
std::unique_ptr<LinePeer> makeTcpListenBridge(uint16_t port, std::string& error);
// Opens a pseudo-terminal; `slaveName` is the device path for the other end (e.g. for a terminal program).
std::unique_ptr<LinePeer> makePtyBridge(std::string& slaveName, std::string& error);

}  // namespace pcmodel

#endif
