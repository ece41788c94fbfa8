// Two Linux transfer programs (sz and rz, say) wired to each other through a LineFault at 115200 baud,
// on the wall clock: the baseline that a live test puts beside ZXFER's own figure on the same line.
#ifndef TESTS_TRANSFER_TOOL_PAIR_H
#define TESTS_TRANSFER_TOOL_PAIR_H

#include <string>
#include <vector>

#include "tests/transfer/line_fault.h"

namespace testing_support {

struct PairResult {
    int senderStatus;    // -1: did not end in time (it is then killed by its process id)
    int receiverStatus;
    double seconds;      // from the start until both ended
};

// Runs sender in senderFolder and receiver in receiverFolder (each with its stderr in a log file beside
// its folder), for at most timeoutMs of wall time.
PairResult runToolPair(const std::vector<std::string>& sender, const std::string& senderFolder,
                       const std::vector<std::string>& receiver, const std::string& receiverFolder, LineFault& fault,
                       int timeoutMs);

}  // namespace testing_support

#endif
