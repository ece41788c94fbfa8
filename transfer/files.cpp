// Sent and received files over the platform's file operations.
#include "files.h"

#include <string.h>

#include "crc.h"

namespace transfer {

namespace {

// Partial files whose start is compared with the offered file's before a new partial name is taken.
const uint16_t maxStartChecks = 4;

bool exists(const char* path)
{
    uint16_t attributes;
    return platform::fileAttributes(path, attributes) == platform::FileError::none;
}

// A name DOS opens as a device (one a loaded driver claims, with any extension) rather than as a file.
bool isDevice(const char* path)
{
    platform::FileHandle h;
    if (platform::fileOpen(path, platform::FileAccess::read, h) != platform::FileError::none)
        return false;
    bool device = false;
    platform::fileIsDevice(h, device);
    platform::fileClose(h);
    return device;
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
    if (strlen(folder) >= maxPath)
        return platform::FileError::pathNotFound;
    strcpy(folder_, folder);
    char mapped[dosNameSize], candidate[dosNameSize];
    strcpy(mapped, name);
    if (joinPath(folder, mapped, finalPath, maxPath) && isDevice(finalPath))
        notDeviceName(mapped);
    strcpy(candidate, mapped);
    renamed = false;
    for (uint16_t n = 1; n <= 999; ++n) {
        if (!joinPath(folder, candidate, finalPath, maxPath))
            return platform::FileError::pathNotFound;
        if (!exists(finalPath) && !isDevice(finalPath)) {
            strcpy(name_, candidate);
            partialName(candidate, mapped);
            return joinPath(folder, mapped, partialPath, maxPath) ? platform::FileError::none
                                                                   : platform::FileError::pathNotFound;
        }
        numberedName(mapped, n, candidate);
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

bool TargetFile::continuePartial(StartCheck& resume, uint32_t size, bool& answered)
{
    answered = true;
    platform::FileHandle h;
    if (platform::fileOpen(partialPath, platform::FileAccess::readWrite, h) != platform::FileError::none)
        return false;
    uint32_t length = 0, at;
    bool whole = platform::fileSeek(h, 0, platform::SeekFrom::end, length) == platform::FileError::none &&
                 length > 0 && length <= size &&
                 platform::fileSeek(h, 0, platform::SeekFrom::start, at) == platform::FileError::none;
    uint32_t crc = 0xFFFFFFFFul;
    uint8_t chunk[256];
    for (uint32_t left = length; whole && left > 0;) {
        uint16_t want = left < sizeof chunk ? static_cast<uint16_t>(left) : static_cast<uint16_t>(sizeof chunk);
        uint16_t got;
        whole = platform::fileRead(h, chunk, want, got) == platform::FileError::none && got == want;
        crc = crc32(chunk, got, crc);
        left -= got;
    }
    uint32_t senders = 0;
    if (!whole || !(answered = resume.senderCrc(length, senders)) || senders != ~crc ||
        platform::fileSeek(h, 0, platform::SeekFrom::end, written) != platform::FileError::none) {
        platform::fileClose(h);
        written = 0;
        return false;
    }
    handle = h;
    open_ = partMade = true;
    return true;
}

uint16_t TargetFile::create(StartCheck* resume, uint32_t size)
{
    written = 0;
    char candidate[dosNameSize], partial[dosNameSize], previous[dosNameSize] = "";
    bool asking = resume != nullptr;
    uint16_t asked = 0;
    for (uint16_t n = 0; n < 999; ++n) {
        if (n == 0)
            strcpy(candidate, name_);
        else
            numberedName(name_, n, candidate);
        partialName(candidate, partial);
        if (strcmp(partial, previous) == 0)
            continue;
        strcpy(previous, partial);
        if (!joinPath(folder_, partial, partialPath, maxPath))
            return platform::FileError::pathNotFound;
        if (isDevice(partialPath))
            continue;
        if (!exists(partialPath)) {
            uint16_t error = platform::fileCreate(partialPath, handle);
            if (error != platform::FileError::none)
                return error;
            // What DOS opened is checked once more before anything is written to it.
            bool device = false;
            platform::fileIsDevice(handle, device);
            if (device) {
                platform::fileClose(handle);
                return platform::FileError::accessDenied;
            }
            open_ = partMade = true;
            return platform::FileError::none;
        }
        // Another file's part, or this one's from an earlier attempt: only the sender can tell.
        if (asking && asked < maxStartChecks) {
            ++asked;
            bool answered;
            if (continuePartial(*resume, size, answered))
                return platform::FileError::none;
            asking = answered;
        }
    }
    return platform::FileError::fileExists;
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

uint16_t ReceivedFile::open(const char* folder, const char* offered, uint32_t size, StartCheck* resume)
{
    uint16_t error = folder == nullptr ? file.chooseExact(offered) : file.chooseInFolder(folder, offered);
    startProgress(progress, file.finalPath, offered, size);
    progress.renamed = file.renamed;
    if (error != platform::FileError::none)
        return error;
    if ((error = file.create(resume, size)) == platform::FileError::none)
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
