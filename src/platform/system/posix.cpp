// Portable POSIX: nothing Linux-only, so that what the macOS build does
// without renameat2, syncfs, fdatasync, pipe2, getrandom and the sockets'
// close-on-exec and no-signal flags is built and tested on Linux too. The one extension used is
// glibc's posix_spawn_file_actions_addclosefrom_np (macOS has
// POSIX_SPAWN_CLOEXEC_DEFAULT for the same end).

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <string>

#include "platform/system/glibc_spawn.h"
#include "platform/system/shared_helpers.h"
#include "platform/system_calls.h"

namespace velmora::platform::sys {

using shared::closeOnExec;

const char* branchName() { return "posix"; }

// No call swaps two entries; a rename over the old one replaces it instead.
bool canExchange() { return false; }

int exchangeAt(int, const char*, int, const char*) {
    errno = ENOTSUP;
    return -1;
}

int renameNoReplaceAt(int, const char*, int, const char*) {
    errno = ENOTSUP;
    return -1;
}

int flushFileData(int fd) { return ::fsync(fd); }

int flushFile(int fd) { return ::fsync(fd); }

bool flushesWholeFileSystem() { return false; }

// Each file and folder was flushed before; this only flushes the folder
// the flush was asked for.
int flushFileSystem(int fd) { return ::fsync(fd); }

void startWriteback(int /*fd*/) {}

// No portable call shares blocks between files: every rebuild copies.
int cloneFileAt(int, int, const char*) {
    errno = ENOTSUP;
    return -1;
}

int cloneRange(int, std::uint64_t, int, std::uint64_t, std::uint64_t) {
    errno = ENOTSUP;
    return -1;
}

int makePipe(int ends[2]) { return closeOnExec(::pipe(ends), ends); }

int makeSocketPair(int ends[2]) { return closeOnExec(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), ends); }

// SIGPIPE is blocked in this thread for the call; one that the call raised
// is taken back before it is unblocked, unless one was pending before.
ssize_t sendNoSignal(int fd, const void* data, std::size_t size) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t previous;
    if (::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) != 0) return -1;
    sigset_t pending;
    sigemptyset(&pending);
    const bool pendingBefore = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    const ssize_t sent = ::send(fd, data, size, 0);
    const int error = errno;
    if (sent < 0 && error == EPIPE && !pendingBefore) {
        const timespec now{};
        while (::sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return sent;
}

bool randomBytes(void* data, std::size_t size) { return shared::entropyBytes(data, size); }

// POSIX has no call that names the running program's file.
std::string thisProgramPath() { return {}; }

}  // namespace velmora::platform::sys
