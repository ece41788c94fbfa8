// The printf family's formatter, apart from the streams, so that the host's tests can hold it against the
// host's own printf.
#ifndef DOS_RUNTIME_FORMAT_H
#define DOS_RUNTIME_FORMAT_H

#include <stdarg.h>

namespace runtime {

// Takes each character of the formatted text, in order.
typedef void (*CharacterSink)(void* context, char c);

// Formats as printf does, for the conversions the runtime offers (listed in stdio.h); a conversion it does
// not offer comes out as "%?" and its letter, so that it shows. The count of characters made. One text at a
// time: the formatter keeps its state in static storage, so a sink must not format.
int formatText(CharacterSink put, void* context, const char* format, va_list args);

}  // namespace runtime

#endif
