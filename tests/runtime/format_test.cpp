// The DOS runtime's printf conversions against the host's printf, where the two agree, and the
// conversions the runtime does not offer, which must show instead of printing a stray letter.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "format.h"

namespace {

int runtimeCount;

std::string runtimeFormat(const char* format, ...)
{
    std::string text;
    va_list args;
    va_start(args, format);
    runtimeCount = runtime::formatText([](void* context, char c) { static_cast<std::string*>(context)->push_back(c); },
                                       &text, format, args);
    va_end(args);
    return text;
}

template <typename... Arguments>
std::string hostFormat(const char* format, Arguments... arguments)
{
    char text[256];
    int length = snprintf(text, sizeof text, format, arguments...);
    return std::string(text, static_cast<size_t>(length));
}

// Each case is formatted by both; a difference names the format.
#define EXPECT_AS_HOST(format, ...)                                                                  \
    do {                                                                                             \
        std::string expected = hostFormat(format, __VA_ARGS__);                                      \
        EXPECT_EQ(runtimeFormat(format, __VA_ARGS__), expected) << "format \"" << format << '"';    \
        EXPECT_EQ(runtimeCount, static_cast<int>(expected.size())) << "count of \"" << format << '"'; \
    } while (0)

TEST(RuntimePrintf, IntegersAsTheHostPrintsThem)
{
    EXPECT_AS_HOST("[%d] [%i] [%u] [%x] [%X] [%o]", -123, 45, 4000000000u, 0xabcdefu, 0xabcdefu, 8u);
    EXPECT_AS_HOST("[%d] [%d] [%u] [%o] [%x]", INT_MIN, INT_MAX, UINT_MAX, UINT_MAX, UINT_MAX);
    EXPECT_AS_HOST("[%ld] [%lu] [%lx] [%lX] [%lo]", LONG_MIN, ULONG_MAX, 0x12345678ul, 0xdeadbeeful, 0777ul);
    EXPECT_AS_HOST("[%hd] [%hu] [%hhd] [%hhu] [%hx]", 70000, 70000, 200, 300, -1);
    EXPECT_AS_HOST("[%zu] [%zx]", sizeof(long), static_cast<size_t>(4096));
}

TEST(RuntimePrintf, FlagsWidthAndPrecisionOnIntegers)
{
    EXPECT_AS_HOST("[%5d] [%-5d] [%05d] [%05d] [%-05d] [%2d]", 42, 42, 42, -42, 42, 12345);
    EXPECT_AS_HOST("[%+d] [%+d] [% d] [% d] [%+ d] [%+5d] [%+05d]", 5, -5, 5, -5, 5, 5, 5);
    EXPECT_AS_HOST("[%#x] [%#X] [%#o] [%#x] [%#o] [%#08x] [%#.0o]", 255u, 255u, 8u, 0u, 0u, 255u, 0u);
    EXPECT_AS_HOST("[%.3d] [%.3d] [%8.3d] [%-8.3d] [%08.3d] [%.0d] [%5.0d] [%.0x]", 7, -7, 7, 7, 7, 0, 0, 0u);
    EXPECT_AS_HOST("[%*d] [%-*d] [%*d] [%.*d] [%.*d]", 4, 9, 4, 9, -4, 9, 3, 9, -1, 9);
    EXPECT_AS_HOST("[%08lX] [%8lx] [%-8lo]", 0xbeeful, 0xbeeful, 8ul);
    EXPECT_AS_HOST("[%04X] [%02x] [%05d] [%-3u] [%3o] [%#04x]", 0u, 0u, 0, 0u, 0u, 0u);
}

TEST(RuntimePrintf, CharactersStringsAndPercent)
{
    EXPECT_AS_HOST("[%s] [%6s] [%-6s] [%.2s] [%6.2s] [%.0s] [%.*s]", "abc", "abc", "abc", "abc", "abc", "abc", 1,
                   "abc");
    EXPECT_AS_HOST("[%c] [%3c] [%-3c] [%%] [%5%]", 'x', 'y', 'z', 0);
    EXPECT_AS_HOST("%s", "no conversions at all\n");
}

// The runtime prints a pointer as a near pointer's offset, four or more upper-case digits, where the
// host prints 0x and lower case.
TEST(RuntimePrintf, PointerAsItsOffset)
{
    int object = 0;
    void* pointer = &object;
    unsigned long address = static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer));
    EXPECT_EQ(runtimeFormat("[%p]", pointer), hostFormat("[%04lX]", address));
    EXPECT_EQ(runtimeFormat("[%p] [%-6p]", static_cast<void*>(nullptr), reinterpret_cast<void*>(0x12)),
              "[0000] [0012  ]");
}

// Floating point and 64-bit integers would need code every program carries; they show as "%?" and
// their letter, and the arguments after them still line up.
TEST(RuntimePrintf, UnsupportedConversionsShowAndKeepArgumentsInStep)
{
    EXPECT_EQ(runtimeFormat("[%f] [%d]", 1.5, 7), "[%?f] [7]");
    EXPECT_EQ(runtimeFormat("[%.2e] [%g] [%s]", 1.5, 2.5, "after"), "[%?e] [%?g] [after]");
    EXPECT_EQ(runtimeFormat("[%Lf] [%d]", 1.5L, 8), "[%?f] [8]");
    EXPECT_EQ(runtimeFormat("[%lld] [%llx] [%d]", 1LL, 2ULL, 9), "[%?d] [%?x] [9]");
    EXPECT_EQ(runtimeFormat("[%y] [%d]", 3), "[%?y] [3]");
    EXPECT_EQ(runtimeFormat("ends in %"), "ends in ");
}

}  // namespace
