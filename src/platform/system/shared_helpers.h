#pragma once

// What the macOS and the portable branches share: descriptors made
// close-on-exec after the call that made them, and random bytes from
// getentropy. Internal to src/platform/system/.

#include <fcntl.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>  // getentropy
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace velmora::platform::sys::shared {

inline bool setCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// Closes both ends and returns -1, keeping the errno of what failed.
inline int closeBoth(int ends[2]) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    ends[0] = ends[1] = -1;
    errno = error;
    return -1;
}

// Both ends close-on-exec, or none left open.
inline int closeOnExec(int rc, int ends[2]) {
    if (rc != 0) return rc;
    if (setCloseOnExec(ends[0]) && setCloseOnExec(ends[1])) return 0;
    return closeBoth(ends);
}

inline bool entropyBytes(void* data, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(data);
    while (size > 0) {
        const std::size_t part = std::min<std::size_t>(size, 256);  // getentropy's most
        if (::getentropy(bytes, part) != 0) return false;
        bytes += part;
        size -= part;
    }
    return true;
}

}  // namespace velmora::platform::sys::shared
