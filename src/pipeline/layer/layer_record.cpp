/*
 * Keeps the launcher's record of the installed layer and compares a tree against a list.
 * describeLayer walks wine, sorts the relative paths and describes each entry from lstat, hashing
 * regular files. recordLayer writes such a list, and readLayerRecord returns it only when it
 * parses and names the requested version. damagedLayerEntries describes each listed entry the same
 * way to find the ones that no longer match. Because lstat and read_symlink describe a link
 * itself, no entry is ever followed through a link.
 */
#include "pipeline/layer/layer_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "net/content_digest.h"
#include "pipeline/run/game_folder.h"
#include "platform/file_ops.h"

namespace velmora::pipeline {

namespace {

namespace fs = std::filesystem;

fs::path recordPath(const fs::path& gameFolder) {
    return gameFolder / game_folder::kLauncherFolder / game_folder::kLayerRecord;
}

// The entry for `path` (relative, "/"-separated) as it stands on disk.
platform::Result<client::LayerEntry> describeEntry(const fs::path& full, const std::string& path) {
    struct stat info {};
    if (::lstat(full.c_str(), &info) != 0) return platform::makeErrnoError(errno, "Cannot read", full.string());
    client::LayerEntry entry{.path = path};
    if (S_ISDIR(info.st_mode)) {
        entry.kind = client::LayerEntry::Kind::Folder;
    } else if (S_ISLNK(info.st_mode)) {
        entry.kind = client::LayerEntry::Kind::Link;
        std::error_code error;
        entry.target = fs::read_symlink(full, error).string();
        if (error) return platform::makeErrnoError(error.value(), "Cannot read", full.string());
    } else if (S_ISREG(info.st_mode)) {
        platform::Result<std::string> digest = net::sha256HexOfFile(full);
        if (!digest.ok()) return digest.error();
        // Only the owner's execute bit counts, so files with modes 0744 and 0755 are both recorded
        // as executable.
        entry.executable = (info.st_mode & S_IXUSR) != 0;
        entry.size = static_cast<std::uint64_t>(info.st_size);
        entry.sha256 = std::move(digest).value();
        entry.packedSize = entry.size;
        entry.packedSha256 = entry.sha256;
    } else {
        // Sockets, devices and FIFOs make the whole description fail.
        return platform::makeErrnoError(EINVAL, "Not a file, folder or link", full.string());
    }
    return entry;
}

}  // namespace

platform::Result<client::LayerFiles> describeLayer(const fs::path& wineFolder, const std::string& version) {
    client::LayerFiles files{.version = version, .archiveSha256 = std::string(64, '0'), .entries = {}};
    std::error_code error;
    std::vector<std::string> paths;
    // recursive_directory_iterator does not descend into links to folders by default, so such a
    // link becomes a single entry; the loop stops at the first error.
    for (fs::recursive_directory_iterator it(wineFolder, error), end; !error && it != end; it.increment(error)) {
        paths.push_back(it->path().lexically_relative(wineFolder).generic_string());
    }
    if (error) return platform::makeErrnoError(error.value(), "Cannot read", wineFolder.string());
    // A folder's path sorts before what it holds.
    std::sort(paths.begin(), paths.end());
    files.entries.reserve(paths.size());
    // A single entry that cannot be described ends the whole description with its error.
    for (const std::string& path : paths) {
        platform::Result<client::LayerEntry> entry = describeEntry(wineFolder / path, path);
        if (!entry.ok()) return entry.error();
        files.entries.push_back(std::move(entry).value());
    }
    return files;
}

platform::Status recordLayer(const fs::path& gameFolder, const client::LayerFiles& files) {
    // The list is written in the same text form that parseLayerFiles reads back.
    return platform::writeFileAtomically(recordPath(gameFolder), client::layerFilesText(files));
}

std::optional<client::LayerFiles> readLayerRecord(const fs::path& gameFolder, const std::string& version) {
    // The read is bounded by the list format's size limit. A record that cannot be read, is
    // malformed or is for another version yields no record at all, with no error.
    platform::Result<std::string> text = platform::readStateFile(recordPath(gameFolder), client::kMaxLayerFilesBytes);
    if (!text.ok()) return std::nullopt;
    std::optional<client::LayerFiles> files = client::parseLayerFiles(text.value());
    if (!files || files->version != version) return std::nullopt;
    return files;
}

std::vector<std::string> damagedLayerEntries(const fs::path& wineFolder, const client::LayerFiles& files) {
    std::vector<std::string> damaged;
    for (const client::LayerEntry& listed : files.entries) {
        platform::Result<client::LayerEntry> found = describeEntry(wineFolder / listed.path, listed.path);
        // A missing entry fails describeEntry and so counts as damaged; a folder needs only to be
        // of the right kind.
        bool right = found.ok() && found.value().kind == listed.kind;
        if (right && listed.kind == client::LayerEntry::Kind::File) {
            // Because only the owner's execute bit is compared, changes to the group or other
            // execute bits go unnoticed.
            right = found.value().size == listed.size && found.value().sha256 == listed.sha256 &&
                    found.value().executable == listed.executable;
        } else if (right && listed.kind == client::LayerEntry::Kind::Link) {
            right = found.value().target == listed.target;
        }
        // The damaged paths come out in the list's order.
        if (!right) damaged.push_back(listed.path);
    }
    return damaged;
}

}  // namespace velmora::pipeline
