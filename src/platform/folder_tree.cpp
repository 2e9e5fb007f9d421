#include "platform/folder_tree.h"

#include "platform/durable_steps.h"
#include "platform/system_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in an open folder, "." and ".." left out.
Result<std::vector<std::string>> entryNames(int folder, const fs::path& shown) {
    const int copy = ::dup(folder);
    if (copy < 0) return makeErrnoError(errno, "Cannot read folder", shown.string());
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    if (!dir) {
        const int error = errno;
        ::close(copy);
        return makeErrnoError(error, "Cannot read folder", shown.string());
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    if (errno != 0) return makeErrnoError(errno, "Cannot read folder", shown.string());
    return names;
}

// Opens the folder entry `name` for removing what is in it: one we cannot
// list or change (an archive's 0555 or 0000 folder) is made ours first.
Result<FileDescriptor> openForRemoval(int parent, const std::string& name, const fs::path& shown) {
    FileDescriptor fd(::openat(parent, name.c_str(), kFolderFlags));
    if (!fd.valid() && errno == EACCES) {
        // Not even listable: the entry was a folder a moment ago (lstat), and
        // only the launcher changes its own folders while it holds the lock.
        if (::fchmodat(parent, name.c_str(), 0700, 0) != 0) {
            return makeErrnoError(errno, "Cannot remove", shown.string());
        }
        fd = FileDescriptor(::openat(parent, name.c_str(), kFolderFlags));
    }
    if (!fd.valid()) return makeErrnoError(errno, "Cannot remove", shown.string());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return makeErrnoError(errno, "Cannot remove", shown.string());
    if ((info.st_mode & 0700) != 0700 && ::fchmod(fd.get(), (info.st_mode & 07777) | 0700) != 0) {
        return makeErrnoError(errno, "Cannot remove", shown.string());
    }
    return fd;
}

}  // namespace

bool isPlainRelativePath(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return relative.empty();
    for (const fs::path& part : relative) {
        const std::string& name = part.native();
        if (name.empty() || name == "." || name == "..") return false;
    }
    // A trailing "/" shows as an empty last component above; a doubled one
    // inside is folded by path iteration and harmless.
    return true;
}

Result<FileDescriptor> openFolderBelow(const fs::path& base, const fs::path& relative, FolderWalk walk) {
    if (!isPlainRelativePath(relative)) {
        return makeErrnoError(EINVAL, "Cannot open folder", (base / relative).string());
    }
    FileDescriptor folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return makeErrnoError(errno, "Cannot open folder", base.string());
    fs::path reached = base;
    for (const fs::path& part : relative) {
        const std::string& name = part.native();
        reached /= part;
        FileDescriptor next(::openat(folder.get(), name.c_str(), kFolderFlags));
        if (!next.valid()) {
            int error = errno;
            // O_NOFOLLOW on a link gives ELOOP; O_DIRECTORY on a file ENOTDIR.
            const bool inTheWay = error == ELOOP || error == ENOTDIR;
            if (inTheWay && walk.replace) {
                if (Status removed = removeEntryAt(folder.get(), name, reached); !removed.ok()) return removed.error();
                error = ENOENT;
            }
            if (error == ENOENT && (walk.create || walk.replace)) {
                if (::mkdirat(folder.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
                    return makeErrnoError(errno, "Cannot create folder", reached.string());
                }
                next = FileDescriptor(::openat(folder.get(), name.c_str(), kFolderFlags));
                error = errno;
            }
            if (!next.valid()) {
                return makeErrnoError(error == ELOOP ? ENOTDIR : error, "Cannot open folder", reached.string());
            }
        }
        folder = std::move(next);
    }
    return folder;
}

Status removeEntryAt(int folder, const std::string& name, const fs::path& shown) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return makeErrnoError(errno, "Cannot remove", shown.string());
    }
    if (S_ISDIR(info.st_mode)) {
        Result<FileDescriptor> opened = openForRemoval(folder, name, shown);
        if (!opened.ok()) return opened.error();
        Result<std::vector<std::string>> names = entryNames(opened.value().get(), shown);
        if (!names.ok()) return names.error();
        for (const std::string& child : names.value()) {
            if (Status removed = removeEntryAt(opened.value().get(), child, shown / child); !removed.ok()) {
                return removed;
            }
        }
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
            return makeErrnoError(errno, "Cannot remove", shown.string());
        }
        return {};
    }
    if (::unlinkat(folder, name.c_str(), 0) != 0) return makeErrnoError(errno, "Cannot remove", shown.string());
    return {};
}

Status replaceEntryAt(int from, const std::string& fromName, int to, const std::string& toName, const fs::path& shown) {
    if (durable::renameAt(from, fromName.c_str(), to, toName.c_str(), shown.native()) == 0) return {};
    const int error = errno;
    // A folder in the way (with content, or where a file goes), or a file
    // where a folder goes: the entry being put in place wins.
    if (error != ENOTEMPTY && error != EEXIST && error != EISDIR && error != ENOTDIR) {
        return makeErrnoError(error, "Cannot move into place", shown.string());
    }
    if (Status removed = removeEntryAt(to, toName, shown); !removed.ok()) return removed;
    if (durable::renameAt(from, fromName.c_str(), to, toName.c_str(), shown.native()) != 0) {
        return makeErrnoError(errno, "Cannot move into place", shown.string());
    }
    return {};
}

Status swapEntryAt(int from, const std::string& fromName, int to, const std::string& toName, int aside,
                   const std::string& asideName, const fs::path& shown) {
    if (durable::exchangeAt(from, fromName.c_str(), to, toName.c_str(), shown.native()) == 0) {
        // `fromName` now names what stood in the way.
        if (durable::renameAt(from, fromName.c_str(), aside, asideName.c_str(), shown.native()) != 0) {
            return makeErrnoError(errno, "Cannot move into place", shown.string());
        }
        return {};
    }
    // Nothing in the way (the source is the caller's, so that is what a
    // missing entry means), or a file system or system that cannot swap.
    if (errno == ENOENT &&
        durable::renameNoReplaceAt(from, fromName.c_str(), to, toName.c_str(), shown.native()) == 0) {
        return {};
    }
    return replaceEntryAt(from, fromName, to, toName, shown);
}

namespace {

// What was written since the last flush of the file system that holds it,
// where a flush of the whole file system is not to be had.
std::mutex& writtenMutex() {
    static std::mutex mutex;
    return mutex;
}
std::set<fs::path>& written() {
    static std::set<fs::path> paths;
    return paths;
}

bool isBelow(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// The entry at `shown` (opened as `fd`) to stable storage: a file, or a
// folder with everything below it. Links are not followed; what is neither
// file nor folder has nothing to flush.
Status flushOpenEntry(int fd, const fs::path& shown) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return makeErrnoError(errno, "Cannot flush to disk", shown.string());
    if (S_ISREG(info.st_mode)) {
        if (durable::flushFile(fd, shown.native()) != 0) {
            return makeErrnoError(errno, "Cannot flush to disk", shown.string());
        }
        return {};
    }
    if (!S_ISDIR(info.st_mode)) return {};
    Result<std::vector<std::string>> names = entryNames(fd, shown);
    if (!names.ok()) return names.error();
    for (const std::string& name : names.value()) {
        FileDescriptor child(::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!child.valid()) {
            // A link, a socket, or gone since: nothing of it to flush.
            if (errno == ELOOP || errno == ENXIO || errno == ENOENT) continue;
            return makeErrnoError(errno, "Cannot flush to disk", (shown / name).string());
        }
        if (Status flushed = flushOpenEntry(child.get(), shown / name); !flushed.ok()) return flushed;
    }
    if (durable::flushFolder(fd, shown.native()) != 0) {
        return makeErrnoError(errno, "Cannot flush to disk", shown.string());
    }
    return {};
}

// Flushes every entry noted below `root`, then the folders that hold them,
// up to `root`. A noted entry that is gone (replaced since, or removed) is
// left out.
Status flushWrittenBelow(const fs::path& root) {
    std::vector<fs::path> entries;
    {
        const std::lock_guard lock(writtenMutex());
        for (auto it = written().begin(); it != written().end();) {
            if (isBelow(*it, root)) {
                entries.push_back(*it);
                it = written().erase(it);
            } else {
                ++it;
            }
        }
    }
    // The deepest first: a folder's entry in its parent after its own.
    std::set<fs::path, std::greater<>> folders;
    for (const fs::path& entry : entries) {
        FileDescriptor fd(::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.valid()) {
            if (Status flushed = flushOpenEntry(fd.get(), entry); !flushed.ok()) return flushed;
        } else if (errno != ENOENT && errno != ELOOP && errno != ENXIO && errno != ENOTDIR) {
            return makeErrnoError(errno, "Cannot flush to disk", entry.string());
        }
        // Its name, and the names of folders made for it on the way.
        for (fs::path folder = entry.parent_path(); isBelow(folder, root); folder = folder.parent_path()) {
            if (!folders.insert(folder).second) break;
        }
    }
    for (const fs::path& folder : folders) {
        FileDescriptor fd(::open(folder.c_str(), kFolderFlags));
        if (!fd.valid()) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
            return makeErrnoError(errno, "Cannot flush to disk", folder.string());
        }
        if (durable::flushFolder(fd.get(), folder.native()) != 0) {
            return makeErrnoError(errno, "Cannot flush to disk", folder.string());
        }
    }
    return {};
}

}  // namespace

void noteWritten(const fs::path& path) {
    if (sys::flushesWholeFileSystem()) return;
    const std::lock_guard lock(writtenMutex());
    written().insert(path.lexically_normal());
}

Status flushFileSystem(const fs::path& path) {
    if (!sys::flushesWholeFileSystem()) {
        if (Status flushed = flushWrittenBelow(path.lexically_normal()); !flushed.ok()) return flushed;
    }
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return makeErrnoError(errno, "Cannot flush to disk", path.string());
    if (durable::flushFileSystem(fd.get(), path.native()) != 0)
        return makeErrnoError(errno, "Cannot flush to disk", path.string());
    return {};
}

}  // namespace velmora::platform
