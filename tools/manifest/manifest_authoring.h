#pragma once

// What a publisher runs over a client repository before publishing it: the
// file list the launcher compares (download/client.txt), its version text
// (download/version.txt), and a folder holding only the files that changed
// since a stored list.

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace velmora::publisher {

// One published file: its path in manifest form (backslash between folder
// names) and where it is on disk.
struct ClientFile {
    std::string manifestPath;
    std::filesystem::path hostPath;
};

// Names left out wherever they stand in the tree: version-control files, the
// game's own logs and local binaries, the two state files themselves and the
// signed release statement beside them.
bool isSkippedName(std::string_view name);

// Every regular file below `root`, recursively, sorted by manifest path
// (byte order). Fails on a path the launcher would read back differently
// (white space, which its parser strips; a backslash inside a name, which it
// takes for a separator; control bytes), naming the path, so that nothing is
// published that cannot round trip.
platform::Result<std::vector<ClientFile>> listClientFiles(const std::filesystem::path& root);

struct ManifestEntry {
    std::string path;           // manifest form
    std::string pathDigest;     // MD5 of the path text
    std::string contentDigest;  // MD5 of the file's bytes
};

// Lists and hashes the files below `root`; `processed` is told about each
// file once it has been hashed.
platform::Result<std::vector<ManifestEntry>> buildManifest(
    const std::filesystem::path& root, const std::function<void(const ManifestEntry&)>& processed = {});

// "path\tpath digest\tcontent digest\n" per entry, in the given order.
std::string formatManifest(const std::vector<ManifestEntry>& entries);

// The version text published beside a manifest: the MD5 of its bytes.
std::string manifestVersion(std::string_view manifestText);

struct WrittenManifest {
    std::size_t fileCount = 0;
    std::string version;
    std::size_t indexCount = 0;  // block indexes in download/blocks/
};

// Whether `relative` (below the repository's root) is the folder of the block
// indexes, download/blocks: never listed, never staged.
bool isBlockIndexFolder(const std::filesystem::path& relative);

// Writes the block index of every listed file of client::kIndexedFileBytes
// or more to <root>/download/blocks/<content MD5> (one that is already there
// and sound stays) and removes the indexes of content no longer listed.
// Returns how many indexes the folder holds for the list.
platform::Result<std::size_t> writeBlockIndexes(const std::filesystem::path& root,
                                                const std::vector<ManifestEntry>& entries);

// The same for the files below `root`, written into `folder`; an index that
// is already in `folder` or (sound and of the current format) in
// `publishedFolder` is not written again. Removes nothing. Returns the names
// of the indexes the list needs.
platform::Result<std::set<std::string>> writeBlockIndexesInto(const std::filesystem::path& root,
                                                              const std::vector<ManifestEntry>& entries,
                                                              const std::filesystem::path& folder,
                                                              const std::filesystem::path& publishedFolder = {});

// Writes the block indexes (writeBlockIndexes), then
// <root>/download/client.txt and then <root>/download/version.txt (each
// replaced atomically). No list is written when any file fails.
platform::Result<WrittenManifest> writeManifest(const std::filesystem::path& root,
                                                const std::function<void(const ManifestEntry&)>& processed = {});

// Whether the list and version text written in `root` still describe its
// files: nothing when they do; else why not, naming the first listed file
// whose bytes are not the listed ones (or that is gone), or the version text
// that is not the list's. Signing a stale list would have every player fail
// on that file's digest.
std::optional<std::string> staleManifestReason(const std::filesystem::path& root);

// A file below `root` that the list written there does not name (one that
// `write` would list): nothing when every such file is listed. Such a file
// is never delivered to players.
std::optional<std::string> unlistedFileReason(const std::filesystem::path& root);

// A stored file list read strictly (client::parsePublishedClientManifest):
// a file that is not a list, or a list without entries, fails saying so.
platform::Result<std::string> readStoredList(const std::filesystem::path& list);

// Whether `root` looks like a client: it holds system64/Game.exe.
bool holdsGameExecutable(const std::filesystem::path& root);

// "patch_" followed by the local time as %Y%m%d_%H%M%S.
std::string patchFolderName(std::time_t when);

enum class ChangeKind { Added, Updated };

struct StagedChange {
    ChangeKind kind;
    std::string path;  // manifest form
};

struct StageReport {
    std::vector<StagedChange> changes;  // in manifest path order
    // The patch folder, or empty when nothing changed (no folder is made then).
    std::filesystem::path patchFolder;
};

struct StageEvents {
    std::function<void(const StagedChange&)> change;
    // A folder the staging made (the patch folder first), as `patchParent`/...
    std::function<void(const std::filesystem::path&)> folderCreated;
};

// Compares the files below `root` with the stored manifest `oldList` and
// copies the added and changed ones, keeping their relative paths, into the
// new folder `patchParent`/`patchName`. Refuses a patch folder that already
// exists rather than mixing two patches.
platform::Result<StageReport> stagePatch(const std::filesystem::path& oldList, const std::filesystem::path& root,
                                         const std::filesystem::path& patchParent, const std::string& patchName,
                                         const StageEvents& events = {});

}  // namespace velmora::publisher
