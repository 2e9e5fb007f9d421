/*
 * Builds the client file list and stages patches from the client repository. Every regular file
 * below the root, except the skipped names and the block index folder, gets a list path whose
 * parts are checked one by one and joined with the client separator. The files are then sorted and
 * given an MD5 of the path and one of the content. writeManifest writes the block indexes of large
 * files, then the list, then the version text (the MD5 of the list), in that order.
 * staleManifestReason and unlistedFileReason check an existing list against the disk, and
 * stagePatch compares a stored list with current digests to copy added and changed files into a
 * new folder.
 */
#include "manifest/manifest_authoring.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include "client/block_index.h"
#include "client/client_manifest.h"
#include "client/published_layout.h"
#include "net/content_digest.h"
#include "platform/file_ops.h"

namespace velmora::publisher {

namespace fs = std::filesystem;
using net::md5Hex;
using net::md5HexOfFile;
using platform::Error;
using platform::makeErrnoError;
using platform::makeError;
using platform::Result;

namespace {

// The error carries invalid_argument and names the path relative to the repository root, with the
// reason it cannot be published.
Error unusablePath(const fs::path& path, const std::string& reason) {
    return Error{std::make_error_code(std::errc::invalid_argument),
                 "Cannot publish '" + path.string() + "': " + reason};
}

}  // namespace

// The whole relative path is compared, so only the folder at that exact place below the root is
// skipped, not a folder of the same name deeper down.
bool isBlockIndexFolder(const fs::path& relative) {
    return relative == fs::path(std::string(client::kBlockIndexUrlFolder));
}

// A single file or folder name matched at any depth. A skipped folder such as .git is left out
// with everything below it, and the list's own files are skipped so the list never names itself.
bool isSkippedName(std::string_view name) {
    static constexpr std::array<std::string_view, 10> kSkipped = {".git",
                                                                  ".gitattributes",
                                                                  ".gitignore",
                                                                  "calua_err.txt",
                                                                  "lua_err.txt",
                                                                  "logfile",
                                                                  "Game_bin.exe",
                                                                  client::kManifestFileName,
                                                                  client::kVersionFileName,
                                                                  client::kStatementFileName};
    return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

Result<std::vector<ClientFile>> listClientFiles(const fs::path& root) {
    std::error_code ec;
    // When the path exists but is not a folder, no error code is set, so not_a_directory is
    // supplied to report it.
    if (!fs::is_directory(root, ec)) {
        return makeError(ec ? ec : std::make_error_code(std::errc::not_a_directory), "Cannot walk", root.string());
    }
    std::vector<ClientFile> files;
    fs::recursive_directory_iterator it(root, ec);
    if (ec) return makeError(ec, "Cannot walk", root.string());
    // An error from increment is checked at the start of the next pass. An error on the increment
    // that ends the loop is caught after it.
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return makeError(ec, "Cannot walk", root.string());
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        if (isSkippedName(name) || isBlockIndexFolder(entry.path().lexically_relative(root))) {
            // Stops the walk from entering a skipped folder.
            if (entry.is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        // Folders and other non-regular entries are not listed themselves; their contents are
        // still walked.
        if (!entry.is_regular_file(ec)) continue;

        const fs::path relative = entry.path().lexically_relative(root);
        std::string manifestPath;
        // Each part is checked and then joined with the client separator. Example: system64 and
        // Game.exe become "system64" + separator + "Game.exe". The first bad part ends the whole
        // listing with an error.
        for (const fs::path& part : relative) {
            if (auto problem = client::unpublishableNameReason(part.string())) return unusablePath(relative, *problem);
            if (!manifestPath.empty()) manifestPath += client::kSeparator;
            manifestPath += part.string();
        }
        // The joined path is also checked as a whole, beyond the checks on each part.
        if (auto reason = client::unsafeManifestPathReason(manifestPath)) {
            return unusablePath(relative, *reason);
        }
        files.push_back(ClientFile{std::move(manifestPath), entry.path()});
    }
    if (ec) return makeError(ec, "Cannot walk", root.string());
    // Sorting by list path makes the list independent of the order the folders are walked in, so
    // the same files always give the same list text and version.
    std::sort(files.begin(), files.end(),
              [](const ClientFile& a, const ClientFile& b) { return a.manifestPath < b.manifestPath; });
    return files;
}

// For each listed file, pathDigest is the MD5 of its list path and contentDigest the MD5 of its
// bytes. Any file that cannot be read ends the build with that error, and the callback runs after
// each entry is added.
Result<std::vector<ManifestEntry>> buildManifest(const fs::path& root,
                                                 const std::function<void(const ManifestEntry&)>& processed) {
    auto files = listClientFiles(root);
    if (!files) return files.error();
    std::vector<ManifestEntry> entries;
    entries.reserve(files.value().size());
    for (const ClientFile& file : files.value()) {
        auto contentDigest = md5HexOfFile(file.hostPath);
        if (!contentDigest) return contentDigest.error();
        entries.push_back(
            ManifestEntry{file.manifestPath, md5Hex(file.manifestPath), std::move(contentDigest).value()});
        if (processed) processed(entries.back());
    }
    return entries;
}

// One line per entry: path, tab, path digest, tab, content digest, newline. No entries give an
// empty text.
std::string formatManifest(const std::vector<ManifestEntry>& entries) {
    std::string text;
    for (const ManifestEntry& entry : entries) {
        text += entry.path;
        text += '\t';
        text += entry.pathDigest;
        text += '\t';
        text += entry.contentDigest;
        text += '\n';
    }
    return text;
}

// Depends on the exact bytes of the list, so any change in a path, a digest or the order changes
// the version.
std::string manifestVersion(std::string_view manifestText) { return md5Hex(manifestText); }

// Returns the first reason the published list is out of date as text, or nothing when it matches
// the disk.
std::optional<std::string> staleManifestReason(const fs::path& root) {
    const fs::path listFile = root / client::manifestFile();
    const fs::path versionFile = root / client::versionFile();
    std::ifstream listStream(listFile, std::ios::binary);
    if (!listStream.is_open()) return "there is no file list at " + listFile.string();
    const std::string listText((std::istreambuf_iterator<char>(listStream)), std::istreambuf_iterator<char>());
    if (listStream.bad()) return "the file list " + listFile.string() + " cannot be read";
    std::ifstream versionStream(versionFile, std::ios::binary);
    const std::string versionText((std::istreambuf_iterator<char>(versionStream)), std::istreambuf_iterator<char>());
    // A missing version file and a wrong one give the same reason. Bytes are compared exactly, so
    // a trailing newline counts as a mismatch; writeManifest writes the version without one.
    if (!versionStream.is_open() || versionText != manifestVersion(listText)) {
        return versionFile.string() + " is not the version of the file list beside it";
    }
    const client::ClientManifest listed = client::parseClientManifest(std::string_view(listText));
    const std::string rootText = root.string();
    // Only listed files are hashed here; files on disk that the list does not name are found by
    // unlistedFileReason.
    for (const auto& [path, digest] : listed) {
        const fs::path file(client::clientFileLocalPath(rootText, path));
        auto actual = md5HexOfFile(file);
        if (!actual.ok())
            return std::string(path) + " is listed but cannot be read (" + actual.error().description + ")";
        if (!net::sameMd5(actual.value(), digest)) return std::string(path) + " has changed since the list was written";
    }
    return std::nullopt;
}

// Lists the repository with the same skip rules as writeManifest, so the list files and block
// indexes never count as unlisted. Only the first unlisted file is reported.
std::optional<std::string> unlistedFileReason(const fs::path& root) {
    auto text = platform::readFile(root / client::manifestFile());
    if (!text) return "there is no file list at " + (root / client::manifestFile()).string();
    const client::ClientManifest listed = client::parseClientManifest(std::string_view(text.value()));
    auto files = listClientFiles(root);
    if (!files) return files.error().description;
    for (const ClientFile& file : files.value()) {
        if (listed.find(file.manifestPath) == listed.end()) {
            return file.manifestPath + " is in the repository but not in the file list";
        }
    }
    return std::nullopt;
}

// Returns the list's raw text only when it parses as a published list and names at least one file;
// otherwise it reports that the file is not such a list.
Result<std::string> readStoredList(const fs::path& list) {
    auto text = platform::readFile(list);
    if (!text) return text.error();
    auto parsed = client::parsePublishedClientManifest(text.value());
    const auto notAList = [&](const std::string& why) {
        return Error{std::make_error_code(std::errc::invalid_argument),
                     "'" + list.string() + "' is not a file list written by velmora-manifest write (" + why + ")"};
    };
    if (!parsed) return notAList(parsed.error().description);
    if (parsed.value().empty()) return notAList("it names no file");
    return std::move(text).value();
}

// Any error in checking counts as no executable.
bool holdsGameExecutable(const fs::path& root) {
    std::error_code ec;
    return fs::is_regular_file(root / "system64" / "Game.exe", ec);
}

namespace {

// The index already at `indexPath` when it is sound, of the current format
// and for this content.
bool holdsIndexOf(const fs::path& indexPath, std::uintmax_t size, const std::string& md5) {
    std::ifstream existing(indexPath, std::ios::binary);
    if (!existing.is_open()) return false;
    const std::string bytes((std::istreambuf_iterator<char>(existing)), std::istreambuf_iterator<char>());
    const auto parsed = client::parseBlockIndex(bytes);
    // All four must hold: the index parses, it is in the Xxh3 format, and it records this exact
    // length and MD5. An index that fails any of them is rebuilt.
    return parsed.ok() && parsed.value().format == client::BlockIndexFormat::Xxh3 &&
           parsed.value().fileLength == size && parsed.value().fileMd5Hex() == md5;
}

}  // namespace

// For each entry of at least kIndexedFileBytes, an index named by its content MD5 is wanted. It is
// reused from the target folder or, when given, from the published folder, and built only when
// neither holds a sound one. The returned set names every wanted index, reused ones included, so
// callers can prune the rest.
Result<std::set<std::string>> writeBlockIndexesInto(const fs::path& root, const std::vector<ManifestEntry>& entries,
                                                    const fs::path& folder, const fs::path& publishedFolder) {
    const std::string rootText = root.string();
    std::set<std::string> wanted;
    std::error_code ec;
    for (const ManifestEntry& entry : entries) {
        const fs::path file(client::clientFileLocalPath(rootText, entry.path));
        // A file that cannot be sized ends the whole run with an error.
        const std::uintmax_t size = fs::file_size(file, ec);
        if (ec) return makeError(ec, "Cannot read", file.string());
        if (size < client::kIndexedFileBytes) continue;
        const std::string name = fs::path(client::blockIndexUrlPath(entry.contentDigest)).filename().string();
        if (!wanted.insert(name).second) continue;  // the same content twice
        const fs::path indexPath = folder / name;
        // One written earlier for the same content stays, if it is sound and
        // of the current format (an index of the first is written anew).
        if (holdsIndexOf(indexPath, size, entry.contentDigest)) continue;
        // Reusing the published copy writes nothing into the target folder for that name, though
        // the name is still in the returned set.
        if (!publishedFolder.empty() && holdsIndexOf(publishedFolder / name, size, entry.contentDigest)) continue;
        auto index = client::indexFile(file);
        if (!index) return index.error();
        // The index's MD5 is checked against the digest in the list, so an index never describes
        // content other than what the list names.
        if (index.value().fileMd5Hex() != entry.contentDigest) {
            return makeErrnoError(EAGAIN, "Changed while it was read", file.string());
        }
        // The folder is created only when an index has to be written.
        fs::create_directories(folder, ec);
        if (ec) return makeError(ec, "Cannot create folder", folder.string());
        if (auto written = platform::writeFileAtomically(indexPath, client::formatBlockIndex(index.value()));
            !written) {
            return written.error();
        }
    }
    return wanted;
}

// Returns the number of distinct wanted indexes, not of large files. Example: two 10 MiB files
// with the same content give 1.
Result<std::size_t> writeBlockIndexes(const fs::path& root, const std::vector<ManifestEntry>& entries) {
    const fs::path folder = root / std::string(client::kBlockIndexUrlFolder);
    auto wanted = writeBlockIndexesInto(root, entries, folder);
    if (!wanted) return wanted.error();
    // Indexes of content no longer published go (only names the tool gives).
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
            const std::string name = entry.path().filename().string();
            // Only names that look like MD5 hex are removed, so other files in the folder stay.
            // Removal errors are ignored.
            if (net::isMd5Hex(name) && wanted.value().count(name) == 0) fs::remove(entry.path(), ec);
        }
    }
    return wanted.value().size();
}

Result<WrittenManifest> writeManifest(const fs::path& root,
                                      const std::function<void(const ManifestEntry&)>& processed) {
    auto entries = buildManifest(root, processed);
    if (!entries) return entries.error();

    // The state folder is created before the indexes and list files are written into it.
    const fs::path folder = root / client::kStateFolder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return makeError(ec, "Cannot create folder", folder.string());

    // The indexes first: a launcher that sees the new list finds them.
    auto indexes = writeBlockIndexes(root, entries.value());
    if (!indexes) return indexes.error();

    const std::string manifest = formatManifest(entries.value());
    const std::string version = manifestVersion(manifest);
    // The manifest first: a reader that sees the new version text finds the
    // list it was computed from.
    if (auto written = platform::writeFileAtomically(folder / client::kManifestFileName, manifest); !written) {
        return written.error();
    }
    if (auto written = platform::writeFileAtomically(folder / client::kVersionFileName, version); !written) {
        return written.error();
    }
    // Holds the file count, the version text and the index count.
    return WrittenManifest{entries.value().size(), version, indexes.value()};
}

// The name has the form patch_YYYYMMDD_HHMMSS in local time; strftime's returned length bounds the
// text taken from the buffer.
std::string patchFolderName(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    std::array<char, 32> text{};
    const std::size_t size = std::strftime(text.data(), text.size(), "%Y%m%d_%H%M%S", &local);
    return "patch_" + std::string(text.data(), size);
}

Result<StageReport> stagePatch(const fs::path& oldList, const fs::path& root, const fs::path& patchParent,
                               const std::string& patchName, const StageEvents& events) {
    // A file that is not a list would stage every file as added.
    auto oldText = readStoredList(oldList);
    if (!oldText) return oldText.error();
    const client::ClientManifest old = client::parseClientManifest(std::string_view(oldText.value()));

    auto files = listClientFiles(root);
    if (!files) return files.error();

    StageReport report;
    std::vector<const ClientFile*> toCopy;
    // A file whose stored digest equals its current one is skipped. Otherwise it is Added when the
    // old list lacks it and Updated when the digest differs. Files in the old list that are gone
    // from the disk are not reported.
    for (const ClientFile& file : files.value()) {
        auto digest = md5HexOfFile(file.hostPath);
        if (!digest) return digest.error();
        const auto stored = old.find(file.manifestPath);
        if (stored != old.end() && stored->second == digest.value()) continue;
        report.changes.push_back(
            StagedChange{stored == old.end() ? ChangeKind::Added : ChangeKind::Updated, file.manifestPath});
        if (events.change) events.change(report.changes.back());
        toCopy.push_back(&file);
    }
    // With nothing to copy, no folder is made and patchFolder stays empty.
    if (toCopy.empty()) return report;

    const fs::path patchFolder = patchParent / patchName;
    std::error_code ec;
    // create_directory returns false without an error when the folder already exists, so
    // file_exists is supplied. An existing folder is never written into.
    if (!fs::create_directory(patchFolder, ec)) {
        return makeError(ec ? ec : std::make_error_code(std::errc::file_exists), "Cannot create folder",
                         patchFolder.string());
    }
    if (events.folderCreated) events.folderCreated(patchFolder);
    report.patchFolder = patchFolder;

    // Holds the folders made so far, so a shared parent is created and announced only once.
    std::set<fs::path> made;
    for (const ClientFile* file : toCopy) {
        const fs::path relative = file->hostPath.lexically_relative(root);
        // Each missing folder on the way, outermost first, so every one is announced.
        fs::path folder = patchFolder;
        for (const fs::path& part : relative.parent_path()) {
            folder /= part;
            if (made.count(folder) != 0) continue;
            // A false result without an error means the folder already exists; it is still
            // recorded and announced.
            if (!fs::create_directory(folder, ec) && ec) return makeError(ec, "Cannot create folder", folder.string());
            made.insert(folder);
            if (events.folderCreated) events.folderCreated(folder);
        }
        const fs::path target = patchFolder / relative;
        // With copy_options::none, copying fails if the target already exists.
        if (!fs::copy_file(file->hostPath, target, fs::copy_options::none, ec)) {
            return makeError(ec, "Cannot copy to", target.string());
        }
    }
    return report;
}

}  // namespace velmora::publisher
