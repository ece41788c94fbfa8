// Outcomes in words, and the progress of a file that starts.
#include "session.h"

#include <string.h>

#include <platform.h>

namespace transfer {

const char* describe(const Outcome& outcome)
{
    switch (outcome.failure) {
    case Failure::none: return "transferred";
    case Failure::localFile: return platform::fileErrorMessage(outcome.dosError);
    case Failure::diskFull: return "the disk is full";
    case Failure::timeout: return "the other end stopped answering";
    case Failure::tooManyErrors: return "too many errors on the line";
    case Failure::cancelledByPeer: return "cancelled by the other end";
    case Failure::cancelledHere: return "cancelled here";
    case Failure::protocol: return "the other end broke the protocol";
    case Failure::skipped: return "skipped by the other end";
    case Failure::unusableSize: return "the sender gave a size no file here can have";
    case Failure::bytesLost: return "bytes were lost, they came faster than they could be taken";
    }
    return "failed";
}

void startProgress(FileProgress& progress, const char* name, const char* offered, uint32_t size)
{
    memset(&progress, 0, sizeof progress);
    progress.name = name;
    progress.offered = offered;
    progress.size = size;
    progress.startedAt = platform::milliseconds();
}

}  // namespace transfer
