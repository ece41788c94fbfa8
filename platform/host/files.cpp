// The file operations of the platform seam on the host's own files: DOS names with '\' between folders
// become host paths, errno becomes the DOS error code a DOS program would have seen, DOS file times are
// the file's modification time in UTC.
#include <platform.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <ctype.h>

#include <map>
#include <set>
#include <string>

#include "test_support.h"

namespace platform {

namespace {

// As DOS does, a time set on a handle is applied when the handle is closed.
std::map<FileHandle, FileTime>& pendingTimes()
{
    static std::map<FileHandle, FileTime> times;
    return times;
}

uint64_t& diskSpace()
{
    static uint64_t left = unlimitedDiskSpace;
    return left;
}

// The devices declared (declareDevice), and the handles open on one.
std::set<std::string>& devices()
{
    static std::set<std::string> names;
    return names;
}

std::set<FileHandle>& deviceHandles()
{
    static std::set<FileHandle> handles;
    return handles;
}

// DOS matches a device by the name's last component without its extension.
bool namesDevice(const char* name)
{
    if (devices().empty())
        return false;
    const char* base = name;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/' || *p == ':')
            base = p + 1;
    std::string device;
    for (const char* p = base; *p != '\0' && *p != '.'; ++p)
        device += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    return devices().count(device) != 0;
}

std::string hostPath(const char* name)
{
    std::string path = name;
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

uint16_t dosError(int error)
{
    switch (error) {
    case ENOENT: return FileError::fileNotFound;
    case ENOTDIR: return FileError::pathNotFound;
    case EMFILE:
    case ENFILE: return FileError::tooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR: return FileError::accessDenied;
    case EBADF: return FileError::invalidHandle;
    case EROFS: return FileError::writeProtected;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return FileError::diskFull;
    case EEXIST: return FileError::fileExists;
    case EIO: return FileError::generalFailure;
    default: return FileError::generalFailure;
    }
}

uint16_t openPath(const char* name, int flags, FileHandle& handle)
{
    bool device = namesDevice(name);
    int fd = device ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : ::open(hostPath(name).c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0)
        return dosError(errno);
    if (fd > 0xFFFF) {
        ::close(fd);
        return FileError::tooManyOpenFiles;
    }
    handle = static_cast<FileHandle>(fd);
    if (device)
        deviceHandles().insert(handle);
    return FileError::none;
}

}  // namespace

void declareDevice(const char* name)
{
    if (name[0] == '\0')
        devices().clear();
    else
        devices().insert(name);
}

uint16_t fileIsDevice(FileHandle handle, bool& device)
{
    device = false;
    if (fcntl(handle, F_GETFD) < 0)
        return FileError::invalidHandle;
    device = deviceHandles().count(handle) != 0;
    return FileError::none;
}

uint16_t fileOpen(const char* name, FileAccess access, FileHandle& handle)
{
    int flags = access == FileAccess::read ? O_RDONLY : access == FileAccess::write ? O_WRONLY : O_RDWR;
    uint16_t error = openPath(name, flags, handle);
    if (error == FileError::none) {
        struct stat info;
        if (fstat(handle, &info) == 0 && S_ISDIR(info.st_mode)) {
            ::close(handle);
            return FileError::accessDenied;
        }
    }
    return error;
}

uint16_t fileCreate(const char* name, FileHandle& handle)
{
    return openPath(name, O_RDWR | O_CREAT | O_TRUNC, handle);
}

uint16_t fileRead(FileHandle handle, void* data, uint16_t count, uint16_t& got)
{
    got = 0;
    ssize_t n = ::read(handle, data, count);
    if (n < 0)
        return dosError(errno);
    got = static_cast<uint16_t>(n);
    return FileError::none;
}

void setDiskSpace(uint64_t bytes) { diskSpace() = bytes; }

uint16_t fileWrite(FileHandle handle, const void* data, uint16_t count)
{
    // DOS stamps a file written to with the time of its close: a time set before the last write is lost.
    pendingTimes().erase(handle);
    const char* bytes = static_cast<const char*>(data);
    bool fits = count <= diskSpace();
    if (!fits)
        count = static_cast<uint16_t>(diskSpace());
    uint16_t done = 0;
    while (done < count) {
        ssize_t n = ::write(handle, bytes + done, count - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return dosError(errno);
        if (n == 0)
            return FileError::diskFull;
        done = static_cast<uint16_t>(done + n);
    }
    if (diskSpace() != unlimitedDiskSpace)
        diskSpace() -= done;
    return fits ? FileError::none : FileError::diskFull;
}

uint16_t fileSeek(FileHandle handle, uint32_t offset, SeekFrom from, uint32_t& position)
{
    int whence = from == SeekFrom::start ? SEEK_SET : from == SeekFrom::current ? SEEK_CUR : SEEK_END;
    // DOS takes the offset as a signed 32-bit number from the current position or the end.
    off_t distance = from == SeekFrom::start ? static_cast<off_t>(offset) : static_cast<int32_t>(offset);
    off_t at = ::lseek(handle, distance, whence);
    if (at < 0)
        return dosError(errno);
    position = static_cast<uint32_t>(at);
    return FileError::none;
}

uint16_t fileClose(FileHandle handle)
{
    auto pending = pendingTimes().find(handle);
    uint16_t error = FileError::none;
    if (pending != pendingTimes().end()) {
        FileTime t = pending->second;
        pendingTimes().erase(pending);
        struct tm fields = {};
        fields.tm_year = (t.date >> 9) + 80;
        fields.tm_mon = ((t.date >> 5) & 0x0F) - 1;
        fields.tm_mday = t.date & 0x1F;
        fields.tm_hour = t.time >> 11;
        fields.tm_min = (t.time >> 5) & 0x3F;
        fields.tm_sec = (t.time & 0x1F) * 2;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = timegm(&fields);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        if (futimens(handle, times) < 0)
            error = dosError(errno);
    }
    deviceHandles().erase(handle);
    if (::close(handle) < 0)
        return dosError(errno);
    return error;
}

uint16_t fileDelete(const char* name)
{
    if (namesDevice(name))
        return FileError::fileNotFound;
    return ::unlink(hostPath(name).c_str()) < 0 ? dosError(errno) : FileError::none;
}

uint16_t fileRename(const char* from, const char* to)
{
    if (namesDevice(from) || namesDevice(to))
        return FileError::fileNotFound;
    std::string target = hostPath(to);
    // DOS refuses to rename onto an existing file; rename(2) would replace it.
    if (::access(target.c_str(), F_OK) == 0)
        return FileError::accessDenied;
    return ::rename(hostPath(from).c_str(), target.c_str()) < 0 ? dosError(errno) : FileError::none;
}

uint16_t fileGetTime(FileHandle handle, FileTime& time)
{
    struct stat info;
    if (fstat(handle, &info) < 0)
        return dosError(errno);
    struct tm fields;
    gmtime_r(&info.st_mtime, &fields);
    int year = fields.tm_year + 1900;
    if (year < 1980)
        year = 1980, fields.tm_mon = 0, fields.tm_mday = 1, fields.tm_hour = fields.tm_min = fields.tm_sec = 0;
    if (year > 2107)
        year = 2107;
    time.date = static_cast<uint16_t>((year - 1980) << 9 | (fields.tm_mon + 1) << 5 | fields.tm_mday);
    time.time = static_cast<uint16_t>(fields.tm_hour << 11 | fields.tm_min << 5 | fields.tm_sec / 2);
    return FileError::none;
}

uint16_t fileSetTime(FileHandle handle, FileTime time)
{
    struct stat info;
    if (fstat(handle, &info) < 0)
        return dosError(errno);
    pendingTimes()[handle] = time;
    return FileError::none;
}

uint16_t fileAttributes(const char* name, uint16_t& attributes)
{
    attributes = 0;
    if (namesDevice(name))
        return FileError::fileNotFound;
    struct stat info;
    std::string path = hostPath(name);
    if (::stat(path.c_str(), &info) < 0)
        return dosError(errno);
    if (S_ISDIR(info.st_mode))
        attributes |= FileAttribute::directory;
    if (::access(path.c_str(), W_OK) < 0)
        attributes |= FileAttribute::readOnly;
    return FileError::none;
}

}  // namespace platform
