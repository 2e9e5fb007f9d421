// Linux: the calls the launcher was first written with.

#include <fcntl.h>
#include <linux/fs.h>  // FICLONE, FICLONERANGE
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2 and its flags
#include <string>

#include "platform/system/glibc_spawn.h"
#include "platform/system_calls.h"

namespace velmora::platform::sys {

const char* branchName() { return "linux"; }

bool canExchange() { return true; }

// RENAME_EXCHANGE swaps the two names in one step; both entries must already exist, otherwise the
// call fails and nothing moves.
int exchangeAt(int fromFolder, const char* fromName, int toFolder, const char* toName) {
    return ::renameat2(fromFolder, fromName, toFolder, toName, RENAME_EXCHANGE);
}

// RENAME_NOREPLACE makes the kernel fail with EEXIST instead of replacing what stands at `toName`.
int renameNoReplaceAt(int fromFolder, const char* fromName, int toFolder, const char* toName) {
    return ::renameat2(fromFolder, fromName, toFolder, toName, RENAME_NOREPLACE);
}

int flushFileData(int fd) { return ::fdatasync(fd); }

int flushFile(int fd) { return ::fsync(fd); }

// syncfs writes back the whole file system that holds `fd`, so callers can skip flushing each file
// first.
bool flushesWholeFileSystem() { return true; }

int flushFileSystem(int fd) { return ::syncfs(fd); }

// Offset 0 with length 0 covers the file up to its end; SYNC_FILE_RANGE_WRITE only starts the
// writes, and the result is dropped since nothing is promised.
void startWriteback(int fd) { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

int cloneFileAt(int from, int folder, const char* name) {
    // O_EXCL makes an existing `name` fail with EEXIST, so the cleanup below only ever removes a
    // file this call created.
    const int file = ::openat(folder, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0) return -1;
    if (::ioctl(file, FICLONE, from) == 0) return file;
    // Saved because unlinkat and close may overwrite errno, and the caller needs the ioctl's
    // reason.
    const int reason = errno;
    ::unlinkat(folder, name, 0);
    ::close(file);
    errno = reason;
    return -1;
}

int cloneRange(int from, std::uint64_t fromOffset, int to, std::uint64_t toOffset, std::uint64_t length) {
    file_clone_range range{};
    range.src_fd = from;
    range.src_offset = fromOffset;
    range.src_length = length;
    range.dest_offset = toOffset;
    return ::ioctl(to, FICLONERANGE, &range);
}

int makePipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC); }

int makeSocketPair(int ends[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }

ssize_t sendNoSignal(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

// getrandom may fill fewer bytes than asked, so the loop goes on from where it stopped; EINTR is
// retried, and a return of 0 counts as failure so the loop cannot spin.
bool randomBytes(void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::getrandom(bytes, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string thisProgramPath() {
    std::string path(4096, '\0');
    // readlink writes no terminating NUL and returns the byte count; a count that fills the whole
    // buffer may be cut short, so an empty path is returned then.
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return {};
    path.resize(static_cast<std::size_t>(n));
    return path;
}

}  // namespace velmora::platform::sys
