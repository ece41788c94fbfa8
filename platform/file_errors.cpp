// What the DOS error codes of the file operations mean, in words a user can act on (both targets).
#include <platform.h>

namespace platform {

const char* fileErrorMessage(uint16_t code)
{
    switch (code) {
    case FileError::none: return "no error";
    case FileError::invalidFunction: return "the operation is not supported here";
    case FileError::fileNotFound: return "file not found";
    case FileError::pathNotFound: return "folder not found";
    case FileError::tooManyOpenFiles: return "too many open files (raise FILES= in CONFIG.SYS)";
    case FileError::accessDenied: return "access denied (read-only, a folder, or in use)";
    case FileError::invalidHandle: return "the file is not open";
    case FileError::invalidAccess: return "the file cannot be opened that way";
    case FileError::invalidDrive: return "no such drive";
    case FileError::writeProtected: return "the disk is write-protected";
    case FileError::driveNotReady: return "the drive is not ready";
    case FileError::readFault: return "the disk could not be read";
    case FileError::generalFailure: return "the disk failed";
    case FileError::sharingViolation: return "the file is in use";
    case FileError::diskFull: return "the disk is full";
    case FileError::fileExists: return "the file exists";
    default: return "DOS error";
    }
}

}  // namespace platform
