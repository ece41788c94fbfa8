// The break watcher: the first watcher constructed while none is installed hooks INT 1Bh and INT 23h and
// is the only one whose destruction puts them back.
#include "break_watcher.h"

BreakRecord breakRecord = {0, 0, nullptr, 0};

PLATFORM_COUNTING_ENTRY(breakCounter, breakRecord.count)

BreakWatcher::BreakWatcher() : record(&breakRecord)
{
    if (record->owner == nullptr) {
        install();
        record->owner = this;
    }
}

BreakWatcher::~BreakWatcher()
{
    if (record->owner == this)
        restore();
}

void BreakWatcher::clear() { record->count = 0; }


uint16_t BreakWatcher::breakCount() const { return record->count; }

int16_t BreakWatcher::installed() const { return record->owner != nullptr; }

int16_t BreakWatcher::isOwner() const { return record->owner == this; }

int16_t BreakWatcher::testAndClear()
{
    // Test and zero as one step, so that a break counted between them is not wiped unseen.
    platform::disableInterrupts();
    int16_t result = installed() && broken();
    record->count = 0;
    platform::enableInterrupts();
    return result;
}

void BreakWatcher::install()
{
    record->savedCtrlBreak = platform::getVector(ctrlBreakVector);
    record->savedCtrlC = platform::getVector(ctrlCVector);
    platform::FarAddress counter = platform::entryAddress(breakCounter);
    platform::setVector(ctrlBreakVector, counter);
    platform::setVector(ctrlCVector, counter);
}

void BreakWatcher::restore()
{
    platform::setVector(ctrlBreakVector, record->savedCtrlBreak);
    platform::setVector(ctrlCVector, record->savedCtrlC);
    record->savedCtrlBreak = 0;
    record->savedCtrlC = 0;
    record->owner = nullptr;
    record->count = 0;
}
