// The sender's file name made into a safe DOS name: whatever it offers, the name is a valid 8.3 name,
// never a device, never one a partial file could have, and the path chosen for it stays in the folder.
#include <string.h>

#include <string>

#include "files.h"
#include "names.h"
#include "support.h"

using fuzzing::Input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static fuzzing::ScratchFolder scratch;
    Input in(data, size);
    uint16_t n = static_cast<uint16_t>(1 + in.word() % 999);
    uint8_t outSize = in.byte();
    std::string offered = in.text();
    std::string folderName = in.text();

    char name[transfer::dosNameSize];
    transfer::safeDosName(offered.c_str(), name);
    std::string safe = name;
    FUZZ_CHECK(fuzzing::isDosName(safe), "not an 8.3 name: \"" + safe + "\"");
    std::string base = safe.substr(0, safe.find('.'));
    FUZZ_CHECK(!fuzzing::isDeviceName(base), "a device: " + safe);
    FUZZ_CHECK(safe.find('.') == std::string::npos || safe.back() != '$', "a partial file's name: " + safe);

    char partial[transfer::dosNameSize];
    transfer::partialName(name, partial);
    FUZZ_CHECK(fuzzing::isDosName(partial) && std::string(partial).back() == '$', std::string("partial: ") + partial);
    FUZZ_CHECK(safe != partial, "a partial name equal to the name");

    char numbered[transfer::dosNameSize];
    transfer::numberedName(name, n, numbered);
    FUZZ_CHECK(fuzzing::isDosName(numbered), std::string("numbered: ") + numbered);
    // (A variant may equal the name itself, "ABCDEF~1" being its own variant 1: the chooser below skips
    // whatever exists.)
    FUZZ_CHECK(strchr(numbered, '~') != nullptr, std::string("numbered without its number: ") + numbered);

    // joinPath fills exactly the buffer it is given (the sanitizer sees a write past it).
    std::string joined(outSize, '\0');
    char* out = outSize > 0 ? new char[outSize] : nullptr;
    bool fits = transfer::joinPath(folderName.c_str(), name, out, outSize);
    size_t needed = folderName.size() + safe.size() + 2;
    FUZZ_CHECK(!fits || strlen(out) < outSize, "a joined path longer than its buffer");
    if (fits)
        FUZZ_CHECK(std::string(out).size() + 1 <= needed && std::string(out).find(safe) != std::string::npos,
                   std::string("joined: ") + out);
    FUZZ_CHECK(fits || needed - (folderName.empty() ? 1 : 0) > outSize || outSize == 0,
               "a path that fits was refused");
    delete[] out;

    // The path a receiver picks for the name, in a real folder where the name may already be taken.
    static int round = 0;
    if (++round % 64 == 0)
        scratch.clear();
    if (in.byte() & 1)
        fuzzing::writeFile(scratch.path() + "/" + safe, "taken");
    transfer::TargetFile target;
    uint16_t error = target.chooseInFolder(scratch.path().c_str(), offered.c_str());
    if (error == 0) {
        std::string chosen = target.finalPath;
        std::string prefix = scratch.path() + "\\";
        FUZZ_CHECK(chosen.compare(0, prefix.size(), prefix) == 0, "outside the folder: " + chosen);
        std::string leaf = chosen.substr(prefix.size());
        FUZZ_CHECK(fuzzing::isDosName(leaf), "chosen: " + leaf);
        FUZZ_CHECK(!fuzzing::exists(scratch.path() + "/" + leaf), "an existing file chosen: " + leaf);
        FUZZ_CHECK(target.renamed == (leaf != safe), "renamed flag wrong for " + leaf);
    }
    return 0;
}
