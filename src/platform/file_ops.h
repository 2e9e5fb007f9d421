#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::platform {

// The user's data folder: $XDG_DATA_HOME, else $HOME/.local/share (on macOS
// ~/Library/Application Support). Created with mode 0700 when missing, as the
// XDG base directory rules ask. Never fails: when it cannot be created the
// path is still returned and the first write below it reports the problem.
std::filesystem::path userDataFolder();

// Creates exactly one folder; its parent must exist. An existing folder gives
// an Error whose code is std::errc::file_exists, so callers decide whether
// that is fine. Anything else that is not a folder at the path (a file, a
// dangling link) gives std::errc::not_a_directory. `mode` is the new
// folder's permission bits (the process's umask still applies).
Status createFolder(const std::filesystem::path& path, mode_t mode = 0755);

// Removes a file or a folder with everything below it, never following a
// link below `path` (a link at `path` itself is removed, not followed).
// Read-only folders in the tree are made writable first. A path with nothing
// at it gives an Error whose code is std::errc::no_such_file_or_directory.
Status removeItem(const std::filesystem::path& path);

// Renames `from` to `to` within one file system. Refuses an existing
// destination with std::errc::file_exists.
Status moveItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` within one file system, replacing a file at `to`
// in one step (a folder there is never replaced by a file).
Status replaceItem(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces `path` with `bytes` so that a reader sees the old or the new
// content, never a mix: temporary file in the same folder, flush, rename,
// and a flush of the folder, so that the new content is on disk when this
// returns successfully.
Status writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Writes all `size` bytes to `fd`, going on after a write cut short or
// interrupted. False, with errno set (EIO for a write that took nothing),
// when a write fails.
bool writeAll(int fd, const void* data, std::size_t size);

// Reads `size` bytes of `fd` from `offset` on, going on after a read cut
// short or interrupted; fewer only where the file ends first. The number of
// bytes read, or -1 with errno set when a read fails.
ssize_t readAt(int fd, void* data, std::size_t size, std::uint64_t offset);

// Flushes the entries of the folder `path` (names made, renamed or removed in
// it) to stable storage.
Status flushFolder(const std::filesystem::path& path);

// The whole content of a file as bytes.
Result<std::string> readFile(const std::filesystem::path& path);

// The content of a file the launcher keeps its state in, read as untrusted:
// a link at `path` is not followed (std::errc::too_many_symbolic_link_levels),
// only a regular file is read (a FIFO or device would block or never end:
// std::errc::invalid_argument, a folder std::errc::is_a_directory), and one
// larger than `maxBytes` gives std::errc::file_too_large.
Result<std::string> readStateFile(const std::filesystem::path& path, std::uint64_t maxBytes);

// The bytes an unprivileged user may still write on the file system that
// holds `path`.
Result<std::uint64_t> freeSpace(const std::filesystem::path& path);

// Whether anything (even a dangling link) is at the path.
bool itemExists(const std::filesystem::path& path);

}  // namespace velmora::platform
