// The ports' interrupt stacks at the library's size, for programs that do not size them themselves
// (port_stacks.h): alone in its archive member, so that a program's own definition keeps this one out.
#include "port_control_block.h"

ZELK_PORT_STACKS(PortStacks::libraryBytes);
