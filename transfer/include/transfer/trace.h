// The frame trace: one line for each frame sent and received (its type, position or flags, and for a
// frame received whether its check value was right), written to a file, so that a transfer that fails
// in the field leaves something to read. Off unless opened and given to the Link (Link::setTrace).
#ifndef TRANSFER_TRACE_H
#define TRANSFER_TRACE_H

#include <stdint.h>

#include <platform.h>

namespace transfer {

class Trace {
public:
    Trace() : handle(0), open_(false), used(0) {}
    // Closes the file (what is buffered written first).
    ~Trace() { close(); }

    // Creates the trace file at path (an existing one is replaced); a DOS error.
    uint16_t open(const char* path);
    void close();
    bool isOpen() const { return open_; }

    // A line: "> " for a frame sent, "< " for one received, then the text as printf makes it. Lines
    // are buffered and written a few hundred bytes at a time, so that tracing costs the line little;
    // a write that fails ends the trace.
    void frame(bool sent, const char* format, ...) __attribute__((format(printf, 3, 4)));

private:
    void writeBuffer();

    platform::FileHandle handle;
    bool open_;
    uint16_t used;
    char buffer[512];
};

}  // namespace transfer

#endif
