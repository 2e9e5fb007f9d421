/*
 * Wraps POSIX calls for the launcher's file work and turns each failure into an Error or Status
 * that names the path. A write that must survive a crash goes to a mkstemp file beside the target.
 * That file is written in full, flushed, closed and renamed over the target, and then the folder
 * is flushed. readFile reads any file through a stream. readStateFile reads only a regular,
 * unlinked file under a size cap. Removals and renames go through the folder-tree and durable
 * helpers, which work through open descriptors.
 */
#include "platform/file_ops.h"

#include "platform/durable_steps.h"
#include "platform/file_descriptor.h"
#include "platform/folder_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

fs::path homeFolder() {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME falls back to the root folder, so the data path can still be formed.
    return home != nullptr && *home != '\0' ? fs::path(home) : fs::path("/");
}

void createPrivateFolders(const fs::path& path) {
    // Each missing component is made with mode 0700; existing ones are left alone.
    fs::path partial;
    for (const fs::path& part : path) {
        partial /= part;
        // Any failure other than an existing component stops quietly; userDataFolder never reports
        // it, and a later write below the path does.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
}

}  // namespace

fs::path userDataFolder() {
#ifdef __APPLE__
    fs::path folder = homeFolder() / "Library" / "Application Support";
#else
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // The base directory rules ignore a relative $XDG_DATA_HOME.
    fs::path folder = xdg != nullptr && *xdg == '/' ? fs::path(xdg) : homeFolder() / ".local" / "share";
#endif
    std::error_code ignored;
    // A failed is_directory check counts as missing, so creation is tried.
    if (!fs::is_directory(folder, ignored)) createPrivateFolders(folder);
    return folder;
}

Status createFolder(const fs::path& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return {};
    // errno is saved first because is_directory may change it.
    const int error = errno;
    if (error == EEXIST) {
        std::error_code ec;
        if (!fs::is_directory(path, ec)) {
            // Something that is not a folder stands in the way; saying
            // "exists" would let a caller take it for the folder.
            return makeErrnoError(ENOTDIR, "Cannot create folder", path.string());
        }
    }
    return makeErrnoError(error, "Cannot create folder", path.string());
}

Status removeItem(const fs::path& path) {
    // A trailing "/" would name the folder through a link; the entry itself goes.
    const fs::path entry = path.has_filename() ? path : path.parent_path();
    // A bare name is removed from the current folder.
    const fs::path parent = entry.has_parent_path() ? entry.parent_path() : fs::path(".");
    FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return makeErrnoError(errno, "Cannot remove", path.string());
    return removeEntryAt(folder.get(), entry.filename().string(), path);
}

Status moveItem(const fs::path& from, const fs::path& to) {
    // itemExists counts a dangling link too, so a link at `to` is refused, not renamed over.
    if (itemExists(to)) {
        return makeError(std::make_error_code(std::errc::file_exists), "Cannot move '" + from.string() + "' to",
                         to.string());
    }
    return replaceItem(from, to);
}

Status replaceItem(const fs::path& from, const fs::path& to) {
    if (durable::renameAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), to.native()) != 0) {
        return makeErrnoError(errno, "Cannot move '" + from.string() + "' to", to.string());
    }
    return {};
}

bool writeAll(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that took nothing sets EIO, so callers still find a meaningful errno.
            if (n == 0) errno = EIO;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t readAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
    char* bytes = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        // The offset grows with what was read: for size 100, if the first pread gives 60, the next
        // asks for 40 at offset + 60.
        const ssize_t n = ::pread(fd, bytes + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        // End of file returns the short count.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

Status writeFileAtomically(const fs::path& path, std::string_view bytes) {
    // A hidden name beside the target, so the rename stays in one file system.
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // For "/data/state.json" the template is "/data/.state.json.XXXXXX"; mkstemp fills in the six
    // X's and creates the file with mode 0600.
    std::string name = ".";
    name.append(path.filename().string()).append(".XXXXXX");
    std::string temporary = (parent / name).string();
    FileDescriptor fd(::mkstemp(temporary.data()));
    if (fd.get() < 0) return makeErrnoError(errno, "Cannot write", path.string());

    // The error code is taken before unlink, which may change errno; removing the temporary file
    // leaves only the old content behind.
    auto fail = [&](int error) {
        ::unlink(temporary.c_str());
        return makeErrnoError(error, "Cannot write", path.string());
    };
    // mkstemp's 0600 is widened to 0644 so the finished file has ordinary read permissions.
    if (::fchmod(fd.get(), 0644) != 0) return fail(errno);
    if (!writeAll(fd.get(), bytes.data(), bytes.size())) return fail(errno);
    if (durable::flushFile(fd.get(), path.native()) != 0) return fail(errno);
    // The close is checked before the rename because a delayed write error can surface only there.
    if (!fd.close()) return fail(errno);
    if (durable::renameAt(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), path.native()) != 0) {
        return fail(errno);
    }
    // The new name, too, must survive a power cut before anything counts on it.
    if (Status flushed = flushFolder(parent); !flushed.ok()) {
        // The rename is already done, so only the folder flush failed; its code is kept, with the
        // target named.
        return makeError(flushed.error().code, "Cannot write", path.string());
    }
    return {};
}

Status flushFolder(const fs::path& path) {
    FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The chain stops at the first failing step, so errno is that step's.
    if (!folder.valid() || durable::flushFolder(folder.get(), path.native()) != 0 || !folder.close()) {
        return makeErrnoError(errno, "Cannot flush to disk", path.string());
    }
    return {};
}

Result<std::string> readFile(const fs::path& path) {
    std::error_code ec;
    // A folder is refused before any stream opens it.
    if (fs::is_directory(path, ec)) return makeErrnoError(EISDIR, "Cannot read", path.string());
    std::ifstream in(path, std::ios::binary);
    // A failed stream open need not set errno; EIO stands in then.
    if (!in) return makeErrnoError(errno != 0 ? errno : EIO, "Cannot read", path.string());
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return makeErrnoError(EIO, "Cannot read", path.string());
    return content;
}

Result<std::string> readStateFile(const fs::path& path, std::uint64_t maxBytes) {
    // The open itself must not wait on a FIFO.
    FileDescriptor in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in.valid()) return makeErrnoError(errno, "Cannot read", path.string());
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return makeErrnoError(errno, "Cannot read", path.string());
    if (!S_ISREG(info.st_mode)) {
        return makeErrnoError(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, "Cannot read", path.string());
    }
    // The size check happens before any read: with maxBytes of 1 MiB, a 2 MiB file fails at once.
    if (static_cast<std::uint64_t>(info.st_size) > maxBytes) return makeErrnoError(EFBIG, "Cannot read", path.string());
    std::string content;
    std::array<char, std::size_t{64} * 1024> buffer{};
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return makeErrnoError(errno, "Cannot read", path.string());
        if (n == 0) break;
        // The file may grow while it is read.
        if (content.size() + static_cast<std::size_t>(n) > maxBytes) {
            return makeErrnoError(EFBIG, "Cannot read", path.string());
        }
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return content;
}

Result<std::uint64_t> freeSpace(const fs::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0)
        return makeErrnoError(errno, "Cannot measure the free space of", path.string());
    // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
    // bytes give 4096000.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

bool itemExists(const fs::path& path) {
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling link counts; a failed status reports
    // nothing there.
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace velmora::platform
