// Names on the DOS side of a transfer: a sender's name made into a safe 8.3 name, the name a file has while
// it is incomplete, numbered variants for a name that is taken, and the name sent for a local path.
#ifndef TRANSFER_NAMES_H
#define TRANSFER_NAMES_H

#include <stdint.h>

namespace transfer {

// "FILENAME.EXT" and its terminator.
const uint16_t dosNameSize = 13;

// The last component of `offered` (after any '/', '\' or ':'), upper case, each character DOS does not
// allow in a name made '_', the part before the last '.' cut to 8 characters and the part after it to 3.
// Never a path, never empty, never a device name (CON, NUL, COM1, ...: those get a leading '_'), and
// never a name partialName could give (an extension ending in '$' ends in '_' instead).
void safeDosName(const char* offered, char* out);

// A safe name that DOS takes for a device all the same (a driver's own, such as EMMXXXX0) made one it
// does not, as safeDosName makes the fixed device names: a leading '_', the base cut to 8.
void notDeviceName(char* name);

// The name an incomplete file is kept under: the extension's last place made '$' ("REPORT.TXT" becomes
// "REPORT.TX$", "README" becomes "README.$").
void partialName(const char* name, char* out);

// Variant n (1 to 999) of a name that is taken: the base cut so that "~n" fits ("REPORT~1.TXT").
void numberedName(const char* name, uint16_t n, char* out);

// The last component of a local path, the part a receiver is told.
const char* baseName(const char* path);

// `folder` and `name` joined by '\' into out (size bytes); false when it does not fit.
bool joinPath(const char* folder, const char* name, char* out, uint16_t size);

}  // namespace transfer

#endif
