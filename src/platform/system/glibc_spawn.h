#pragma once

// What the Linux and the portable branches share for starting processes:
// glibc's own extensions to posix_spawn, which the macOS branch does not
// have. The definitions of two of the branch's calls: a build compiles one
// branch, so only that branch's source includes this. Internal to
// src/platform/system/.

#include <spawn.h>
#include <unistd.h>

#include <initializer_list>

#include "platform/system_calls.h"

namespace velmora::platform::sys {

int spawnInFolder(posix_spawn_file_actions_t* actions, const char* folder) {
    return ::posix_spawn_file_actions_addchdir_np(actions, folder);
}

void keepOnlyDescriptors(posix_spawn_file_actions_t* actions, short& /*flags*/, std::initializer_list<int> inherited) {
    // 0, 1 and 2 stay as the file actions before left them, and so do the
    // inherited ones above them, which follow on from 3.
    int highest = STDERR_FILENO;
    for (const int fd : inherited) highest = fd > highest ? fd : highest;
    ::posix_spawn_file_actions_addclosefrom_np(actions, highest + 1);
}

}  // namespace velmora::platform::sys
