// Reporting impossible states and misuse, and formatting their messages.
#include "fault.h"

#include <stdarg.h>
#include <stdio.h>

namespace pcmodel {

void fail(const std::string& message) { throw ModelFault(message); }

std::string format(const char* pattern, ...)
{
    char text[512];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

}  // namespace pcmodel
