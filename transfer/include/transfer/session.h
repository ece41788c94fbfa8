// What every protocol reports: how a file or a session ended, and the progress of the file in hand, to an
// observer the program supplies (the progress line and the summary).
#ifndef TRANSFER_SESSION_H
#define TRANSFER_SESSION_H

#include <stdint.h>

namespace transfer {

// How a file or a session ended.
enum class Failure : uint8_t {
    none,
    localFile,        // a file could not be opened, read, created or written (dosError says why)
    diskFull,         // the receiving disk filled up
    timeout,          // the peer went quiet
    tooManyErrors,    // the retry limit was reached on a noisy line
    cancelledByPeer,  // the peer sent the cancel sequence
    cancelledHere,    // the user asked to cancel (Ctrl-Break, Ctrl-C)
    protocol,         // the peer broke the protocol (a block out of sequence, an impossible frame)
    skipped,          // the peer declined the file
    unusableSize,     // the sender gave a size no file here can have (not a number, or 4 GiB or more)
    bytesLost,        // bytes came faster than they were taken and the receive ring dropped some
};

// A file's or a session's end: Failure::none when it worked.
struct Outcome {
    Failure failure;
    uint16_t dosError;  // for localFile
};

inline Outcome success() { return Outcome{Failure::none, 0}; }
inline Outcome failed(Failure failure, uint16_t dosError = 0) { return Outcome{failure, dosError}; }

// A sentence for the outcome, without a full stop.
const char* describe(const Outcome& outcome);

const uint32_t unknownSize = 0xFFFFFFFFul;

// The file in hand, as the protocol keeps it; the observer reads it, never writes it.
struct FileProgress {
    const char* name;       // the local file: the path sent, or the name written
    const char* offered;    // receiving: the name the sender gave (the same as name when sending)
    uint32_t size;          // unknownSize when the sender gave none
    uint32_t bytes;         // bytes of the file done, counting from its start
    uint32_t resumedFrom;   // where the transfer started in the file (ZMODEM crash recovery), else 0
    uint16_t errors;        // damaged or lost blocks and frames
    uint16_t retries;       // blocks and frames sent or asked for again
    uint32_t startedAt;     // platform::milliseconds() when the file started
    bool renamed;           // receiving: name is a variant because the safe name was taken
    const char* keptAs;     // receiving, failed: the partial file kept for a resume, or null (removed)
};

// Progress cleared for a file that starts now: name, offered and size set, the rest 0.
void startProgress(FileProgress& progress, const char* name, const char* offered, uint32_t size);

// The program's side of a transfer. The calls come from inside the protocol, between frames: one that
// takes long (a slow console) slows the transfer down, so an observer that prints keeps to a line now
// and then. For each file: fileStarted once its data is about to move, fileProgress after each block or
// subpacket sent or written, and fileFinished at its end, failed or not. A file that cannot even be
// opened or created gets fileFinished alone.
class Observer {
public:
    virtual void fileStarted(const FileProgress& progress) = 0;
    virtual void fileProgress(const FileProgress& progress) = 0;
    virtual void fileFinished(const FileProgress& progress, const Outcome& outcome) = 0;

protected:
    ~Observer() {}
};

}  // namespace transfer

#endif
