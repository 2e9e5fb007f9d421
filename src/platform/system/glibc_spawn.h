#pragma once

// What the Linux and the portable branches share for starting processes:
// glibc's own extensions to posix_spawn, which the macOS branch does not
// have. Internal to src/platform/system/.

#include <spawn.h>
#include <unistd.h>

namespace velmora::platform::sys::glibc {

// The child starts in `folder`.
inline int spawnInFolder(posix_spawn_file_actions_t* actions, const char* folder) {
    return ::posix_spawn_file_actions_addchdir_np(actions, folder);
}

// Every descriptor above standard error is closed in the child: 0, 1 and 2
// stay as the file actions before left them.
inline void closeAboveStandardError(posix_spawn_file_actions_t* actions) {
    ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

}  // namespace velmora::platform::sys::glibc
