// The host's INT 14h register file: on the PC model an interrupt carries no registers, so a call's
// registers go through this record, which the driver's entry and any other handler on the vector (a
// test's stand-in for the BIOS's serial services, say) read and write.
#ifndef ZELKFOS_INT14_HOST_H
#define ZELKFOS_INT14_HOST_H

#include "fossil.h"

extern Registers hostRegisters;

#endif
