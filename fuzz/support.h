// What the fuzz targets share: reading the fuzzer's bytes as fields, a check that stops the run with a
// message, the driver's statics put back between runs, and a scratch folder for the file transfers.
#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace fuzzing {

// A property that must hold whatever the input: the run stops with a message libFuzzer records as a
// crash, with the input that broke it.
#define FUZZ_CHECK(condition, message)                                                      \
    do {                                                                                    \
        if (!(condition))                                                                   \
            ::fuzzing::fail(__FILE__, __LINE__, #condition, std::string(message));          \
    } while (0)
[[noreturn]] void fail(const char* file, int line, const char* condition, const std::string& message);

// The input as a stream of fields; past its end every field reads as 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size), at_(0) {}
    bool empty() const { return at_ >= size_; }
    size_t left() const { return empty() ? 0 : size_ - at_; }
    uint8_t byte() { return empty() ? 0 : data_[at_++]; }
    uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t dword() { return static_cast<uint32_t>(word()) | static_cast<uint32_t>(word()) << 16; }
    // Up to `count` bytes (fewer at the end).
    std::string bytes(size_t count);
    // Bytes up to a 0 byte or the end, the 0 taken.
    std::string text();

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_;
};

// The driver's statics as a program starts: each run is a program of its own.
void resetDriverState();

// A folder of this process's own under the system's temporary folder, emptied by clear().
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    const std::string& path() const { return path_; }
    void clear();
    // The regular files under it, as paths relative to it ("IN/A.TXT"), sorted.
    std::string listing() const;

private:
    std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);
bool exists(const std::string& path);

// True for "NAME", "NAME.EXT" with 1-8 and 1-3 characters DOS allows in a file name.
bool isDosName(const std::string& name);
// True for the base names DOS reserves for its devices (CON, NUL, COM1, ...).
bool isDeviceName(const std::string& base);

}  // namespace fuzzing

#endif
