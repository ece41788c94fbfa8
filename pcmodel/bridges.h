// Line peers for live use: a modelled COM port's line carried over a TCP socket, a pseudo-terminal or a
// serial device of the host.
// What comes in reaches the UART at its own rate, and only as fast as its receiver has room: a program
// that reads slowly holds the far end back through the socket or the terminal and loses nothing. An idle
// descriptor is looked at every millisecond of virtual time, so run the machine in real time
// (Machine::setRealTime) when a person or another program is at the far end. A far end that goes away,
// even one that closes with bytes still unread, leaves the line idle with its modem inputs off and never
// raises a signal. Their descriptors are never 0, 1 or 2, even when the program started with those closed.
// The far end's own send buffer is its own: a socket's grows to megabytes, far more than a serial port
// holds, and a transfer program that writes a whole file into it at once may time out waiting for the
// answer to its last frame while the line still carries the file (give it a small one: socat's sndbuf=).
#ifndef PCMODEL_BRIDGES_H
#define PCMODEL_BRIDGES_H

#include <stdint.h>

#include <memory>
#include <string>

#include "line.h"

struct termios;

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
// Opens a serial device (/dev/ttyS0, /dev/ttyUSB0) in raw mode and makes it follow the UART: its rate
// and frame, DTR, RTS and breaks; its CTS, DSR, RI and DCD are the UART's modem inputs. Null with `error`
// set when the device cannot be opened or is not a terminal that takes raw mode.
std::unique_ptr<LinePeer> makeTtyBridge(const std::string& path, std::string& error);
// Sets the rate, word length, parity and stop bits of `settings` to `format`, leaving the rest. A rate
// no termios rate names gets the nearest one.
void setTerminalFormat(termios& settings, const LineFormat& format);

}  // namespace pcmodel

#endif
