// Sent and received files over the platform's file operations.
#include "files.h"

#include <string.h>

namespace transfer {

namespace {

bool exists(const char* path)
{
    uint16_t attributes;
    return platform::fileAttributes(path, attributes) == platform::FileError::none;
}

// Days from 1970-01-01 to a civil date, and back (the proleptic Gregorian calendar, years from 1970).
uint32_t daysFromCivil(uint16_t year, uint16_t month, uint16_t day)
{
    static const uint16_t before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    uint32_t days = static_cast<uint32_t>(year - 1970) * 365 + (year - 1969) / 4 - (year - 1901) / 100 +
                    (year - 1601) / 400;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return days + before[month - 1] + (leap && month > 2 ? 1 : 0) + day - 1;
}

}  // namespace

platform::FileTime dosTimeFromUnix(uint32_t seconds)
{
    const uint32_t first = daysFromCivil(1980, 1, 1) * 86400ul;
    if (seconds < first)
        seconds = first;
    uint32_t days = seconds / 86400ul;
    uint32_t rest = seconds % 86400ul;
    uint16_t year = 1980;
    while (daysFromCivil(static_cast<uint16_t>(year + 1), 1, 1) <= days)
        ++year;
    uint16_t month = 1;
    while (month < 12 && daysFromCivil(year, static_cast<uint16_t>(month + 1), 1) <= days)
        ++month;
    uint16_t day = static_cast<uint16_t>(days - daysFromCivil(year, month, 1) + 1);
    platform::FileTime time;
    time.date = static_cast<uint16_t>((year - 1980) << 9 | month << 5 | day);
    time.time = static_cast<uint16_t>((rest / 3600) << 11 | ((rest / 60) % 60) << 5 | (rest % 60) / 2);
    return time;
}

uint32_t unixFromDosTime(platform::FileTime time)
{
    uint16_t year = static_cast<uint16_t>((time.date >> 9) + 1980);
    uint16_t month = static_cast<uint16_t>((time.date >> 5) & 0x0F);
    uint16_t day = static_cast<uint16_t>(time.date & 0x1F);
    if (month < 1 || month > 12 || day < 1)
        return 0;
    return daysFromCivil(year, month, day) * 86400ul + (time.time >> 11) * 3600ul + ((time.time >> 5) & 0x3F) * 60ul +
           (time.time & 0x1F) * 2ul;
}

// ---- SourceFile ---------------------------------------------------------------------------------

uint16_t SourceFile::open(const char* path)
{
    close();
    uint16_t error = platform::fileOpen(path, platform::FileAccess::read, handle);
    if (error != platform::FileError::none)
        return error;
    open_ = true;
    platform::FileTime time;
    if ((error = platform::fileSeek(handle, 0, platform::SeekFrom::end, size)) != platform::FileError::none ||
        (error = seek(0)) != platform::FileError::none ||
        (error = platform::fileGetTime(handle, time)) != platform::FileError::none) {
        close();
        return error;
    }
    unixTime = unixFromDosTime(time);
    return platform::FileError::none;
}

uint16_t SourceFile::read(uint8_t* data, uint16_t count, uint16_t& got)
{
    got = 0;
    // A short read from a disk file is its end; the loop covers devices that return less.
    while (got < count) {
        uint16_t n;
        uint16_t error = platform::fileRead(handle, data + got, static_cast<uint16_t>(count - got), n);
        if (error != platform::FileError::none)
            return error;
        if (n == 0)
            break;
        got = static_cast<uint16_t>(got + n);
    }
    return platform::FileError::none;
}

uint16_t SourceFile::seek(uint32_t position)
{
    uint32_t at;
    return platform::fileSeek(handle, position, platform::SeekFrom::start, at);
}

void SourceFile::close()
{
    if (open_)
        platform::fileClose(handle);
    open_ = false;
}

// ---- TargetFile ---------------------------------------------------------------------------------

uint16_t TargetFile::chooseFrom(const char* folder, const char* name)
{
    char candidate[dosNameSize], partial[dosNameSize];
    strcpy(candidate, name);
    renamed = false;
    for (uint16_t n = 1; n <= 999; ++n) {
        partialName(candidate, partial);
        if (!joinPath(folder, candidate, finalPath, maxPath) || !joinPath(folder, partial, partialPath, maxPath))
            return platform::FileError::pathNotFound;
        if (!exists(finalPath))
            return platform::FileError::none;
        numberedName(name, n, candidate);
        renamed = true;
    }
    return platform::FileError::fileExists;
}

uint16_t TargetFile::chooseInFolder(const char* folder, const char* offered)
{
    char name[dosNameSize];
    safeDosName(offered, name);
    return chooseFrom(folder, name);
}

uint16_t TargetFile::chooseExact(const char* path)
{
    char folder[maxPath], name[dosNameSize];
    const char* base = baseName(path);
    uint16_t folderLength = static_cast<uint16_t>(base - path);
    if (folderLength >= maxPath)
        return platform::FileError::pathNotFound;
    memcpy(folder, path, folderLength);
    folder[folderLength] = '\0';
    safeDosName(base, name);
    return chooseFrom(folder, name);
}

uint32_t TargetFile::partialLength()
{
    platform::FileHandle h;
    if (platform::fileOpen(partialPath, platform::FileAccess::read, h) != platform::FileError::none)
        return 0;
    uint32_t length = 0;
    if (platform::fileSeek(h, 0, platform::SeekFrom::end, length) != platform::FileError::none)
        length = 0;
    platform::fileClose(h);
    return length;
}

uint16_t TargetFile::create(bool resume)
{
    uint16_t error;
    written = 0;
    if (resume && platform::fileOpen(partialPath, platform::FileAccess::readWrite, handle) == platform::FileError::none) {
        open_ = partMade = true;
        if ((error = platform::fileSeek(handle, 0, platform::SeekFrom::end, written)) != platform::FileError::none)
            abandon(true);
        return error;
    }
    error = platform::fileCreate(partialPath, handle);
    open_ = partMade = error == platform::FileError::none;
    return error;
}

uint16_t TargetFile::write(const uint8_t* data, uint16_t count)
{
    // DOS takes a write of no bytes as "cut the file here".
    if (count == 0)
        return platform::FileError::none;
    uint16_t error = platform::fileWrite(handle, data, count);
    if (error == platform::FileError::none)
        written += count;
    return error;
}

uint16_t TargetFile::finish(uint32_t unixTime)
{
    uint16_t error = platform::FileError::none;
    if (unixTime != 0)
        error = platform::fileSetTime(handle, dosTimeFromUnix(unixTime));
    uint16_t closeError = platform::fileClose(handle);
    open_ = false;
    if (error == platform::FileError::none)
        error = closeError;
    if (error == platform::FileError::none)
        error = platform::fileRename(partialPath, finalPath);
    if (error == platform::FileError::none)
        partMade = false;
    return error;
}

void TargetFile::abandon(bool keep)
{
    if (open_)
        platform::fileClose(handle);
    open_ = false;
    // A part that could not be completed (its date, close or rename failed) goes too.
    if (partMade && !keep)
        platform::fileDelete(partialPath);
    partMade = partMade && keep;
}

// ---- ReceivedFile -------------------------------------------------------------------------------

uint16_t ReceivedFile::open(const char* folder, const char* offered, uint32_t size, bool mayResume)
{
    uint16_t error = folder == nullptr ? file.chooseExact(offered) : file.chooseInFolder(folder, offered);
    startProgress(progress, file.finalPath, offered, size);
    progress.renamed = file.renamed;
    if (error != platform::FileError::none)
        return error;
    uint32_t partial = mayResume ? file.partialLength() : 0;
    if ((error = file.create(partial > 0 && partial <= size)) == platform::FileError::none)
        progress.resumedFrom = progress.bytes = file.written;
    return error;
}

Outcome ReceivedFile::write(const uint8_t* data, uint16_t count)
{
    uint16_t error = file.write(data, count);
    progress.bytes = file.written;
    if (error == platform::FileError::none)
        return success();
    return failed(error == platform::FileError::diskFull ? Failure::diskFull : Failure::localFile, error);
}

Outcome ReceivedFile::complete(uint32_t unixTime)
{
    uint16_t error = file.finish(unixTime);
    return error == platform::FileError::none ? success() : failed(Failure::localFile, error);
}

Outcome ReceivedFile::end(const Outcome& outcome, bool keepPart)
{
    if (outcome.failure != Failure::none) {
        if (keepPart && file.hasPart())
            progress.keptAs = file.partialPath;
        file.abandon(keepPart);
    }
    observer.fileFinished(progress, outcome);
    return outcome;
}

}  // namespace transfer
