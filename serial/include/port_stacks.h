// The private stacks the ports' interrupt entries run on, one a port, and how a program sizes them.
//
// The library's own are 512 bytes each. A program that wants others writes, once, at namespace scope in
// one of its files,
//
//   ZELK_PORT_STACKS(bytes);
//
// and the link takes those in place of the library's (serial/port_stacks.cpp, an archive member with
// nothing else): a size below PortStacks::smallest, or not whole paragraphs, fails the build; a second
// definition fails the link. A program that places its stacks itself defines portEntryStackTops instead,
// and sets a port's entry before it opens the port.
#ifndef SERIAL_PORT_STACKS_H
#define SERIAL_PORT_STACKS_H

#include <platform.h>
#include <stdint.h>

namespace PortStacks {
constexpr uint16_t ports = 4;  // COM1 to COM4, by port index
// The deepest a port's service has used its stack: 96 bytes, COM2's character timeouts through a line
// it shares with COM1, flow control both ways (tools/bench/fossil_count.py, on ZELKFOS.COM, which links
// every part of the service; it fails when a path goes deeper than a stack of `smallest` allows).
constexpr uint16_t deepestUse = 96;
// What nests on the stack unmeasured while the service has interrupts enabled between its passes: the
// BIOS's timer and keyboard handlers and whatever resident programs hooked INT 8, 9 and 1Ch, and the
// first pushes of a port's entry on a higher IRQ (44 bytes) before it switches to its own stack. DOS's
// own stacks for hardware interrupts are 128 bytes; this is twice that.
constexpr uint16_t unmeasured = 256;
constexpr uint16_t smallest = (deepestUse + unmeasured + 15) / 16 * 16;
// The library's, where the program says nothing: they cost a .COM no file size (they are zeros past
// its end), and leave room for more than `unmeasured` of what others chain on the timer and keyboard.
constexpr uint16_t libraryBytes = 512;
}  // namespace PortStacks

// The stacks (portEntryStackSpace, by port index) and the table of their tops that the open gives each
// port's entries (portEntryStackTops).
#define ZELK_PORT_STACKS(bytes)                                                                    \
    static_assert((bytes) >= PortStacks::smallest && (bytes) % 16 == 0,                           \
                  "a port's interrupt stack takes at least PortStacks::smallest bytes, whole paragraphs"); \
    PLATFORM_ENTRY_STACKS(portEntryStackSpace, PortStacks::ports, bytes);                          \
    static_assert(PortStacks::ports == 4, "one top a port below");                                \
    uint32_t* portEntryStackTops[PortStacks::ports] = {                                            \
        PLATFORM_ENTRY_STACK_TOP(portEntryStackSpace, 0), PLATFORM_ENTRY_STACK_TOP(portEntryStackSpace, 1), \
        PLATFORM_ENTRY_STACK_TOP(portEntryStackSpace, 2), PLATFORM_ENTRY_STACK_TOP(portEntryStackSpace, 3)}

#endif
