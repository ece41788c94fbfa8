// The break watcher: the first watcher constructed while none is installed hooks INT 1Bh and INT 23h and
// is the only one whose destruction puts them back.
#include "break_watcher.h"

#include "break_record.h"

BreakRecord breakRecord = {0, 0, nullptr, 0};

PLATFORM_COUNTING_ENTRY(breakCounter, breakRecord.count)

BreakWatcher::BreakWatcher() : counted(&breakRecord.count)
{
    if (breakRecord.owner == nullptr) {
        install();
        breakRecord.owner = this;
    }
}

BreakWatcher::~BreakWatcher()
{
    if (breakRecord.owner == this)
        restore();
}

void BreakWatcher::clear() { breakRecord.count = 0; }

uint16_t BreakWatcher::breakCount() const { return breakRecord.count; }

int16_t BreakWatcher::installed() const { return breakRecord.owner != nullptr; }

int16_t BreakWatcher::isOwner() const { return breakRecord.owner == this; }

int16_t BreakWatcher::testAndClear()
{
    // Test and zero as one step, so that a break counted between them is not wiped unseen.
    platform::disableInterrupts();
    int16_t result = installed() && broken();
    breakRecord.count = 0;
    platform::enableInterrupts();
    return result;
}

void BreakWatcher::install()
{
    breakRecord.savedCtrlBreak = platform::getVector(ctrlBreakVector);
    breakRecord.savedCtrlC = platform::getVector(ctrlCVector);
    platform::FarAddress counter = platform::entryAddress(breakCounter);
    platform::setVector(ctrlBreakVector, counter);
    platform::setVector(ctrlCVector, counter);
}

void BreakWatcher::restore()
{
    platform::setVector(ctrlBreakVector, breakRecord.savedCtrlBreak);
    platform::setVector(ctrlCVector, breakRecord.savedCtrlC);
    breakRecord.savedCtrlBreak = 0;
    breakRecord.savedCtrlC = 0;
    breakRecord.owner = nullptr;
    breakRecord.count = 0;
}
