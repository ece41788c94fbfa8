// The code addresses vectors hold: host interrupt entries of the program, and the BIOS's and DOS's own
// handlers that every vector points to before a program runs.
#ifndef PCMODEL_HOST_ENTRIES_H
#define PCMODEL_HOST_ENTRIES_H

#include <stdint.h>

#include "far_address.h"

namespace pcmodel {

// An interrupt entry of the program (a host function) and the code address it gets. Each distinct
// function gets its own address in a ROM-like segment, the same for every machine of the process.
typedef void (*HostEntry)();
FarAddress hostEntryAddress(HostEntry entry);
// The entry bound to `address`, or null where no host entry lives.
HostEntry hostEntryAt(FarAddress address);

// What every vector holds before a program runs: distinct values standing for the BIOS's and DOS's own
// handlers. Taken, they behave as those of DOSBox do: IRQ vectors 08h-0Fh are a bare IRET, with no
// end-of-interrupt (measured in DOSBox for IRQ 3 and 4), so a stray interrupt leaves its level in service
// and the controller deaf to it and every lower level; INT 1Bh returns at once; INT 23h is DOS's Ctrl-C
// handling, which ends the program on the spot with nothing restored (ProgramEnd::ctrlCTerminated);
// every other vector returns at once.
FarAddress defaultVector(uint8_t number);

}  // namespace pcmodel

#endif
