// The client stage: brings the installed game client up to the published
// state, file by file or, when very many files changed, from the branch
// archive.
//
// The installed state is recorded by two files, download/client.txt (the
// manifest) and download/version.txt. Both modes put them in place only
// after every other file, so a run that is interrupted leaves the old ones
// behind and the next run finds the same differences and repeats the update.
// Every file is checked against the MD5 the published manifest gives for it
// before the state files are written, so a corrupted or altered file is
// never recorded as installed: the run fails, and the next one fetches it
// again.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/client_manifest.h"
#include "client/client_version.h"
#include "client/published_layout.h"
#include "net/content_digest.h"
#include "pipeline/archive_staging.h"
#include "pipeline/game_folder.h"
#include "pipeline/installed_files.h"
#include "pipeline/run_context.h"
#include "platform/file_ops.h"
#include "platform/folder_tree.h"
#include "platform/hex_digits.h"

namespace velmora::pipeline {

namespace {

namespace fs = std::filesystem;

// The largest update list that is downloaded file by file; a longer one is
// cheaper as one archive of the whole client.
constexpr std::size_t kMostFilesOneByOne = 500;

constexpr const char* kDownloadFailed = "Game update could not be downloaded";
constexpr const char* kExtractFailed = "Game client archive could not be extracted";
constexpr const char* kDeleteFailed = "Game client archive could not be deleted";
// The tab is part of the message players have always seen; keep it.
constexpr const char* kMoveFailed = "Game client folder could not be \tmoved";
constexpr const char* kVerifyFailed = "Game files could not be verified";

// Client files this large and larger are resumed where an earlier run stopped.
constexpr std::uint64_t kResumableFileBytes = std::uint64_t{8} << 20;

// The scale of the progress while installed files are hashed.
constexpr int kHashScale = 10000;

using client::kManifestEntry;
using client::kVersionEntry;

// A manifest path as a player or publisher can read it in an alert: control
// bytes, which would garble the text, are shown as \xNN.
std::string printablePath(std::string_view path) {
    std::string shown;
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            platform::appendHexByte(shown, byte);
        } else {
            shown += c;
        }
    }
    return shown;
}

// The published digest a downloaded file must match, or empty when there is
// none to check. The state files are never checked: a manifest cannot hold
// its own digest, and a list that names them anyway must not make them fail.
std::string publishedDigest(const client::ClientManifest& remote, std::string_view path) {
    if (path == kManifestEntry || path == kVersionEntry) return {};
    const auto entry = remote.find(std::string(path));
    return entry == remote.end() ? std::string() : entry->second;
}

// The first published path (in byte order, so that the same archive always
// names the same one) whose file in `extracted` is missing or does not match
// its digest; nothing when every checkable entry matches. Entries without a
// usable digest are not checked, as in the file-by-file mode.
std::optional<std::string> firstMismatch(const client::ClientManifest& remote, const fs::path& extracted) {
    std::vector<std::string> paths;
    for (const auto& [path, digest] : remote) {
        // A path that could point outside the extracted folder is never read.
        if (net::isMd5Hex(publishedDigest(remote, path)) && !client::unsafeManifestPathReason(path)) {
            paths.push_back(path);
        }
    }
    std::sort(paths.begin(), paths.end());
    const std::string extractedText = extracted.string();
    for (const std::string& path : paths) {
        const auto actual = net::md5HexOfFile(client::clientFileLocalPath(extractedText, path));
        if (!actual.ok() || !net::sameMd5(actual.value(), remote.at(path))) return path;
    }
    return std::nullopt;
}

// Moves the file `relative` of `extracted` to the same place below the
// client folder, reached without following a link (a link, file or folder in
// the way is replaced: the published layout wins).
platform::Status moveIntoClient(const RunContext& run, const fs::path& extracted, const fs::path& relative) {
    platform::Result<platform::FileDescriptor> from = platform::openFolderBelow(extracted, relative.parent_path());
    if (!from.ok()) return from.error();
    fs::path folder = game_folder::kClient;
    if (relative.has_parent_path()) folder /= relative.parent_path();
    platform::Result<platform::FileDescriptor> to =
        platform::openFolderBelow(run.gameFolder, folder, {.create = true, .replace = true});
    if (!to.ok()) return to.error();
    const std::string name = relative.filename().string();
    return platform::replaceEntryAt(from.value().get(), name, to.value().get(), name, run.clientFolder / relative);
}

// Puts the files of `updateList` (the published paths that differ from the
// installed client, the state files last) from `extracted` into the client:
// the same files the file-by-file mode would download, and nothing else
// the archive holds. Files of the client the list does not name stay (the
// player's settings and saved accounts live there). Everything else is on
// disk before the state files record it.
platform::Status installListedFiles(const RunContext& run, const fs::path& extracted,
                                    const std::vector<std::string>& updateList) {
    const std::string extractedText = extracted.string();
    auto relativeOf = [&](const std::string& path) {
        return fs::path(client::clientFileLocalPath(extractedText, path)).lexically_relative(extracted);
    };
    for (const std::string& path : updateList) {
        if (path == kManifestEntry || path == kVersionEntry) continue;
        const fs::path relative = relativeOf(path);
        // A listed file without a digest that the archive lacks has nothing to install.
        if (!platform::itemExists(extracted / relative)) continue;
        if (platform::Status moved = moveIntoClient(run, extracted, relative); !moved.ok()) return moved;
    }
    if (platform::Status flushed = platform::flushFileSystem(run.gameFolder); !flushed.ok()) return flushed;
    for (const std::string_view state : {kManifestEntry, kVersionEntry}) {
        const fs::path relative = relativeOf(std::string(state));
        if (!platform::itemExists(extracted / relative)) continue;
        if (platform::Status moved = moveIntoClient(run, extracted, relative); !moved.ok()) return moved;
    }
    return platform::flushFileSystem(run.gameFolder);
}

// Removes download/version.txt before the first client file changes, so that
// an interrupted run never leaves what looks like a complete installation.
// When the run will not fetch a new one (`newState` false), its bytes are
// kept in `kept` to be put back at the end.
bool withdrawVersion(RunContext& run, bool newState, std::optional<std::string>& kept) {
    const fs::path version = run.clientFolder / client::versionFile();
    if (!newState) {
        platform::Result<std::string> read = platform::readFile(version);
        if (!read.ok()) {
            run.fail(kDownloadFailed, read.error().description);
            return false;
        }
        kept = std::move(read).value();
    }
    if (platform::Status removed = platform::removeItem(version);
        !removed.ok() && !removed.error().is(std::errc::no_such_file_or_directory)) {
        run.fail(kDownloadFailed, removed.error().description);
        return false;
    }
    return true;
}

bool restoreVersion(RunContext& run, const std::string& bytes) {
    if (platform::Status written = platform::writeFileAtomically(run.clientFolder / client::versionFile(), bytes);
        !written.ok()) {
        run.fail(kDownloadFailed, written.error().description);
        return false;
    }
    return true;
}

// Unpacks the downloaded archive into a staging folder, checks it there
// against the published manifest `remote` and puts the files of
// `updateList` in place. Sends the error itself and returns false on
// failure; the staging folder goes either way.
bool installFromArchive(RunContext& run, const fs::path& archive, const client::ClientManifest& remote,
                        const std::vector<std::string>& updateList) {
    platform::Result<StagingFolder> staging = StagingFolder::create(run.gameFolder);
    if (!staging.ok()) {
        run.fail(kExtractFailed, staging.error().description);
        return false;
    }
    const fs::path& stagingFolder = staging.value().path();
    if (platform::Status unpacked = unpackArchive(archive, stagingFolder, "-z"); !unpacked.ok()) {
        run.fail(kExtractFailed, unpacked.error().description);
        return false;
    }
    // The client holds regular files and folders only.
    if (auto refused = checkStagedTree(stagingFolder, game_folder::kExtractedClient, StagedTree::FilesOnly)) {
        run.fail(kExtractFailed, printablePath(*refused));
        return false;
    }

    // Nothing reaches the client folder from an archive that is not the
    // published client.
    const fs::path extracted = stagingFolder / game_folder::kExtractedClient;
    if (const auto mismatch = firstMismatch(remote, extracted)) {
        run.fail(kDownloadFailed,
                 "The client archive does not match the published file list: " + printablePath(*mismatch));
        return false;
    }

    if (platform::Status removed = platform::removeItem(archive); !removed.ok()) {
        run.fail(kDeleteFailed, removed.error().description);
        return false;
    }
    std::optional<std::string> unused;
    if (!withdrawVersion(run, /*newState=*/true, unused)) return false;
    if (platform::Status installed = installListedFiles(run, extracted, updateList); !installed.ok()) {
        run.fail(kMoveFailed, installed.error().description);
        return false;
    }
    return true;
}

// Every published file but the state files, in byte order.
std::vector<std::string> publishedFiles(const client::ClientManifest& remote) {
    std::vector<std::string> paths;
    for (const auto& [path, digest] : remote) {
        if (path != kManifestEntry && path != kVersionEntry) paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Ends a verify run that could not reach the server: the installed files are
// checked against the recorded list, and the detail says what is wrong.
void failWithRecordedDamage(RunContext& run, const client::ClientManifest& local, const std::string& reason) {
    std::string detail = reason + ". ";
    if (local.empty()) {
        detail += "There is no installed file list to check the files against.";
    } else {
        const InstalledCheck check = checkInstalledFiles(
            run.clientFolder, local, publishedFiles(local), [&run](std::uint64_t hashed, std::uint64_t total) {
                const int current =
                    total == 0
                        ? kHashScale
                        : static_cast<int>(static_cast<double>(hashed) / static_cast<double>(total) * kHashScale);
                run.report(current, kHashScale, hashProgressText(hashed, total));
            });
        if (check.wrong.empty()) {
            detail += "Every installed file matches the installed file list.";
        } else {
            detail +=
                "Damaged or missing against the installed file list (" + std::to_string(check.wrong.size()) + "):";
            constexpr std::size_t kMostNamed = 20;
            for (std::size_t i = 0; i < check.wrong.size() && i < kMostNamed; ++i) {
                detail += "\n" + printablePath(check.wrong[i]);
            }
            if (check.wrong.size() > kMostNamed) {
                detail += "\nand " + std::to_string(check.wrong.size() - kMostNamed) + " more";
            }
        }
    }
    run.fail(kVerifyFailed, detail);
}

}  // namespace

bool updateClient(RunContext& run) {
    // The client code takes the folder as UTF-8 bytes; on this platform a
    // path's native form is exactly those bytes.
    const std::string clientFolderText = run.clientFolder.string();

    run.report(-1, 100, "Checking client version");
    const bool upToDate = client::isClientUpToDate(*run.transfers, run.endpoints, run.clientFolder);
    if (upToDate && !run.verifying) {
        removeKeptPartials(run.gameFolder);
        return true;
    }
    // An update or a repair: first clear what a killed one left half written.
    removeLeftoverPartials(run.gameFolder, /*throughSubfolders=*/false);
    removeLeftoverPartials(run.clientFolder, /*throughSubfolders=*/true);

    const client::ClientManifest remote = client::fetchRemoteClientManifest(*run.transfers, run.endpoints);
    const client::ClientManifest local = client::readLocalClientManifest(run.clientFolder);
    if (remote.empty()) {
        if (run.verifying) {
            failWithRecordedDamage(run, local, "Server hash query error");
            return false;
        }
        run.fail(kDownloadFailed, "Server hash query error");
        return false;
    }

    const std::vector<std::string> changed = client::changedClientFiles(remote, local);
    // A verify run looks at every published file, an update at the changed ones.
    const std::vector<std::string> candidates = run.verifying ? publishedFiles(remote) : changed;
    // A published path that would land outside the client folder, or on it,
    // refuses the whole update before a single byte is written.
    for (const std::vector<std::string>* list : {&candidates, &changed}) {
        for (const std::string& path : *list) {
            if (auto reason = client::unsafeManifestPathReason(path)) {
                run.fail(kDownloadFailed,
                         "The published file list names the unsafe path \"" + printablePath(path) + "\": " + *reason);
                return false;
            }
        }
    }

    // What an earlier, interrupted run (or the player) already put in place
    // is not fetched again: the mode depends only on what is still wrong.
    const InstalledCheck installed =
        checkInstalledFiles(run.clientFolder, remote, candidates, [&run](std::uint64_t hashed, std::uint64_t total) {
            const int current =
                total == 0 ? kHashScale
                           : static_cast<int>(static_cast<double>(hashed) / static_cast<double>(total) * kHashScale);
            run.report(current, kHashScale, hashProgressText(hashed, total));
        });
    std::vector<std::string> updateList = installed.wrong;
    // The recorded state changes with the published one; a verify run that
    // finds the version current keeps it.
    const bool newState = !changed.empty() || (run.verifying && !upToDate);
    if (newState) {
        updateList.emplace_back(kManifestEntry);
        updateList.emplace_back(kVersionEntry);
    }

    const fs::path archive = run.gameFolder / game_folder::kClientArchive;
    const bool archiveMode = updateList.size() > kMostFilesOneByOne;
    if (archiveMode) {
        run.batch->enqueue(
            {.url = run.endpoints.clientArchiveUrl, .destination = archive, .partialFolder = run.partialFolder});
    } else {
        run.batch->countAsDone(installed.rightCount, installed.rightBytes);
        for (const std::string& path : updateList) {
            // Nothing from client/ down is ever written through a link. The
            // state files start only once every file before them is in.
            run.batch->enqueue({.url = client::clientFileUrl(run.endpoints, path),
                                .destination = fs::path(client::clientFileLocalPath(clientFolderText, path)),
                                .expectedMd5 = publishedDigest(remote, path),
                                .within = run.gameFolder,
                                .afterEarlierItems = path == kManifestEntry || path == kVersionEntry,
                                .partialFolder = run.partialFolder,
                                .resumableFrom = kResumableFileBytes});
        }
    }

    // From the first changed client file on, the installation no longer
    // counts as complete until the run records its state.
    std::optional<std::string> keptVersion;
    if (!archiveMode && !updateList.empty() && !withdrawVersion(run, newState, keptVersion)) return false;
    // The archive mode withdraws it just before it installs; keep what to put back.
    if (archiveMode && !newState) {
        platform::Result<std::string> read = platform::readFile(run.clientFolder / client::versionFile());
        if (read.ok()) keptVersion = std::move(read).value();
    }

    // Run also when nothing is queued: the player sees the step, and it is
    // how the stage goes on when only the version text changed.
    run.batch->label = "Updating client";
    if (!run.batch->run()) {
        run.fail(kDownloadFailed, run.batch->errorText);
        return false;
    }

    if (archiveMode && !installFromArchive(run, archive, remote, updateList)) return false;
    if (keptVersion && !restoreVersion(run, *keptVersion)) return false;
    run.repairedFiles = static_cast<std::int32_t>(installed.wrong.size());
    removeKeptPartials(run.gameFolder);
    return true;
}

bool checkCompatLayer(RunContext& run) {
    if (hasLoader(run.gameFolder)) {
        run.createBatch();
        return true;
    }
    // Without its marker the layer stage installs the layer afresh.
    if (platform::Status removed = platform::removeItem(run.compatLayerVersion);
        !removed.ok() && !removed.error().is(std::errc::no_such_file_or_directory)) {
        run.fail("Compatibility layer version could not be checked", removed.error().description);
        return false;
    }
    return updateCompatLayer(run);
}

}  // namespace velmora::pipeline
