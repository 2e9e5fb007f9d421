#pragma once

// Work below a folder the launcher owns (the game folder), where every entry
// is untrusted: a link there may come from an archive, a server's file list
// or another program. The base folder itself is taken as it is (a player's
// data folder may well be a link); no component below it is ever followed
// when it is a link.

#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/file_descriptor.h"

namespace velmora::platform {

// How openFolderBelow treats the entries it meets on its way.
struct FolderWalk {
    // Missing folders are created (mode 0755).
    bool create = false;
    // Something that is not a folder in the way (a file, a link, a device)
    // is removed and a folder made in its place, instead of failing with
    // std::errc::not_a_directory.
    bool replace = false;
};

// True for a path of plain names only: relative, no "." or ".." and no
// empty component, so that it stays below whatever folder it is joined to.
bool isPlainRelativePath(const std::filesystem::path& relative);

// Opens the folder `base`/`relative` without following a link in any
// component of `relative` (an empty `relative` opens `base`). A link on the
// way gives std::errc::not_a_directory unless `walk.replace`; a `relative`
// that is not plain gives std::errc::invalid_argument.
Result<FileDescriptor> openFolderBelow(const std::filesystem::path& base, const std::filesystem::path& relative,
                                       FolderWalk walk = {});

// Removes the entry `name` of the open folder `folder` with everything below
// it, never following a link. Folders are made writable first, so read-only
// folders (an archive may hold them) go too. `shown` is the entry's path for
// error descriptions. A missing entry gives std::errc::no_such_file_or_directory.
Status removeEntryAt(int folder, const std::string& name, const std::filesystem::path& shown);

// Renames the entry `fromName` of the open folder `from` to `toName` of the
// open folder `to` (one file system), replacing whatever is there: a file or
// link in one step, a folder (with everything in it) by removing it first.
Status replaceEntryAt(int from, const std::string& fromName, int to, const std::string& toName,
                      const std::filesystem::path& shown);

// Puts the entry `fromName` of `from` at `toName` of `to` (one file system)
// as replaceEntryAt does, but deletes nothing: whatever stands at `toName`
// is swapped out in one step, so that the name never stands empty, and then
// moved to `asideName` of the folder `aside`, to go later with that folder.
// Over a file this is cheaper than replacing it: no old blocks are freed
// now, and file systems that flush a file renamed over another one (so that
// it cannot come back empty after a crash) have nothing to flush. Where the
// file system cannot swap, the entry is replaced instead.
Status swapEntryAt(int from, const std::string& fromName, int to, const std::string& toName, int aside,
                   const std::string& asideName, const std::filesystem::path& shown);

// Writes every pending change of the file system that holds `path` to stable
// storage, so that what a later record describes survives a power cut.
// Where the system cannot flush a whole file system in one call, it flushes
// instead every entry noted with noteWritten() below `path` (a folder with
// everything in it), and the folders that hold them up to `path`.
Status flushFileSystem(const std::filesystem::path& path);

// Notes a file or folder (with everything below it) that was written or put
// in place without being flushed, for the next flushFileSystem() of a folder
// above it; for what is written below the game folder, that is the run's own
// flush before it records anything. Nothing to do where the system flushes
// whole file systems.
void noteWritten(const std::filesystem::path& path);

}  // namespace velmora::platform
