// The soak: thousands of randomised runs of a whole program (SOAK_ZXFER or SOAK_ZELKDEMO) through the
// program target's harness (program_fuzz.cpp), from a seed, in the ordinary sanitizer build. ZXFER meets
// a peer that answers with damaged and undamaged blocks, frames and noise; zelkdemo a device that sends
// random bytes, breaks, bytes with framing and parity errors and modem-line changes, while Ctrl-Break and
// Ctrl-C come at random times. Every run must end with the machine as before (the harness checks and
// stops at the first that does not; its input is left in FOLDER/soak-failure-SEED, which the program's
// fuzz target replays).
//
//   zelk-soak-PROGRAM [RUNS [SEED [FOLDER [CORPUS]]]]
//
// Defaults: 1000 runs, seed 1, failures into the current folder. Half the runs of ZXFER replay an
// exchange of CORPUS (the program's fuzz corpus, recorded against lrzsz) with its far end's bytes damaged.
#include <stdio.h>
#include <stdlib.h>
#include <dirent.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::mt19937 generator;
std::string failureFile;

unsigned below(unsigned n) { return static_cast<unsigned>(generator() % n); }
template <typename T, size_t n>
const T& pick(const T (&items)[n])
{
    return items[below(n)];
}

std::string bytes(size_t count)
{
    std::string s;
    for (size_t i = 0; i < count; ++i)
        s += static_cast<char>(below(256));
    return s;
}

std::string arguments(const std::vector<std::string>& args)
{
    std::string out(1, static_cast<char>(args.size()));
    for (const std::string& a : args)
        out += a + '\0';
    return out;
}

#ifdef SOAK_ZXFER
std::vector<std::string> commandLine()
{
    static const char* const directions[] = {"R", "S", "r", "s", "R", "S", "R", "S", "X"};
    static const char* const protocols[] = {"X", "XK", "XS", "Y", "Z", "Z", "Y", "Z", "RAW", "ZZ"};
    static const char* const options[] = {"/COM1", "/B:9600", "/B:115200", "/R", "/E", "-e", "/B:7", "/COM2", "/Q"};
    static const char* const receiveNames[] = {"OUT", "RECV.BIN", "NEW.BIN", "OUT", "NEW.BIN",
                                                "MISSING", "OUT\\REPORT.TXT"};
    static const char* const sendNames[] = {"SRC\\A.TXT", "RECV.BIN", "NONE.TXT", "OUT"};
    std::vector<std::string> args = {pick(directions), pick(protocols)};
    for (unsigned n = below(3); n > 0; --n)
        args.push_back(pick(options));
    bool sending = args[0] == "S" || args[0] == "s";
    for (unsigned n = sending ? 1 + below(3) : below(8) != 0; n > 0; --n)
        args.push_back(sending ? pick(sendNames) : pick(receiveNames));
    return args;
}

std::string typedText() { return ""; }

// A peer that mostly speaks the protocols, damaged or not, with noise between.
std::string peerScript()
{
    std::string s;
    for (unsigned n = below(40); n > 0; --n) {
        uint8_t wait = below(4) ? 0x80 : 0x00;
        uint8_t delay = static_cast<uint8_t>(below(3) << 3);
        uint8_t kind = static_cast<uint8_t>(below(8));
        s += static_cast<char>(wait | delay | kind);
        switch (kind) {
        case 0: {
            size_t length = below(64);
            s += static_cast<char>(length) + bytes(length);
            break;
        }
        case 1:  // a block: its number, flags (damage one time in four), place, data
            s += static_cast<char>(below(4));
            s += static_cast<char>(below(0x20) & ~(below(4) ? 0x0C : 0));
            s += bytes(1);
            s += static_cast<char>(below(2) ? 0 : 40);
            s += below(2) ? std::string(40, 'd') : std::string("report.txt\0" "100 13132027400 0", 28) + std::string(12, 0);
            break;
        case 2:
        case 3: {
            static const uint8_t types[] = {0, 1, 2, 4, 5, 8, 9, 10, 11, 13};
            s += static_cast<char>(pick(types));
            s += bytes(5);
            break;
        }
        case 4: {
            s += bytes(1);
            s += static_cast<char>(below(2) | (below(4) ? 0 : 0x04));
            s += bytes(1);
            size_t length = below(80);
            s += static_cast<char>(length) + bytes(length);
            break;
        }
        default: s += bytes(1); break;
        }
    }
    return s;
}
#else
std::vector<std::string> commandLine()
{
    static const char* const ports[] = {"COM1", "COM2", "com1", "COM3"};
    static const char* const bauds[] = {"1200", "2400", "300", "9600"};
    static const char* const bits[] = {"8", "7", "5", "9"};
    static const char* const parities[] = {"N", "E", "O", "x"};
    static const char* const stops[] = {"1", "2", "3"};
    // Mostly valid: the sessions are what is soaked.
    if (below(8) != 0)
        return {below(2) ? "COM1" : "COM2", below(2) ? "1200" : "2400", "8", below(2) ? "N" : "E", "1"};
    std::vector<std::string> args = {pick(ports), pick(bauds), pick(bits), pick(parities), pick(stops)};
    args.resize(1 + below(5));
    return args;
}

std::string typedText()
{
    static const char* const lines[] = {"AT", "ATI", "$$?", "hello", "$$$", ""};
    std::string s;
    for (unsigned n = below(8); n > 0; --n) {
        s += below(4) ? pick(lines) : bytes(below(300));
        s += below(4) ? "\r\n" : "\n";
    }
    for (char& c : s)
        if (c == '\0')
            c = ' ';
    return s;
}

// A device that sends random bytes, breaks, errors and modem-line changes, at random times.
std::string peerScript()
{
    std::string s;
    for (unsigned n = below(60); n > 0; --n) {
        uint8_t wait = below(3) ? 0 : 0x80;
        uint8_t delay = static_cast<uint8_t>(below(8) << 3);
        static const uint8_t kinds[] = {0, 0, 5, 5, 5, 6, 7};
        uint8_t kind = pick(kinds);
        s += static_cast<char>(wait | delay | kind);
        if (kind == 0) {
            size_t length = below(100);
            s += static_cast<char>(length) + bytes(length);
        } else {
            s += bytes(1);
            s += bytes(1);  // a line event's character, if it takes one
        }
    }
    return s;
}
#endif

// The recorded exchanges of the zxfer fuzz target's corpus (lrzsz on the far end), read once.
std::vector<std::string> recorded;

void readRecorded(const std::string& folder)
{
    DIR* d = opendir(folder.c_str());
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        FILE* f = fopen((folder + "/" + e->d_name).c_str(), "rb");
        if (f == nullptr)
            continue;
        std::string data;
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;)
            data.append(buffer, n);
        fclose(f);
        recorded.push_back(data);
    }
    closedir(d);
}

// A recorded exchange with bytes of its far end's script changed, dropped or added.
std::string damagedExchange()
{
    std::string in = recorded[below(static_cast<unsigned>(recorded.size()))];
    // The command line and the first operations are left alone, so that most runs get going.
    size_t from = in.size() < 80 ? in.size() : 80;
    for (unsigned n = 1 + below(6); n > 0 && in.size() > from; --n) {
        size_t at = from + below(static_cast<unsigned>(in.size() - from));
        switch (below(3)) {
        case 0: in[at] = static_cast<char>(in[at] ^ (1 << below(8))); break;
        case 1: in.erase(at, 1 + below(4)); break;
        default: in.insert(at, bytes(1 + below(8))); break;
        }
    }
    return in;
}

std::string randomInput()
{
    if (!recorded.empty() && below(2))
        return damagedExchange();
    std::string in;
    in += static_cast<char>(below(8));  // cancel at the end, Ctrl-Break, Ctrl-C
    in += arguments(commandLine());
    in += typedText() + '\0';
    in += static_cast<char>(below(120));  // when the key is pressed, in tenths of a second
    in += peerScript();
    return in;
}

// A run that breaks a property ends the process at once (abort, or the sanitizer's report): each input
// is written out before it runs, and removed once every run has passed.
void save(const std::string& input)
{
    FILE* f = fopen(failureFile.c_str(), "wb");
    if (f == nullptr) {
        perror(failureFile.c_str());
        exit(2);
    }
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
}

}  // namespace

int main(int argc, char* argv[])
{
    unsigned long runs = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1000;
    unsigned long seed = argc > 2 ? strtoul(argv[2], nullptr, 10) : 1;
    std::string folder = argc > 3 ? argv[3] : ".";
    if (argc > 4)
        readRecorded(argv[4]);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return 2;
    if (folder[0] != '/')
        folder = std::string(cwd) + "/" + folder;
    generator.seed(static_cast<std::mt19937::result_type>(seed));
    failureFile = folder + "/soak-failure-" + std::to_string(seed);
    for (unsigned long i = 0; i < runs; ++i) {
        std::string input = randomInput();
        save(input);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    }
    unlink(failureFile.c_str());
    printf("%lu runs from seed %lu: every one ended with the machine as before\n", runs, seed);
    return 0;
}
