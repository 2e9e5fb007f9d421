/*
 * Takes and probes advisory flock locks on one file. acquire opens or creates the file, locks it
 * exclusively without waiting, and checks by device and inode that the locked file still stands at
 * the path, retrying otherwise. isLockHeld probes with a shared lock that its descriptor's close
 * drops.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace velmora::platform {

Result<FileLock> FileLock::acquire(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path path = folder / name;
    // Each round loses only to a removal between our open and our lock; a
    // few rounds are plenty, and a folder that keeps changing is busy.
    for (int round = 0; round < 5; ++round) {
        FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) return makeErrnoError(errno, "Cannot open the lock file", path.string());
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            // flock reports a held lock as EWOULDBLOCK; mapping it to EAGAIN gives callers the
            // single code they test.
            const int error = errno == EWOULDBLOCK ? EAGAIN : errno;
            return makeErrnoError(error, "Cannot lock", path.string());
        }
        struct stat locked {};
        struct stat atPath {};
        if (::fstat(fd.get(), &locked) != 0) return makeErrnoError(errno, "Cannot lock", path.string());
        // A failed lstat or a different device or inode means the file was removed or replaced
        // after the open; fd closes at the end of this round, dropping the useless lock.
        if (::lstat(path.c_str(), &atPath) == 0 && atPath.st_dev == locked.st_dev && atPath.st_ino == locked.st_ino) {
            return FileLock(std::move(fd), path);
        }
    }
    return makeErrnoError(EAGAIN, "Cannot lock", path.string());
}

Result<bool> isLockHeld(const std::filesystem::path& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) return false;
        return makeErrnoError(errno, "Cannot open the lock file", path.string());
    }
    // Getting the shared lock means nobody holds an exclusive one.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return false;
    if (errno == EWOULDBLOCK) return true;
    return makeErrnoError(errno, "Cannot lock", path.string());
}

}  // namespace velmora::platform
