// Ports that share an IRQ line, and the machine put back exactly whatever order four ports are opened
// and closed in.
#include <algorithm>
#include <functional>

#include "driver_fixture.h"

using namespace testing_support;

namespace {

class SharedLines : public DriverTest {};

// COM1 and COM3 on IRQ 4: bytes arriving on both at once all come in, through one entry and one end of
// interrupt per interrupt; closing either one leaves the other receiving. COM3's bytes come a little
// slower than COM1's, so the two drift through every phase and some byte of each lands while the other
// UART is being served: a service that made one round of the line and ended the interrupt would leave
// the line high and go deaf.
TEST_F(SharedLines, BothPortsOnOneLineReceiveAndEitherMayCloseFirst)
{
    for (int closedFirst : {0, 2}) {
        SCOPED_TRACE(closedFirst == 0 ? "COM1 closed first" : "COM3 closed first");
        resetDriverState();
        pcmodel::Machine m;
        pcmodel::CurrentMachine use(m);
        pcmodel::ScriptedDevice peers[4];
        for (int p = 0; p < 4; ++p)
            m.connect(p, peers[p]);
        pcmodel::MachineState before = m.snapshot();
        SerialPort* ports[4] = {};
        ports[0] = new SerialPort(0, 1, 3, 0, 0, 2048, 0, 0, 0);
        ports[2] = new SerialPort(2, 1, 3, 0, 0, 2048, 0, 4, 0);
        ASSERT_EQ(ports[0]->isOpen() + ports[2]->isOpen(), 2);
        EXPECT_EQ(m.vector(0x0C), pcmodel::hostEntryAddress(sharedLineEntries[0]));
        std::string texts[4];
        for (int p : {0, 2}) {
            for (int i = 0; i < 1000; ++i)
                texts[p] += static_cast<char>(' ' + (i * (p + 3)) % 90);
        }
        peers[0].sendAt(m.now(), texts[0]);
        for (size_t i = 0; i < texts[2].size(); ++i)
            peers[2].sendAt(m.now() + 3 + static_cast<pcmodel::Microseconds>(i) * 97, texts[2].substr(i, 1));
        unsigned eoisBefore = m.pic().eoiCount();
        std::string got[4];
        auto take = [&](int p, size_t count) {
            return m.runUntil(
                [&] {
                    char c;
                    while (got[p].size() < count && ports[p]->getChar(c, 0))
                        got[p] += c;
                    return got[p].size() >= count;
                },
                2000 * ms);
        };
        EXPECT_TRUE(take(0, 1000));
        EXPECT_TRUE(take(2, 1000));
        EXPECT_EQ(got[0], texts[0]);
        EXPECT_EQ(got[2], texts[2]);
        EXPECT_LE(m.pic().eoiCount() - eoisBefore, 2000u) << "one end of interrupt per interrupt taken";

        int other = 2 - closedFirst;
        delete ports[closedFirst];
        EXPECT_EQ(m.vector(0x0C), pcmodel::hostEntryAddress(firstControllerEntries[other]));
        EXPECT_EQ(m.pic().imr() & 0x10, 0) << "the line stays unmasked for the port left on it";
        peers[other].sendAt(m.now(), "still here");
        got[other].clear();
        EXPECT_TRUE(take(other, 10));
        EXPECT_EQ(got[other], "still here");
        delete ports[other];
        EXPECT_EQ(before, m.snapshot()) << pcmodel::describeDifferences(before, m.snapshot());
    }
}

// Both UARTs on a line never stop asserting: their carriers flip at every step, so each has a
// modem-status change pending again after every MSR read, and while one's read takes its output low the
// other's holds the line high. Past the bound the entry must end the interrupt with every UART on the
// line taken low and raised again: the line is served again while they still assert, and once they stop
// both ports receive. An end-of-interrupt with the line left high would give the 8259 no new edge, and
// neither port would hear again.
TEST_F(SharedLines, ALineThatNeverStopsAssertingIsServedAgainPastTheBound)
{
    pcmodel::Machine m;
    pcmodel::CurrentMachine use(m);
    pcmodel::ScriptedDevice peers[4];
    for (int p = 0; p < 4; ++p)
        m.connect(p, peers[p]);
    std::function<void()> flip;  // outlives the ports, whose closes are steps
    SerialPort com1(0, 1, 3, 0, 0, 64, 0, 0, 0);
    SerialPort com3(2, 1, 3, 0, 0, 64, 0, 4, 0);
    ASSERT_EQ(com1.isOpen() + com3.isOpen(), 2);
    ASSERT_EQ(m.vector(0x0C), pcmodel::hostEntryAddress(sharedLineEntries[0]));
    // For 10 ms (by the clock: the interrupts they take leave the program no step of its own meanwhile).
    const pcmodel::Microseconds stuckUntil = m.now() + 10 * ms;
    bool carrier = false;
    flip = [&] {
        carrier = !carrier;
        m.com(0).setCarrierDetect(carrier);
        m.com(2).setCarrierDetect(carrier);
        if (m.now() < stuckUntil)
            m.atStep(m.steps() + 1, flip);
    };
    unsigned eoisBefore = m.pic().eoiCount();
    m.atStep(m.steps() + 1, flip);
    m.com(2).setCarrierDetect(true);  // the first change, raising the line
    m.advance(20 * ms);
    EXPECT_GE(m.pic().eoiCount() - eoisBefore, 2u) << "the line served again while its UARTs still assert";
    peers[0].sendAt(m.now(), "one");
    peers[2].sendAt(m.now(), "three");
    std::string got[2];
    EXPECT_TRUE(m.runUntil(
        [&] {
            char c;
            while (com1.getChar(c, 0))
                got[0] += c;
            while (com3.getChar(c, 0))
                got[1] += c;
            return got[0].size() >= 3 && got[1].size() >= 5;
        },
        200 * ms));
    m.cancelStepActions();  // a deaf line leaves the last flip waiting for a step
    EXPECT_EQ(got[0], "one");
    EXPECT_EQ(got[1], "three");
    EXPECT_FALSE(m.com(0).irqLineHigh());
    EXPECT_FALSE(m.com(2).irqLineHigh());
}

struct LineLayout {
    const char* name;
    uint8_t irq[4];
    uint8_t firstImr;   // the first controller's mask as the machine has it before the program
    uint8_t secondImr;
};

void PrintTo(const LineLayout& c, std::ostream* out) { *out << c.name; }

class EveryOrder : public SharedLines, public ::testing::WithParamInterface<LineLayout> {};

// Every order of opening the four ports and every order of closing them: each port open receives its
// bytes at every stage, and after the last close the machine is as before, byte for byte: the UARTs,
// both masks, every vector. A close that put back its line's vector or mask while another port was still
// on the line, or the cascade while another port used the second controller, fails here.
TEST_P(EveryOrder, TheMachineIsAsBeforeWhateverTheOrder)
{
    const LineLayout& layout = GetParam();
    pcmodel::MachineConfig config;
    std::copy(layout.irq, layout.irq + 4, config.irq);
    int opens[4] = {0, 1, 2, 3};
    unsigned cases = 0;
    do {
        int closes[4] = {0, 1, 2, 3};
        do {
            std::string name = "open";
            for (int p : opens)
                name += " " + std::to_string(p + 1);
            name += ", close";
            for (int p : closes)
                name += " " + std::to_string(p + 1);
            SCOPED_TRACE(name);
            resetDriverState();
            pcmodel::Machine m(config);
            pcmodel::CurrentMachine use(m);
            m.pic().setImr(layout.firstImr);
            m.secondPic().setImr(layout.secondImr);
            pcmodel::ScriptedDevice peers[4];
            for (int p = 0; p < 4; ++p)
                m.connect(p, peers[p]);
            pcmodel::MachineState before = m.snapshot();
            SerialPort* ports[4] = {};
            char tag = 'a';
            // Every open port gets a byte of its own and must have it within a few character times.
            auto everyOpenPortReceives = [&]() {
                for (int p = 0; p < 4; ++p)
                    if (ports[p] != nullptr)
                        peers[p].sendAt(m.now(), std::string(1, tag));
                for (int p = 0; p < 4; ++p) {
                    if (ports[p] == nullptr)
                        continue;
                    char c = 0;
                    ASSERT_EQ(ports[p]->getChar(c, 20), 1) << "COM" << p + 1 << " heard nothing";
                    EXPECT_EQ(c, tag) << "COM" << p + 1;
                }
                ++tag;
            };
            for (int p : opens) {
                ports[p] = new SerialPort(static_cast<int16_t>(p), 1, 3, 0, 0, 64, 0, layout.irq[p], 0);
                ASSERT_EQ(ports[p]->isOpen(), 1);
                everyOpenPortReceives();
            }
            for (int p : closes) {
                delete ports[p];
                ports[p] = nullptr;
                everyOpenPortReceives();
            }
            ASSERT_EQ(before, m.snapshot()) << pcmodel::describeDifferences(before, m.snapshot());
            for (uint8_t v : {0x0B, 0x0C, 0x0D, 0x71, 0x72, 0x73})
                EXPECT_EQ(m.defaultHandlerRuns(v), 0u) << "vector " << unsigned(v);
            ++cases;
        } while (std::next_permutation(closes, closes + 4));
    } while (std::next_permutation(opens, opens + 4));
    EXPECT_EQ(cases, 24u * 24u);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, EveryOrder,
    ::testing::Values(LineLayout{"COM1_COM3_on_4_COM2_COM4_on_3", {4, 3, 4, 3}, 0xB8, 0xBD},
                      LineLayout{"COM3_on_10_COM4_on_11_cascade_masked", {4, 3, 10, 11}, 0xBC, 0xBD},
                      LineLayout{"all_four_on_5_found_unmasked", {5, 5, 5, 5}, 0x98, 0xBD},
                      LineLayout{"two_on_10_two_on_2", {10, 2, 10, 2}, 0xBC, 0xFF}),
    [](const ::testing::TestParamInfo<LineLayout>& info) { return std::string(info.param.name); });

}  // namespace
