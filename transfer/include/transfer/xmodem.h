// XMODEM (checksum or CRC-16, 128- or 1024-byte blocks) and YMODEM batch (file name, size and time in
// block 0, several files, the last block cut to the size), both ways. Each call runs a whole transfer on
// the link, telling the observer of each file, and returns when it is over: a failure that ends it has
// sent the peer the cancel sequence (unless the peer cancelled). Timeouts are the protocols': 10 s for a
// block or an answer, 60 s for a receiver to start; a block is tried 10 times.
#ifndef TRANSFER_XMODEM_H
#define TRANSFER_XMODEM_H

#include <stdint.h>

#include "link.h"
#include "session.h"

namespace transfer {

struct XmodemOptions {
    bool crc;         // receiving: ask for CRC-16 (after three unanswered requests, the checksum)
    bool longBlocks;  // sending: 1024-byte blocks, when the receiver asked for CRC-16
};

// Sends one file. XMODEM carries no size: the receiver gets the last block padded with SUB (1Ah).
Outcome xmodemSend(Link& link, const char* path, const XmodemOptions& options, Observer& observer);
// Receives one file into `path` (a numbered variant if it exists).
Outcome xmodemReceive(Link& link, const char* path, const XmodemOptions& options, Observer& observer);

// Sends the files in turn; a file that cannot be opened is reported and left out. The outcome is the
// session's: success when the batch ended in order, even if some file was left out.
Outcome ymodemSend(Link& link, const char* const* paths, uint16_t count, Observer& observer);
// Receives every file of a batch into `folder` ("" for the current one), each under a safe 8.3 name.
Outcome ymodemReceive(Link& link, const char* folder, Observer& observer);

}  // namespace transfer

#endif
