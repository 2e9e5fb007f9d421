#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/file_descriptor.h"

namespace velmora::platform {

// An exclusive advisory lock on one file, held while the object lives. The
// kernel releases it when the process dies, however it dies, and its
// descriptor is close-on-exec, so no child (the game, a file manager) keeps
// it after the launcher is gone.
class FileLock {
public:
    // Creates the file `name` in `folder` when missing (mode 0600; a link
    // there is never followed) and locks it without waiting. A lock held by
    // someone else gives std::errc::resource_unavailable_try_again. Once
    // locked, the file is checked to still be the one at its path: a file
    // removed meanwhile (an uninstall deletes the whole folder) locks
    // nothing, so it is opened afresh.
    static Result<FileLock> acquire(const std::filesystem::path& folder, const std::string& name);

    const std::filesystem::path& path() const { return path_; }
    // The locked file's descriptor, for handing the lock to a child (see
    // DetachedProcess::handedDescriptor): a child that gets it holds the
    // same lock, which then lasts until every holder has closed it.
    int descriptor() const { return fd_.get(); }

private:
    FileLock(FileDescriptor fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

    FileDescriptor fd_;
    std::filesystem::path path_;
};

// Whether someone holds an exclusive lock on the file at `path`: tried with
// a shared lock that is let go at once, never waiting. The file is opened
// without creating it or following a link; a missing file is not held.
Result<bool> isLockHeld(const std::filesystem::path& path);

}  // namespace velmora::platform
