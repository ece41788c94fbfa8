// What the fuzz targets share (support.h).
#include "support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <break_record.h>
#include <break_watcher.h>
#include <port_control_block.h>
#include <serial_port.h>

namespace fuzzing {

namespace {

// The driver's statics as they stand before the first run: the start-of-program values.
const PortControlBlock initialCom1 = com1Block;
const PortControlBlock initialCom2 = com2Block;

}  // namespace

void fail(const char* file, int line, const char* condition, const std::string& message)
{
    fprintf(stderr, "%s:%d: property broken: %s\n  %s\n", file, line, condition, message.c_str());
    fflush(stderr);
    abort();
}

std::string Input::bytes(size_t count)
{
    count = std::min(count, left());
    std::string out(reinterpret_cast<const char*>(data_ + at_), count);
    at_ += count;
    return out;
}

std::string Input::text()
{
    std::string out;
    while (!empty()) {
        uint8_t c = byte();
        if (c == 0)
            break;
        out.push_back(static_cast<char>(c));
    }
    return out;
}

void resetDriverState()
{
    com1Block = initialCom1;
    com2Block = initialCom2;
    breakRecord = BreakRecord{0, 0, nullptr, 0};
    txInterrupts = 0;
    ignoreBreak = 0;
    fifoTrigger = 0;
    flowControl = FlowControl::none;
}

ScratchFolder::ScratchFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "zelk-fuzz-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    path_ = name.data();
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void ScratchFolder::clear()
{
    for (const auto& entry : std::filesystem::directory_iterator(path_))
        std::filesystem::remove_all(entry.path());
}

std::string ScratchFolder::listing() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path_))
        if (!entry.is_directory())
            names.push_back(std::filesystem::relative(entry.path(), path_).string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names)
        out += n + "\n";
    return out;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream(path, std::ios::binary) << contents;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool isDeviceName(const std::string& base)
{
    static const char* const devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "CLOCK$", "COM1", "COM2", "COM3",
                                          "COM4", "COM5", "COM6", "COM7", "COM8",   "COM9", "LPT1", "LPT2",
                                          "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",   "LPT8", "LPT9"};
    for (const char* d : devices)
        if (base == d)
            return true;
    return false;
}

bool isDosName(const std::string& name)
{
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || (dot != std::string::npos && ext.empty()))
        return false;
    for (char c : base + ext) {
        unsigned char u = static_cast<unsigned char>(c);
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("!#$%&'()-@^_`{}~", c) != nullptr;
        if (!allowed || u < 0x20 || u >= 0x80)
            return false;
    }
    return true;
}

}  // namespace fuzzing
