// macOS (10.15 or later). Written for the Mac but built and tested on Linux
// only as far as the portable branch (posix.cpp) shares its ways; see
// docs/building.md for what has and has not been tried on a Mac.

#include <fcntl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <spawn.h>
#include <sys/clonefile.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>  // renameatx_np and its flags
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/system/shared_helpers.h"
#include "platform/system_calls.h"

namespace velmora::platform::sys {

namespace {

using shared::closeOnExec;

// fsync only hands the data to the drive; F_FULLFSYNC also empties the
// drive's cache. A file system without it (some network ones) gets fsync.
int fullFlush(int fd) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    return ::fsync(fd);
}

}  // namespace

const char* branchName() { return "macos"; }

bool canExchange() { return true; }

int exchangeAt(int fromFolder, const char* fromName, int toFolder, const char* toName) {
    return ::renameatx_np(fromFolder, fromName, toFolder, toName, RENAME_SWAP);
}

int renameNoReplaceAt(int fromFolder, const char* fromName, int toFolder, const char* toName) {
    return ::renameatx_np(fromFolder, fromName, toFolder, toName, RENAME_EXCL);
}

int flushFileData(int fd) { return fullFlush(fd); }

int flushFile(int fd) { return fullFlush(fd); }

bool flushesWholeFileSystem() { return false; }

// The files and folders were fsynced one by one before; one F_FULLFSYNC
// takes them all through the drive's cache.
int flushFileSystem(int fd) { return fullFlush(fd); }

void startWriteback(int /*fd*/) {}

// APFS clones whole files only, and creates the clone itself: the name must
// be free (EEXIST otherwise, as with O_EXCL). The clone takes the source's
// mode; it gets the launcher's own.
int cloneFileAt(int from, int folder, const char* name) {
    if (::fclonefileat(from, folder, name, CLONE_NOFOLLOW) != 0) return -1;
    const int file = ::openat(folder, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (file >= 0 && ::fchmod(file, 0644) == 0) return file;
    const int reason = errno;
    if (file >= 0) ::close(file);
    ::unlinkat(folder, name, 0);
    errno = reason;
    return -1;
}

int cloneRange(int, std::uint64_t, int, std::uint64_t, std::uint64_t) {
    errno = ENOTSUP;
    return -1;
}

int makePipe(int ends[2]) { return closeOnExec(::pipe(ends), ends); }

int makeSocketPair(int ends[2]) {
    if (closeOnExec(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), ends) != 0) return -1;
    const int on = 1;
    for (int i = 0; i < 2; ++i) {
        if (::setsockopt(ends[i], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return shared::closeBoth(ends);
    }
    return 0;
}

// The pair was made with SO_NOSIGPIPE.
ssize_t sendNoSignal(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, 0); }

bool randomBytes(void* data, std::size_t size) { return shared::entropyBytes(data, size); }

int spawnInFolder(posix_spawn_file_actions_t* actions, const char* folder) {
    return ::posix_spawn_file_actions_addchdir_np(actions, folder);
}

void keepOnlyDescriptors(posix_spawn_file_actions_t* actions, short& flags, std::initializer_list<int> inherited) {
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    for (int fd : inherited) ::posix_spawn_file_actions_addinherit_np(actions, fd);
}

std::string thisProgramPath() {
    std::uint32_t size = 0;
    ::_NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (size == 0 || ::_NSGetExecutablePath(path.data(), &size) != 0) return {};
    path.resize(std::strlen(path.c_str()));
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

}  // namespace velmora::platform::sys
