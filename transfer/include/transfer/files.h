// The files at either end of a transfer: a file sent, with its size and time; and a file received, which
// is written under its partial name and gets its own name only once it is complete, so that a failed
// transfer never leaves a file that looks whole.
#ifndef TRANSFER_FILES_H
#define TRANSFER_FILES_H

#include <stdint.h>

#include <platform.h>

#include "names.h"
#include "session.h"

namespace transfer {

const uint16_t maxPath = 80;

// A file to send. The calls return a DOS error (platform::FileError, none when they worked).
class SourceFile {
public:
    SourceFile() : size(0), unixTime(0), handle(0), open_(false) {}
    ~SourceFile() { close(); }
    // Opens path for reading, at its start, with size and unixTime set.
    uint16_t open(const char* path);
    // Up to count bytes into data; got is short only at the end of the file.
    uint16_t read(uint8_t* data, uint16_t count, uint16_t& got);
    // Goes to a position counted from the start.
    uint16_t seek(uint32_t position);
    // Closes the file when it is open.
    void close();

    uint32_t size;
    uint32_t unixTime;  // the file's DOS time as seconds since 1970 (DOS time taken as UTC)

private:
    platform::FileHandle handle;
    bool open_;
};

// How a receiver learns whether a partial file left by an earlier attempt is the start of the file
// now offered (ZMODEM's ZCRC exchange), before it continues it: two files can map to one DOS name.
class StartCheck {
public:
    // The sender's CRC-32 of the first `length` bytes of the file it offers (the value sent, complemented);
    // false when it gave none.
    virtual bool senderCrc(uint32_t length, uint32_t& crc) = 0;

protected:
    ~StartCheck() {}
};

// A file received, below ReceivedFile: its names and its partial file. The calls return a DOS error.
class TargetFile {
public:
    TargetFile() : renamed(false), written(0), handle(0), open_(false), partMade(false)
    {
        finalPath[0] = partialPath[0] = '\0';
    }
    ~TargetFile() { abandon(true); }

    // Picks the name for a file offered as `offered` in `folder`: its safe DOS name (one DOS takes for
    // a device gets a leading '_'), or the first numbered variant of it that does not exist. Nothing is
    // created yet.
    uint16_t chooseInFolder(const char* folder, const char* offered);
    // The user's own name for the file (XMODEM, which sends none); a numbered variant when it exists.
    uint16_t chooseExact(const char* path);

    // Creates the partial file under the first partial name for finalPath that is not taken (an existing
    // file is never overwritten). With `resume`, a partial file already there first, no longer than
    // `size`, is continued at its end instead, once resume says that it is the offered file's start.
    uint16_t create(StartCheck* resume, uint32_t size);
    // Appends count bytes (none: nothing happens), counted in written when they went.
    uint16_t write(const uint8_t* data, uint16_t count);
    // Complete: the time is set (when unixTime is not 0), the file closed and given its name.
    uint16_t finish(uint32_t unixTime);
    // Incomplete: closed, and kept under its partial name (for a later resume) or removed.
    void abandon(bool keep);
    // True from create until the file has its name: a partial file is on the disk.
    bool hasPart() const { return partMade; }

    char finalPath[maxPath];
    char partialPath[maxPath];
    bool renamed;
    uint32_t written;  // the file's length, resumed part included

private:
    uint16_t chooseFrom(const char* folder, const char* name);
    // The partial file at partialPath continued, when it is the start of the file offered.
    bool continuePartial(StartCheck& resume, uint32_t size, bool& answered);

    char folder_[maxPath];
    char name_[dosNameSize];  // finalPath's name
    platform::FileHandle handle;
    bool open_;
    bool partMade;
};

// One file received, from its name to its end, the same for every protocol and for raw bytes: the
// names chosen, the partial file created (or continued), and at the end either completed (dated, closed
// and renamed) or abandoned (the part kept or removed); the progress kept and the observer told.
class ReceivedFile {
public:
    ReceivedFile(FileProgress& progress, Observer& observer) : progress(progress), observer(observer) {}

    // Chooses the names and creates the partial file, and starts the progress (its name the one chosen).
    // folder null: `offered` is the user's own path for the file; else the file goes into `folder`
    // under the safe name of the sender's `offered`. size: unknownSize when the sender gave none.
    // resume: a partial file from an earlier attempt, no longer than size and shown by resume to be the
    // start of this one, is continued (progress then counts from its end); null: never. A DOS error.
    uint16_t open(const char* folder, const char* offered, uint32_t size, StartCheck* resume);
    // Tells the observer the file started.
    void started() { observer.fileStarted(progress); }
    // Appends data, counted in progress.bytes; a failed write's outcome (diskFull, or localFile).
    Outcome write(const uint8_t* data, uint16_t count);
    // The file is whole: dated (unixTime 0: left as written), closed and given its name. The outcome.
    Outcome complete(uint32_t unixTime);
    // The file's end with `outcome`: a failed file is abandoned, its part kept under the partial name
    // (keepPart, for a resume; progress.keptAs says so) or removed. The observer is told; outcome is
    // returned.
    Outcome end(const Outcome& outcome, bool keepPart);

    TargetFile file;

private:
    FileProgress& progress;
    Observer& observer;
};

// Seconds since 1970 (UTC) and DOS file times; times before 1980, which DOS cannot hold, become 1980.
platform::FileTime dosTimeFromUnix(uint32_t seconds);
uint32_t unixFromDosTime(platform::FileTime time);

}  // namespace transfer

#endif
