// zelkdemo on the PC model with a scripted console: its command line, its session transcript, and how
// it ends - "$$$", the end of console input, Ctrl-Break and Ctrl-C - always with the machine restored.
#include <memory>
#include <string>
#include <vector>

#include "tests/driver/driver_fixture.h"
#include "tools/device/bundled_device.h"

using namespace testing_support;

namespace {

const std::string banner = "\n ZELKDEMO - Demo program for ZELK.LIB\n A line terminal for a device on COM1 or COM2."
                           "\n\n Type $$$ at prompt or press Ctrl-Break to exit.\n";
const std::string usage =
    "\nUsage: [zelkdemo [port [baud [databits [parity [stopbits]]]]]]"
    "\n\n      port = COM1 | COM2\n      baud = 2400 | 1200 | 300\n  databits =    8 |    7\n"
    "    parity = NONE | EVEN | ODD\n  stopbits =    1 |    2"
    "\n\n  Example (defaults):   zelkdemo COM1 1200 8 N 1\n";
const std::string prompt = "\n  To port>>";
const std::string answer = "\nFrom port<<";

class Terminal : public DriverTest {
protected:
    // The state a program must leave as it found it. What the line does after the close is not the
    // program's: a byte still in the transmitter finishes (the close does not wait for it), bytes that
    // arrive are taken out of the UART, and MSR's delta bits are the device's news since the last read.
    pcmodel::MachineState settledState(bool afterRun)
    {
        if (afterRun) {
            machine.advance(200 * ms);
            for (int i = 0; i < 2; ++i)
                while (machine.com(i).read(5) & 0x01)
                    machine.com(i).read(0);
        }
        pcmodel::MachineState state = machine.snapshot();
        for (pcmodel::UartState& uart : state.com)
            uart.msr &= 0xF0;
        return state;
    }

    pcmodel::ProgramResult run(const std::vector<std::string>& args)
    {
        pcmodel::MachineState before = settledState(false);
        pcmodel::ProgramResult result = machine.runProgram(programMain, args);
        pcmodel::MachineState after = settledState(true);
        EXPECT_EQ(before, after) << "the program left the machine changed:\n"
                                 << pcmodel::describeDifferences(before, after);
        return result;
    }
    void type(const std::vector<std::string>& lines, pcmodel::Microseconds at = 0)
    {
        for (const std::string& line : lines)
            machine.console().typeLine(at, line);
    }
    const std::string& output() { return machine.console().output(); }

    // The line settings the open programmed on the UART at `base`: {divisor, LCR}, or {0, -1} if none.
    std::pair<unsigned, int> programmed(uint16_t base) const
    {
        std::vector<pcmodel::PortAccess> writes;
        for (const pcmodel::PortAccess& a : machine.portAccesses(base, base + 3))
            if (a.isWrite)
                writes.push_back(a);
        // The open writes FCR 0, LCR with DLAB, DLL, DLM, then LCR without DLAB.
        for (size_t i = 0; i + 3 < writes.size(); ++i)
            if (writes[i].port == base + 3 && (writes[i].value & 0x80) && writes[i + 1].port == base &&
                writes[i + 2].port == base + 1 && writes[i + 3].port == base + 3)
                return {static_cast<unsigned>(writes[i + 2].value << 8 | writes[i + 1].value), writes[i + 3].value};
        return {0, -1};
    }
};

struct ArgumentCase {
    std::vector<std::string> args;
    std::string message;  // between the banner and the usage texts; "-" for a port opened, no usage
    int port;             // the port opened, or -1
    unsigned divisor;
    int lcr;
};

void PrintTo(const ArgumentCase& c, std::ostream* out)
{
    for (const std::string& a : c.args)
        *out << '"' << a << "\" ";
}

class Arguments : public Terminal, public ::testing::WithParamInterface<ArgumentCase> {};

// Parsed from the last argument to the first: the first rejected one gives its message and the usage,
// opens nothing and ends with status 2, as does a count of arguments that shows the usage; accepted
// settings reach the UART as divisor and line-control codes.
TEST_P(Arguments, SettingsMessagesAndWhatIsOpened)
{
    const ArgumentCase& c = GetParam();
    type({"$$$"});
    pcmodel::ProgramResult result = run(c.args);
    EXPECT_EQ(result.status, c.port < 0 ? 2 : 0) << "a command line that shows the usage ends with 2";
    if (c.port < 0) {
        EXPECT_EQ(output(), banner + c.message + usage);
        EXPECT_EQ(programmed(0x3F8).second, -1);
        EXPECT_EQ(programmed(0x2F8).second, -1);
    } else {
        EXPECT_EQ(output(), banner + prompt);
        std::pair<unsigned, int> settings = programmed(c.port == 0 ? 0x3F8 : 0x2F8);
        EXPECT_EQ(settings.first, c.divisor);
        EXPECT_EQ(settings.second, c.lcr);
        EXPECT_EQ(programmed(c.port == 0 ? 0x2F8 : 0x3F8).second, -1);
    }
}

const char* portBad = "\n Port incorrect!\n";
const char* baudBad = "\n Baud incorrect!\n";
const char* bitsBad = "\n Data bits incorrect!\n";
const char* parityBad = "\n Parity selection incorrect!\n";
const char* stopBad = "\n Stop bits incorrect!\n";

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Arguments,
    ::testing::Values(ArgumentCase{{}, "", -1, 0, 0},
                      ArgumentCase{{"COM9", "1", "2", "3", "4", "5"}, "", -1, 0, 0},
                      ArgumentCase{{"COM2"}, "-", 1, 96, 0x03},
                      ArgumentCase{{"COM21"}, "-", 0, 96, 0x03},
                      ArgumentCase{{"COM1", "600"}, baudBad, -1, 0, 0},
                      ArgumentCase{{"COM3", "600"}, baudBad, -1, 0, 0},
                      ArgumentCase{{"COM3"}, portBad, -1, 0, 0},
                      ArgumentCase{{""}, portBad, -1, 0, 0},
                      ArgumentCase{{"1", ""}, baudBad, -1, 0, 0},
                      ArgumentCase{{"2", "2400", "7", "e", "2"}, "-", 1, 48, 0x1E},
                      ArgumentCase{{"COM1", "1200bps"}, "-", 0, 96, 0x03},
                      ArgumentCase{{"1", " +300"}, "-", 0, 384, 0x03},
                      ArgumentCase{{"1", "-300"}, baudBad, -1, 0, 0},
                      ArgumentCase{{"1", "1200", "8", "N", "1.5"}, "-", 0, 96, 0x03},
                      ArgumentCase{{"1", "1200", "5", "none"}, "-", 0, 96, 0x00},
                      ArgumentCase{{"1", "1200", "6", "nil"}, "-", 0, 96, 0x01},
                      ArgumentCase{{"1", "1200", "8", "Odd"}, "-", 0, 96, 0x0B},
                      ArgumentCase{{"1", "1200", "8", "X"}, parityBad, -1, 0, 0},
                      ArgumentCase{{"COM3", "1200", "9", "X"}, parityBad, -1, 0, 0},
                      ArgumentCase{{"1", "1200", "9"}, bitsBad, -1, 0, 0},
                      ArgumentCase{{"1", "1200", "8", "N", "3"}, stopBad, -1, 0, 0},
                      // Numbers past a long are rejected, never wrapped round to a setting: 2^32 + 1200,
                      // 2^64 + 1200 and -(2^32 - 1200) would all be 1200 by modular arithmetic.
                      ArgumentCase{{"COM1", "4294968496"}, baudBad, -1, 0, 0},
                      ArgumentCase{{"COM1", "18446744073709552816"}, baudBad, -1, 0, 0},
                      ArgumentCase{{"COM1", "-4294966096"}, baudBad, -1, 0, 0},
                      ArgumentCase{{"1", "1200", "18446744073709551624"}, bitsBad, -1, 0, 0},
                      ArgumentCase{{"1", "1200", "8", "N", "18446744073709551617"}, stopBad, -1, 0, 0}));

// A whole session with the bundled modem, byte for byte, ended by "$$$".
TEST_F(Terminal, SessionTranscriptWithTheBundledModem)
{
    device::LineSettings settings;
    std::string error;
    ASSERT_TRUE(device::parseLineSettings("1200,8,N,1", settings, error)) << error;
    device::BundledModemPeer modem(settings);
    machine.connect(0, modem);
    type({"AT", "ATE0", "ATS0?", "hello", "$$$"});
    pcmodel::ProgramResult result = run({"COM1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.end, pcmodel::ProgramEnd::returned);
    EXPECT_EQ(output(), banner + prompt + answer + "AT\r\r\nOK\r\n" + prompt + answer + "ATE0\r\r\nOK\r\n" + prompt +
                            answer + "\r\n000\r\n\r\nOK\r\n" + prompt + answer + prompt);
}

// What reaches the line: an empty line is a lone CR, "$$$ " is text, and of an overlong typed line the
// first 254 characters go out and the rest is discarded rather than sent as a line of its own.
TEST_F(Terminal, WhatTypedLinesSend)
{
    std::string longLine(300, 'L');
    longLine.replace(254, 6, "REST..");
    type({"", "$$$ ", longLine, "next", "$$$"});
    pcmodel::ProgramResult result = run({"1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(device1.receivedText(), "\r$$$ \r" + std::string(254, 'L') + "\rnext\r");
    EXPECT_EQ(output(), banner + prompt + answer + prompt + answer + prompt + answer + prompt + answer + prompt)
        << "no answers: each printed empty";
}

// Console lines are counted in bytes up to their LF, never measured as strings: a NUL is a byte of the
// line and goes out with it, and the LF and any CRs before it are the line ending, whatever the length.
struct TypedCase {
    const char* name;
    std::string typed;  // the whole console input, which then ends
    std::string sent;   // what the device receives
};

void PrintTo(const TypedCase& c, std::ostream* out) { *out << c.name; }

class TypedBytes : public Terminal, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(TypedBytes, AreSentAsTheyCame)
{
    const TypedCase& c = GetParam();
    machine.console().type(0, c.typed);
    machine.console().closeInput();
    pcmodel::ProgramResult result = run({"1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.end, pcmodel::ProgramEnd::returned);
    EXPECT_EQ(device1.receivedText(), c.sent);
}

const std::string nul(1, '\0');
const std::string l253(253, 'L');

INSTANTIATE_TEST_SUITE_P(
    ConsoleLines, TypedBytes,
    ::testing::Values(
        // A string reader took "AB" NUL for a cut-off line and swallowed "$$$" as its rest.
        TypedCase{"nulThenDollars", "AB" + nul + "\n$$$\nQQ\n", "AB" + nul + "\r"},
        TypedCase{"nulAlone", nul + "\r\n" + nul + nul + "X\n$$$\n", nul + "\r" + nul + nul + "X\r"},
        TypedCase{"dollarsThenNulIsText", "$$$" + nul + "\n$$$\n", "$$$" + nul + "\r"},
        // 253 characters and CR LF fill the 254 a line can hold: the CR is the ending, not a character.
        TypedCase{"crlfAtTheLimit", l253 + "\r\n" + l253 + "M\r\n" + l253 + "MN\r\nnext\r\n",
                  l253 + "\r" + l253 + "M\r" + l253 + "M\rnext\r"},
        // DOS's runtime makes CR LF into LF before the terminal sees it; every CR before the LF goes.
        TypedCase{"returnsBeforeTheEnd", "A\r\r\nB\rC\n$$$\r\n", "A\rB\rC\r"},
        TypedCase{"lastLineWithoutLf", "AT\nA\r", "AT\rA\r\r"}),
    [](const ::testing::TestParamInfo<TypedCase>& info) { return std::string(info.param.name); });

// An answer is shown byte for byte: the modem's echo of a NUL does not cut off what follows it.
TEST_F(Terminal, AnAnswerWithANulIsShownWhole)
{
    device::LineSettings settings;
    std::string error;
    ASSERT_TRUE(device::parseLineSettings("1200,8,N,1", settings, error)) << error;
    device::BundledModemPeer modem(settings);
    machine.connect(0, modem);
    machine.console().type(0, "AT" + nul + "I\n$$$\n");
    run({"COM1"});
    EXPECT_EQ(output(), banner + prompt + answer + "AT" + nul + "I\r\r\nERROR\r\n" + prompt);
}

// An answer holds at most 254 bytes; the rest stays in the ring and leads the next answer.
TEST_F(Terminal, ALongAnswerIsSplitAcrossPrompts)
{
    std::string reply;
    for (int i = 0; i < 300; ++i)
        reply += static_cast<char>('a' + i % 26);
    device1.replyTo("Q\r", reply);
    device1.replyTo("R\r", "!");
    type({"Q", "R", "$$$"});
    run({"1", "2400"});
    EXPECT_EQ(output(), banner + prompt + answer + reply.substr(0, 254) + prompt + answer + reply.substr(254) + "!" +
                            prompt);
}

// "$$?" shows the counts of the line errors that reached the UART, of each kind its own, and is not sent.
TEST_F(Terminal, DollarsQueryShowsTheLineErrorsAndIsNotSent)
{
    using pcmodel::CharacterFault::badParity;
    using pcmodel::CharacterFault::badStop;
    // A different count of each kind, so that no two can be swapped unseen.
    for (int i = 0; i < 3; ++i)
        device1.sendByteAt(100 * ms, 'p', badParity);
    for (int i = 0; i < 2; ++i)
        device1.sendByteAt(100 * ms, 'f', badStop);
    device1.breakAt(200 * ms, 20 * ms);
    // Another program masking IRQ 4 for a moment, four times, while three bytes come: the second and
    // third overrun the first, one overrun each time.
    for (int i = 0; i < 4; ++i) {
        pcmodel::Microseconds masked = (300 + 50 * i) * ms;
        machine.at(masked, [&] { machine.pic().setImr(machine.pic().imr() | 0x10); });
        device1.sendAt(masked, "xyz");
        machine.at(masked + 40 * ms, [&] { machine.pic().setImr(machine.pic().imr() & ~0x10); });
    }
    type({"$$?", "$$$"}, 1000 * ms);
    pcmodel::ProgramResult result = run({"1", "1200", "8", "E", "1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(device1.receivedText(), "");
    EXPECT_EQ(output(), banner + prompt + "\n Line errors: overrun 4, parity 3, framing 2, break 1\n" + prompt);
}

// Only the line "$$?" itself is the query: with more to it, it is text and goes out like any other line;
// on a clean line every count is 0.
TEST_F(Terminal, DollarsQueryIsTheWholeLineOnly)
{
    type({"$$?", "$$?!", "$$$"});
    pcmodel::ProgramResult result = run({"1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(device1.receivedText(), "$$?!\r");
    EXPECT_EQ(output(), banner + prompt + "\n Line errors: overrun 0, parity 0, framing 0, break 0\n" + prompt + answer +
                            prompt);
}

// The end of console input ends the program as "$$$" does, sending nothing further.
TEST_F(Terminal, EndOfInputEndsLikeDollars)
{
    type({"AT"});
    machine.console().closeInput();
    pcmodel::ProgramResult result = run({"1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.end, pcmodel::ProgramEnd::returned);
    EXPECT_EQ(device1.receivedText(), "AT\r");
    EXPECT_EQ(output(), banner + prompt + answer + prompt);
}

TEST_F(Terminal, APortThatCannotBeOpenedIsReportedWithStatusOne)
{
    type({"$$$"});
    machine.failNextAllocations(1);
    pcmodel::ProgramResult result = run({"1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(output(), banner + "\n Unable to establish port!\n");

    machine.console().clearOutput();
    failNextHeapAllocations(1);
    result = run({"1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(output(), banner + "\n Unable to establish port!\n");
}

// A break is acted on at the next port operation: the program ends with status 0, printing nothing more
// and sending nothing more. Where the break lands decides which operation that is.
struct BreakCase {
    const char* name;
    bool ctrlC;
    pcmodel::Microseconds at;     // when the key is pressed
    std::string sent;             // what the device then has received
    std::string printedAfterBanner;
};

void PrintTo(const BreakCase& c, std::ostream* out) { *out << c.name; }

class Break : public Terminal, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(Break, EndsTheProgramInOrderWhereItLands)
{
    const BreakCase& c = GetParam();
    // "ATI" at once; the device answers "ok" 100 ms after its CR; "second line" is typed at 10 s.
    device1.replyTo("ATI\r", "ok", 100 * ms);
    machine.console().typeLine(0, "ATI");
    machine.console().typeLine(10000 * ms, "second line");
    machine.console().typeLine(10000 * ms, "$$$");
    machine.at(c.at, [&] {
        if (c.ctrlC)
            machine.pressCtrlC();
        else
            machine.pressCtrlBreak();
    });
    pcmodel::ProgramResult result = run({"1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.end, pcmodel::ProgramEnd::exited) << "ended by the break shutdown, not by \"$$$\"";
    EXPECT_EQ(device1.receivedText(), c.sent);
    EXPECT_EQ(output(), banner + c.printedAfterBanner);
}

// "ATI\r" takes 4 x 8.33 ms at 1200 baud; the answer's "o" arrives about 142 ms after the start and its
// "k" about 150 ms, and the quiet period ends it about 2.15 s after the start.
INSTANTIATE_TEST_SUITE_P(
    WhereTheBreakLands, Break,
    ::testing::Values(
        // While sending: A and T go straight to the shift and holding registers, and I waits for the
        // holding register; a break then is acted on by the putChar of the CR, so the line is cut short.
        BreakCase{"whileSending", false, 5 * ms, "ATI", prompt},
        // While collecting the answer, between its two bytes: the next getChar acts, nothing printed.
        BreakCase{"whileCollecting", false, 145 * ms, "ATI\r", prompt},
        // During the quiet period that ends the answer: the answer and the prompt are printed, and the
        // writeString of the next line acts before its first byte.
        BreakCase{"duringTheQuietPeriod", false, 1000 * ms, "ATI\r", prompt + answer + "ok" + prompt},
        // While the user types: the same.
        BreakCase{"whileTyping", false, 5000 * ms, "ATI\r", prompt + answer + "ok" + prompt},
        // Ctrl-C is counted when the console is next used: typed during the collection, it is counted
        // when the answer is printed, and acted on by the next line's writeString.
        BreakCase{"ctrlCWhileCollecting", true, 60 * ms, "ATI\r", prompt + answer + "ok" + prompt}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return std::string(info.param.name); });

// A break followed by the line "$$$" ends the program the ordinary way: the test for "$$$" comes before
// any port operation.
TEST_F(Terminal, ABreakThenDollarsEndsTheOrdinaryWay)
{
    machine.console().typeLine(3000 * ms, "$$$");
    machine.at(1000 * ms, [&] { machine.pressCtrlBreak(); });
    pcmodel::ProgramResult result = run({"1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.end, pcmodel::ProgramEnd::returned);
    EXPECT_EQ(output(), banner + prompt);
}

// An answer ends when the line has been quiet for two seconds: bytes 1.6 s apart are one answer, 2.1 s
// apart two, the second shown after the next typed line.
struct QuietCase {
    pcmodel::Microseconds gap;  // from "a" to "b"
    std::string printed;        // after the banner
};

void PrintTo(const QuietCase& c, std::ostream* out) { *out << c.gap / ms << " ms"; }

class QuietPeriod : public Terminal, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietPeriod, EndsAnAnswer)
{
    const QuietCase& c = GetParam();
    // "Q" and "R" are typed at once; "a" comes well after Q's CR, and "b" the gap after "a".
    type({"Q", "R", "$$$"});
    device1.sendAt(500 * ms, "a");
    device1.sendAt(500 * ms + c.gap, "b");
    pcmodel::ProgramResult result = run({"1"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(output(), banner + c.printed);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, QuietPeriod,
    ::testing::Values(QuietCase{1600 * ms, prompt + answer + "ab" + prompt + answer + prompt},
                      QuietCase{2100 * ms, prompt + answer + "a" + prompt + answer + "b" + prompt}),
    [](const ::testing::TestParamInfo<QuietCase>& info) { return std::to_string(info.param.gap / ms) + "msApart"; });

}  // namespace
