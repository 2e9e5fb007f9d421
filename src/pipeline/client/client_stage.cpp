// The client stage: brings the installed game client up to the published
// state, file by file or, when very many files changed, from the branch
// archive.
//
// The installed state is recorded by two files, download/client.txt (the
// manifest) and download/version.txt. They hold exactly the bytes the update
// was computed from, fetched once at its start (never again later, when a
// newer release may be out), and are written last, after every other file
// is on disk: a run that is interrupted leaves the old list behind and no
// version, and the next run finds the same differences and repeats the
// update. The published version text is the MD5 of the published manifest,
// so a manifest cut short or from another release is refused before
// anything changes. Every file is checked against the MD5 the published
// manifest gives for it before the state is recorded, so a corrupted or
// altered file is never recorded as installed: the run fails, and the next
// one fetches it again. A run cut off between the two state files leaves the
// new list and no version; the next one finds nothing to fetch and records
// the version.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/client_manifest.h"
#include "client/client_version.h"
#include "client/published_layout.h"
#include "client/release_statement.h"
#include "net/content_digest.h"
#include "net/download_batch.h"
#include "net/file_sink.h"
#include "net/text_fetch.h"
#include "pipeline/archive/archive_staging.h"
#include "pipeline/client/archive_cost.h"
#include "pipeline/client/block_rebuild.h"
#include "pipeline/client/installed_files.h"
#include "pipeline/layer/layer_record.h"
#include "pipeline/run/game_folder.h"
#include "pipeline/run/mirror_choice.h"
#include "pipeline/run/run_context.h"
#include "pipeline/run/signed_release.h"
#include "platform/file_ops.h"
#include "platform/folder_tree.h"
#include "platform/hex_digits.h"
#include "platform/side_by_side.h"

namespace velmora::pipeline {

namespace {

namespace fs = std::filesystem;

// The largest update list that is downloaded file by file; a longer one is
// cheaper as one archive of the whole client.
constexpr std::size_t kMostFilesOneByOne = 500;
// The branch archive, and what it unpacks to, estimated at three times its size.
constexpr std::uint32_t kArchiveSpaceFactor = 1 + 3;

constexpr const char* kDownloadFailed = "Game update could not be downloaded";
constexpr const char* kServerHashError = "Server hash query error";
constexpr const char* kExtractFailed = "Game client archive could not be extracted";
constexpr const char* kDeleteFailed = "Game client archive could not be deleted";
// The tab is part of the message players have always seen; keep it.
constexpr const char* kMoveFailed = "Game client folder could not be \tmoved";
constexpr const char* kVerifyFailed = "Game files could not be verified";

// Client files this large and larger are resumed where an earlier run stopped.
constexpr std::uint64_t kResumableFileBytes = std::uint64_t{8} << 20;

// The scale of the progress while installed files are hashed.
constexpr int kHashScale = 10000;

// Whether the published path `path` lands on one of the state files
// (download\client.txt or download\version.txt, under any spelling that
// reaches the same file, such as with forward slashes).
bool isStateFile(std::string_view path) {
    const fs::path local = fs::path(client::clientFileLocalPath("", path)).lexically_normal();
    return local == fs::path("/") / client::manifestFile() || local == fs::path("/") / client::versionFile();
}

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
    if (isStateFile(path)) return {};
    const auto entry = remote.find(path);
    return entry == remote.end() ? std::string() : std::string(entry->second);
}

// The published paths (in byte order, so that the same archive always names
// the same one first) whose file in `extracted` is missing or does not match
// its digest; none when every checkable entry matches. Entries without a
// usable digest are not checked, as in the file-by-file mode.
std::vector<std::string> mismatches(const client::ClientManifest& remote, const fs::path& extracted) {
    const std::string extractedText = extracted.string();
    std::vector<std::pair<std::string_view, std::string_view>> checked;
    for (const auto& [path, digest] : remote) {
        // A path that could point outside the extracted folder is never read.
        if (publishedDigest(remote, path).empty() || !net::isMd5Hex(digest) || client::unsafeManifestPathReason(path)) {
            continue;
        }
        checked.emplace_back(path, digest);
    }
    // Hashed side by side on the machine's processors.
    std::vector<char> matches(checked.size(), 0);
    platform::forEachSideBySide(checked.size(), [&](std::size_t i) {
        const auto actual = net::md5HexOfFile(client::clientFileLocalPath(extractedText, checked[i].first));
        matches[i] = actual.ok() && net::sameMd5(actual.value(), checked[i].second) ? 1 : 0;
    });
    std::vector<std::string> wrong;
    for (std::size_t i = 0; i < checked.size(); ++i) {
        if (matches[i] == 0) wrong.emplace_back(checked[i].first);
    }
    return wrong;
}

// Deletes the downloaded archive on a thread of its own while the caller
// checks what it unpacked: freeing a large file takes a while. wait() (or
// going away) waits for it.
class ArchiveRemoval {
public:
    explicit ArchiveRemoval(fs::path archive) : archive_(std::move(archive)) {
        try {
            thread_ = std::thread([this] {
                // Nothing may leave a thread of its own: running out of memory is its result.
                try {
                    result_ = platform::removeItem(archive_);
                } catch (const std::bad_alloc&) {
                    result_ = platform::Error{std::make_error_code(std::errc::not_enough_memory), "out of memory"};
                }
            });
        } catch (const std::system_error&) {
            result_ = platform::removeItem(archive_);  // no thread to be had: here and now
        }
    }
    ArchiveRemoval(const ArchiveRemoval&) = delete;
    ArchiveRemoval& operator=(const ArchiveRemoval&) = delete;
    ~ArchiveRemoval() {
        if (thread_.joinable()) thread_.join();
    }

    platform::Status wait() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    fs::path archive_;
    platform::Status result_;
    std::thread thread_;  // last: started once the others are in place
};

// Where the entries the installed files replace go until the staging folder
// is removed: a folder of numbered names, each used once.
struct SetAside {
    int folder = -1;
    std::size_t next = 0;
};

// The two folders the latest file moved between: the files of one folder
// come one after the other in a list, so each folder is walked to once.
struct OpenFolders {
    fs::path parent;  // below the extracted tree and below the client
    platform::FileDescriptor from{-1};
    platform::FileDescriptor to{-1};
};

// Moves the file `relative` of `extracted` to the same place below the
// client folder, reached without following a link (a link, file or folder in
// the way is replaced: the published layout wins). What stood there is
// swapped out into `aside`, not deleted: deleting hundreds of old files, and
// the flush a rename over a file brings, would cost more than the install.
// A move only changes entries inside `folders`' folders, never the folders
// themselves, so they stay right for the next file of the same folder.
platform::Status moveIntoClient(const RunContext& run, const fs::path& extracted, const fs::path& relative,
                                SetAside& aside, OpenFolders& folders) {
    if (!folders.from.valid() || folders.parent != relative.parent_path()) {
        platform::Result<platform::FileDescriptor> from = platform::openFolderBelow(extracted, relative.parent_path());
        if (!from.ok()) return from.error();
        fs::path folder = game_folder::kClient;
        if (relative.has_parent_path()) folder /= relative.parent_path();
        platform::Result<platform::FileDescriptor> to =
            platform::openFolderBelow(run.gameFolder, folder, {.create = true, .replace = true});
        if (!to.ok()) return to.error();
        folders.from = std::move(from).value();
        folders.to = std::move(to).value();
        folders.parent = relative.parent_path();
    }
    const std::string name = relative.filename().string();
    const fs::path placed = run.clientFolder / relative;
    if (platform::Status swapped = platform::swapEntryAt(folders.from.get(), name, folders.to.get(), name, aside.folder,
                                                         std::to_string(aside.next++), placed);
        !swapped.ok()) {
        return swapped;
    }
    // tar wrote it unflushed: the flush before the record takes it to the disk.
    platform::noteWritten(placed);
    return {};
}

// Puts the files of `updateList` (the published paths that differ from the
// installed client) from `extracted` into the client: the same files the
// file-by-file mode would download, and nothing else the archive holds. The
// archive's own state files are never taken (they may belong to a newer
// release than the list the archive was checked against): the state
// recorded is the one the update was computed from. Files of the client the
// list does not name stay (the player's settings and saved accounts live there).
platform::Status installListedFiles(const RunContext& run, const fs::path& extracted,
                                    const std::vector<std::string>& updateList, SetAside& aside) {
    const std::string extractedText = extracted.string();
    OpenFolders folders;
    for (const std::string& path : updateList) {
        if (isStateFile(path)) continue;
        const fs::path relative =
            fs::path(client::clientFileLocalPath(extractedText, path)).lexically_relative(extracted);
        // A listed file without a digest that the archive lacks has nothing to install.
        if (!platform::itemExists(extracted / relative)) continue;
        if (platform::Status moved = moveIntoClient(run, extracted, relative, aside, folders); !moved.ok()) {
            return moved;
        }
    }
    return {};
}

// Removes download/version.txt before the first client file changes, so that
// an interrupted run never leaves what looks like a complete installation.
// The entry is removed, never followed.
bool withdrawVersion(RunContext& run) {
    const fs::path version = run.clientFolder / client::versionFile();
    platform::Result<platform::FileDescriptor> folder =
        platform::openFolderBelow(run.gameFolder, fs::path(game_folder::kClient) / client::kStateFolder);
    if (!folder.ok()) {
        // No state folder (or something else in its place, which the record
        // will replace): no version to withdraw.
        if (folder.error().is(std::errc::no_such_file_or_directory) || folder.error().is(std::errc::not_a_directory)) {
            return true;
        }
        run.fail(kDownloadFailed, folder.error().description);
        return false;
    }
    if (platform::Status removed =
            platform::removeEntryAt(folder.value().get(), std::string(client::kVersionFileName), version);
        !removed.ok() && !removed.error().is(std::errc::no_such_file_or_directory)) {
        run.fail(kDownloadFailed, removed.error().description);
        return false;
    }
    return true;
}

// Writes `bytes` as the file `relative` of the client, through the checked
// sink: never through a link, the old file in place until the new one is
// complete and on disk.
platform::Status writeClientFile(const RunContext& run, const fs::path& relative, std::string_view bytes) {
    platform::Result<net::FileSink> sink =
        net::FileSink::open(run.gameFolder, fs::path(game_folder::kClient) / relative, false);
    if (!sink.ok()) return sink.error();
    if (platform::Status written = sink.value().write(bytes.data(), bytes.size()); !written.ok()) return written;
    return sink.value().commit({.length = bytes.size(), .md5 = {}});
}

// Records the state the update was computed from once everything else is on
// disk: the manifest, then the version, each as fetched. Sends the error
// itself and returns false on failure.
bool recordInstalledState(RunContext& run, std::string_view manifestText, std::string_view versionText) {
    platform::Status written = platform::flushFileSystem(run.gameFolder);
    if (written.ok()) written = writeClientFile(run, client::manifestFile(), manifestText);
    if (written.ok()) written = writeClientFile(run, client::versionFile(), versionText);
    if (written.ok()) written = platform::flushFileSystem(run.gameFolder);
    if (!written.ok()) {
        run.fail(kDownloadFailed, written.error().description);
        return false;
    }
    return true;
}

// What became of a downloaded client archive.
enum class ArchiveOutcome {
    Installed,
    // Not the published client (tar refused it, or its files differ from
    // the list): the mirror's fault. `refusal` says how.
    Wrong,
    // The error was sent.
    Failed,
};

// How many listed files an archive that does not match brought: the
// listed files it holds as published are installed all the same.
struct ArchiveHarvest {
    // Whether the archive was unpacked and checked file by file.
    bool checked = false;
    // The listed files it did not bring, in the list's order.
    std::vector<std::string> stillWrong;
};

// Unpacks the downloaded archive into a staging folder, checks it there
// against the published manifest `remote` and puts the files of
// `updateList` in place. An archive that differs from the list (a stale one
// from an older release, say) still gives the listed files it holds as
// published; `harvest` says which it did not. The staging folder and the
// archive go either way. (Unpacking while the archive
// downloads, as the layer does, was measured slower here: gzip is quick,
// and tar, gzip and the transfer then compete for the same processors.)
// Takes the paths of `wrong` (in byte order) out of `paths` and returns
// them, each list in its own order.
std::vector<std::string> takeOut(std::vector<std::string>& paths, const std::vector<std::string>& wrong) {
    const auto partition = std::stable_partition(paths.begin(), paths.end(), [&](const std::string& path) {
        return !std::binary_search(wrong.begin(), wrong.end(), path);
    });
    std::vector<std::string> taken(std::make_move_iterator(partition), std::make_move_iterator(paths.end()));
    paths.erase(partition, paths.end());
    return taken;
}

// How an archive was refused: the error a run ends with, and its detail.
struct ArchiveRefusal {
    const char* message = kExtractFailed;
    std::string detail;
};

ArchiveOutcome installFromArchive(RunContext& run, const fs::path& archive, const client::ClientManifest& remote,
                                  const std::vector<std::string>& updateList, ArchiveRefusal& refusal,
                                  ArchiveHarvest& harvest) {
    platform::Result<StagingFolder> staging = StagingFolder::create(run.gameFolder);
    if (!staging.ok()) {
        run.fail(kExtractFailed, staging.error().description);
        return ArchiveOutcome::Failed;
    }
    const fs::path& stagingFolder = staging.value().path();
    if (platform::Status unpacked = unpackArchive(archive, stagingFolder, "-z"); !unpacked.ok()) {
        refusal = {kExtractFailed, unpacked.error().description};
        return ArchiveOutcome::Wrong;
    }
    // Unpacked, the archive has served (one that does not match the
    // published list is fetched afresh anyway).
    ArchiveRemoval removal(archive);
    // The client holds regular files and folders only.
    if (auto refused = checkStagedTree(stagingFolder, game_folder::kExtractedClient, StagedTree::FilesOnly)) {
        refusal = {kExtractFailed, printablePath(*refused)};
        return ArchiveOutcome::Wrong;
    }

    // Nothing reaches the client folder from an archive that is not the
    // published client but the files it holds exactly as published.
    const fs::path extracted = stagingFolder / game_folder::kExtractedClient;
    const std::vector<std::string> wrong = mismatches(remote, extracted);
    harvest.checked = true;
    std::vector<std::string> installed = updateList;
    if (!wrong.empty()) {
        refusal = {kDownloadFailed,
                   "The client archive does not match the published file list: " + printablePath(wrong.front())};
        harvest.stillWrong = takeOut(installed, wrong);
    }

    if (platform::Status removed = removal.wait(); !removed.ok()) {
        run.fail(kDeleteFailed, removed.error().description);
        return ArchiveOutcome::Failed;
    }
    // A stale archive may hold nothing the update needs: the client stays as it is.
    if (installed.empty()) return wrong.empty() ? ArchiveOutcome::Installed : ArchiveOutcome::Wrong;
    // The replaced files go in a staging folder of their own (nothing the
    // archive brought is in it), removed once every new file is in place.
    platform::Result<StagingFolder> replaced = StagingFolder::create(run.gameFolder);
    platform::Result<platform::FileDescriptor> replacedFolder =
        replaced.ok() ? platform::openFolderBelow(replaced.value().path(), {}) : replaced.error();
    if (!replacedFolder.ok()) {
        run.fail(kMoveFailed, replacedFolder.error().description);
        return ArchiveOutcome::Failed;
    }
    SetAside aside{.folder = replacedFolder.value().get()};
    if (!withdrawVersion(run)) return ArchiveOutcome::Failed;
    if (platform::Status moved = installListedFiles(run, extracted, installed, aside); !moved.ok()) {
        run.fail(kMoveFailed, moved.error().description);
        return ArchiveOutcome::Failed;
    }
    return wrong.empty() ? ArchiveOutcome::Installed : ArchiveOutcome::Wrong;
}

// How an update by the client archive ended.
enum class ByArchive {
    Done,
    // The error was sent.
    Failed,
    // No archive mirror sent the published client, but one at least sent
    // an archive the list could check: the files it held as published are
    // in place, and the rest of the list is to come file by file.
    FileByFile,
};

// Brings `updateList` by the client archive: from each archive mirror in
// turn (the others behind it for the transfer's own failover) until one
// sends the published client (the archive carries no digest of its own:
// the published list is its check). An archive that differs from the list
// gives what it holds as published, and `updateList` keeps only the rest:
// the next mirror is asked while that is still more than the most fetched
// one by one. Failed after sending the error: when every archive mirror
// sent one that tar refused, the first one's refusal, with each mirror's
// where there are several.
ByArchive updateByArchive(RunContext& run, const fs::path& archive, const client::ClientManifest& remote,
                          std::vector<std::string>& updateList) {
    const std::vector<std::string> urls = run.endpoints.clientArchiveUrls();
    std::vector<ArchiveRefusal> refusals;
    bool someChecked = false;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        // Unpacked and deleted before the flush that precedes the record:
        // the archive itself never has to reach the disk.
        run.batch->enqueue(
            {.url = urls[i],
             .otherUrls = std::vector<std::string>(urls.begin() + static_cast<std::ptrdiff_t>(i) + 1, urls.end()),
             .destination = archive,
             .partialFolder = run.partialFolder,
             .freeSpaceFactor = kArchiveSpaceFactor,
             .flushedByCaller = true});
        if (!run.batch->run()) {
            run.fail(kDownloadFailed, run.batch->errorText);
            return ByArchive::Failed;
        }
        ArchiveRefusal& refusal = refusals.emplace_back();
        ArchiveHarvest harvest;
        const ArchiveOutcome outcome = installFromArchive(run, archive, remote, updateList, refusal, harvest);
        if (outcome == ArchiveOutcome::Installed) return ByArchive::Done;
        if (outcome == ArchiveOutcome::Failed) return ByArchive::Failed;
        if (harvest.checked) {
            someChecked = true;
            updateList = std::move(harvest.stillWrong);
            if (updateList.size() <= kMostFilesOneByOne) break;
        }
    }
    if (someChecked) return ByArchive::FileByFile;
    std::vector<std::string> reasons;
    reasons.reserve(refusals.size());
    for (const ArchiveRefusal& refusal : refusals) reasons.push_back(refusal.detail);
    run.fail(refusals.front().message, mirrorsDetail(urls, reasons));
    return ByArchive::Failed;
}

// The end of an update that brought `brought` files: the state recorded
// (when `recordState`), and the kept partial downloads gone.
bool recordUpdate(RunContext& run, bool recordState, const client::ClientManifest& remote, std::string_view versionText,
                  std::size_t brought) {
    if (recordState && !recordInstalledState(run, remote.text(), versionText)) return false;
    run.repairedFiles = static_cast<std::int32_t>(brought);
    removeKeptPartials(run.gameFolder);
    return true;
}

// Every published file but the state files, in byte order.
std::vector<std::string> publishedFiles(const client::ClientManifest& remote) {
    std::vector<std::string> paths;
    for (const auto& [path, digest] : remote) {
        if (!isStateFile(path)) paths.emplace_back(path);
    }
    return paths;
}

// The published manifest the update is computed from, given its fetched
// bytes `text`: checked against the published version text when that is an
// MD5 (it is the MD5 of the manifest), and read strictly; the list keeps the
// bytes. Fails with the reason it cannot be trusted.
platform::Result<client::ClientManifest> checkPublishedManifest(std::string text, std::string_view publishedVersion) {
    const auto refuse = [](const std::string& reason) {
        return platform::Error{std::make_error_code(std::errc::bad_message), reason};
    };
    if (net::isMd5Hex(publishedVersion)) {
        const std::string digest = net::md5Hex(text);
        if (!net::sameMd5(digest, publishedVersion)) {
            return refuse("the file list does not match the published version " + std::string(publishedVersion) +
                          " (its MD5 is " + digest + ")");
        }
    }
    platform::Result<client::ClientManifest> parsed = client::parsePublishedClientManifest(std::move(text));
    if (!parsed.ok()) return parsed.error();
    if (parsed.value().empty()) return refuse("the file list names no file");
    return parsed;
}

// Reports the hashing of installed files: `hashed` of `total` bytes.
void reportHashing(const RunContext& run, std::uint64_t hashed, std::uint64_t total) {
    const int current = total == 0
                            ? kHashScale
                            : static_cast<int>(static_cast<double>(hashed) / static_cast<double>(total) * kHashScale);
    run.report(current, kHashScale, hashProgressText(hashed, total));
}

// Ends a verify run that could not reach the server: the installed files are
// checked against the recorded list, and the detail says what is wrong.
void failWithRecordedDamage(RunContext& run, const client::ClientManifest& local, const std::string& reason) {
    std::string detail = reason + ". ";
    if (local.empty()) {
        detail += "There is no installed file list to check the files against.";
    } else {
        const InstalledCheck check = checkInstalledFiles(
            run.clientFolder, local, publishedFiles(local),
            [&run](std::uint64_t hashed, std::uint64_t total) { reportHashing(run, hashed, total); });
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

// Why a file list could not be taken from one mirror.
struct ListRefusal {
    std::string reason;
    // The list is not the one the publisher signed (rather than one that
    // could not be fetched, or that does not match the version text).
    bool notAsSigned = false;
    // The list arrived, but is not the one the version text or the
    // statement stands for (a cache's earlier copy, maybe).
    bool mismatch = false;
    // The list as it arrived, when `mismatch`.
    std::string text{};
};

// What the steps of one client update share, filled in as they go.
struct ClientUpdate {
    explicit ClientUpdate(RunContext& run)
        : run(run), bases(run.endpoints.clientRawBaseUrls()), clientFolderText(run.clientFolder.string()) {}

    RunContext& run;
    const std::vector<std::string> bases;
    // The client code takes the folder as UTF-8 bytes; on this platform a
    // path's native form is exactly those bytes.
    const std::string clientFolderText;
    // A client folder without a recorded file list holds no installed game:
    // a verify run there installs it rather than repairing it.
    bool hadInstalledList = false;

    // The version: each mirror's answer, the one taken, and its statement.
    std::vector<MirrorVersion> answers;
    std::size_t chosen = 0;
    std::string versionText;
    std::optional<client::ReleaseStatement> statement;
    bool upToDate = false;
    // The list fetched alongside the version texts, if it was.
    std::optional<platform::Result<std::string>> fetchedList;

    // The published list, the mirror it came from, and the others the files
    // may come from (those that publish the same version).
    std::size_t listMirror = 0;
    client::ClientManifest remote;
    std::vector<std::string> otherFileBases;

    // The published files that differ from the installed list, and those
    // the run looks at (a verify run: every published file).
    std::vector<std::string> changed;
    std::vector<std::string> candidates;

    // What is still to bring, in the list's order, and what was right.
    std::vector<std::string> updateList;
    std::int32_t rightCount = 0;
    std::uint64_t rightBytes = 0;
    // Whether the state files are written at the end.
    bool recordState = false;
    // Whether the client archive, when enough files are to come, costs
    // less than fetching them one by one (or that cannot be told).
    bool archiveCheaper = true;

    // How the file `path` is fetched whole: from the list's mirror, the
    // others of the version behind it for failover.
    net::DownloadItem wholeItem(const std::string& path) const {
        std::vector<std::string> otherUrls;
        otherUrls.reserve(otherFileBases.size());
        for (const std::string& base : otherFileBases) otherUrls.push_back(client::clientFileUrl(base, path));
        return net::DownloadItem{.url = client::clientFileUrl(bases[listMirror], path),
                                 .otherUrls = std::move(otherUrls),
                                 .destination = fs::path(client::clientFileLocalPath(clientFolderText, path)),
                                 .expectedMd5 = publishedDigest(remote, path),
                                 .within = run.gameFolder,
                                 .partialFolder = run.partialFolder,
                                 .resumableFrom = kResumableFileBytes,
                                 .flushedByCaller = true};
    }
    // The list's mirror, then the others: where block indexes are asked for.
    std::vector<std::string> indexBases() const {
        std::vector<std::string> indexBases{bases[listMirror]};
        indexBases.insert(indexBases.end(), otherFileBases.begin(), otherFileBases.end());
        return indexBases;
    }
    // Files the update brings, the two state files counted when they are
    // written, as they always have been.
    std::size_t count() const { return updateList.size() + (recordState ? 2 : 0); }
    // Whether the client archive is cheaper than the files of `paths` one
    // by one: each costs its block index's length or its installed copy's
    // size (the new file is likely near it), else what a HEAD announces.
    // Nothing is asked when they are every published file.
    bool archiveCostsLessFor(const std::vector<std::string>& paths, const BlockRebuilds& rebuilds) const {
        // Every published file to come (a first installation, a release that
        // changed them all): the archive holds no more than they, compressed.
        if (paths.size() >= publishedFiles(remote).size()) return true;
        const FileCostSource source{
            .knownLength = [&](const std::string& path) -> std::optional<std::uint64_t> {
                if (auto indexed = rebuilds.indexedLength(path)) return indexed;
                return installedFileSize(run.clientFolder, path);
            },
            .url = [this](const std::string& path) { return client::clientFileUrl(bases[listMirror], path); }};
        return archiveCostsLess(run, run.endpoints.clientArchiveUrl, paths, source);
    }
};

// How a step ends: the next one follows, or the stage is done.
enum class Next { GoOn, UpToDate, Failed };

// Without a published list, a verify run still says what is wrong against
// the installed one. Sends the error; false.
bool failQuery(RunContext& run, const std::string& reason) {
    const std::string detail = std::string(kServerHashError) + ": " + reason;
    if (run.verifying) {
        failWithRecordedDamage(run, client::readLocalClientManifest(run.clientFolder), detail);
    } else {
        run.fail(kDownloadFailed, detail);
    }
    return false;
}

// The version texts: those fetched alongside the layer's version text when
// the layer was current, else asked for now (a verify run with one mirror,
// which always needs the list, asks for both together).
std::vector<platform::Result<std::string>> fetchVersionTexts(ClientUpdate& update) {
    RunContext& run = update.run;
    if (run.publishedClientVersions) return std::move(*std::exchange(run.publishedClientVersions, std::nullopt));
    std::vector<net::TextRequest> requests;
    std::vector<std::size_t> groups;
    for (const std::string& base : update.bases) {
        requests.push_back(net::clientTextRequest(base, std::string(client::kVersionUrlPath),
                                                  net::TextKind::VersionText, run.endpoints.limits));
        groups.push_back(0);
    }
    const bool withList = run.verifying && update.bases.size() == 1;
    if (withList) {
        requests.push_back(client::remoteClientManifestRequest(run.endpoints));
        groups.push_back(1);
    }
    std::vector<platform::Result<std::string>> texts =
        net::fetchMirrorTexts(*run.transfers, requests, groups, kMirrorGrace, run.endpoints.limits);
    if (withList) {
        update.fetchedList.emplace(std::move(texts.back()));
        texts.pop_back();
    }
    return texts;
}

// Step 1: the published version, its release recorded; up to date or not.
Next checkClientVersion(ClientUpdate& update) {
    RunContext& run = update.run;
    run.report(-1, 100, "Checking client version");
    std::error_code noList;
    update.hadInstalledList = fs::exists(run.clientFolder / client::manifestFile(), noList);
    update.fetchedList = std::exchange(run.publishedClientManifest, std::nullopt);
    std::vector<platform::Result<std::string>> versionTexts = fetchVersionTexts(update);
    for (std::size_t i = 0; i < update.bases.size() && i < versionTexts.size(); ++i) {
        update.answers.push_back({update.bases[i], std::move(versionTexts[i])});
    }
    VersionChoice choice =
        chooseVersion(run, client::ReleaseKind::Client, update.answers, "/" + std::string(client::kStatementUrlPath));
    if (!choice.mirror) {
        const std::string detail = mirrorsDetail(update.bases, choice.reasons);
        if (choice.refused) {
            run.fail(kDownloadFailed, detail);
            return Next::Failed;
        }
        failQuery(run, detail);
        return Next::Failed;
    }
    update.chosen = *choice.mirror;
    update.statement = std::move(choice.statement);
    // With a key, the version text is the one the statement signed.
    update.versionText = update.statement ? update.statement->version : update.answers[update.chosen].text.value();
    // Recorded, and on disk, before version.txt can be withdrawn: from here
    // on no older release is taken, whenever this run ends.
    if (!recordRelease(run, update.statement, kDownloadFailed)) return Next::Failed;
    update.upToDate = client::isClientUpToDate(update.versionText, run.clientFolder);
    if (update.upToDate && !run.verifying) {
        removeKeptPartials(run.gameFolder);
        return Next::UpToDate;
    }
    // An update or a repair: first clear what a killed one left half written.
    removeLeftoverPartials(run.gameFolder, /*throughSubfolders=*/false);
    removeLeftoverPartials(run.clientFolder, /*throughSubfolders=*/true);
    return Next::GoOn;
}

// Where the list may come from, in the order it is tried: where several
// mirrors may send it, they are raced, and the lists that came first (the
// others given up at once, so that a mirror that drips costs no wait) are
// tried before the others in the publisher's order, which are asked again
// one by one only if the lists that came are refused.
struct ListSource {
    std::size_t mirror;
    std::optional<platform::Result<std::string>> raced;
};
std::vector<ListSource> raceListSources(const ClientUpdate& update, const std::vector<std::size_t>& listMirrors) {
    std::vector<ListSource> sources;
    sources.reserve(listMirrors.size());
    for (std::size_t mirror : listMirrors) sources.push_back({mirror, std::nullopt});
    if (sources.size() <= 1) return sources;
    std::vector<net::TextRequest> requests;
    requests.reserve(sources.size());
    for (const ListSource& source : sources) {
        requests.push_back(net::clientTextRequest(update.bases[source.mirror], std::string(client::kManifestUrlPath),
                                                  net::TextKind::FileList, update.run.endpoints.limits));
    }
    const std::vector<std::size_t> oneText(sources.size(), 0);
    std::vector<platform::Result<std::string>> texts = net::fetchMirrorTexts(
        *update.run.transfers, requests, oneText, std::chrono::milliseconds(0), update.run.endpoints.limits);
    for (std::size_t i = 0; i < sources.size() && i < texts.size(); ++i) {
        if (texts[i].ok()) sources[i].raced.emplace(std::move(texts[i]));
    }
    std::stable_partition(sources.begin(), sources.end(),
                          [](const ListSource& source) { return source.raced.has_value(); });
    return sources;
}

// The list `text` checked against the statement, else the version text;
// `refusal` says why it is not taken.
std::optional<client::ClientManifest> checkList(const ClientUpdate& update, std::string text, ListRefusal& refusal) {
    if (update.statement) {
        if (auto refused = coveredBytesRefusal(*update.statement, text, client::kManifestUrlPath)) {
            refusal = ListRefusal{.reason = *refused, .notAsSigned = true, .mismatch = true, .text = std::move(text)};
            return std::nullopt;
        }
    }
    const std::string strippedVersion = client::stripWhitespace(update.versionText);
    const bool tied = net::isMd5Hex(strippedVersion) && !update.statement;
    std::string kept = tied ? text : std::string();
    platform::Result<client::ClientManifest> checked = checkPublishedManifest(std::move(text), strippedVersion);
    if (checked.ok()) return std::move(checked).value();
    refusal = ListRefusal{.reason = checked.error().description, .notAsSigned = false, .mismatch = false, .text = {}};
    if (tied && !net::sameMd5(net::md5Hex(kept), strippedVersion)) {
        refusal.mismatch = true;
        refusal.text = std::move(kept);
    }
    return std::nullopt;
}

// A list that is not the one its version text or statement stands for is
// asked for once more past the caches, with a query naming the content
// expected. Without a key, should that still not match, the version text is
// asked for past the caches too (a query no cache holds), and whichever list
// hashes to it is taken with it: the version text a cache held may be the
// stale half of the pair. Where nothing matches, `refusal` says so.
std::optional<client::ClientManifest> listPastCaches(ClientUpdate& update, std::size_t mirror, ListRefusal& refusal) {
    RunContext& run = update.run;
    const std::string expected =
        update.statement ? update.statement->sha256 : client::stripWhitespace(update.versionText);
    const net::TextRequest request = net::clientTextRequest(update.bases[mirror], std::string(client::kManifestUrlPath),
                                                            net::TextKind::FileList, run.endpoints.limits);
    platform::Result<std::string> again =
        net::fetchTextPastCaches(*run.transfers, request, "v=" + expected, run.endpoints.limits);
    if (!again.ok()) return std::nullopt;  // the first answer's reason stands
    std::vector<std::string> lists{again.value(), refusal.text};
    ListRefusal second;
    if (std::optional<client::ClientManifest> checked = checkList(update, std::move(again).value(), second)) {
        return checked;
    }
    if (!second.mismatch) {
        refusal = std::move(second);
        return std::nullopt;
    }
    if (!update.statement) {
        const std::string now = std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        const platform::Result<std::string> version =
            net::fetchTextPastCaches(*run.transfers,
                                     net::clientTextRequest(update.bases[mirror], std::string(client::kVersionUrlPath),
                                                            net::TextKind::VersionText, run.endpoints.limits),
                                     "t=" + now, run.endpoints.limits);
        const std::string fresh = version.ok() ? client::stripWhitespace(version.value()) : std::string();
        for (std::string& list : lists) {
            if (!net::isMd5Hex(fresh) || !net::sameMd5(net::md5Hex(list), fresh)) continue;
            platform::Result<client::ClientManifest> checked = checkPublishedManifest(std::move(list), fresh);
            if (!checked.ok()) break;
            update.versionText = version.value();
            return std::move(checked).value();
        }
    }
    refusal.reason = second.reason + ", " + net::kPastCachesToo;
    refusal.notAsSigned = second.notAsSigned;
    return std::nullopt;
}

// Step 2: the published file list, from a mirror where it is the one the
// version text (an MD5 of it) and the publisher's statement stand for: first
// the mirror whose version was taken, then the others; a list that is not is
// that mirror's fault. A version text that is no MD5 ties the list to
// nothing but its mirror.
bool fetchPublishedList(ClientUpdate& update) {
    RunContext& run = update.run;
    const std::string strippedVersion = client::stripWhitespace(update.versionText);
    const std::vector<std::size_t> others = otherMirrors(update.answers, update.chosen);
    std::vector<std::size_t> listMirrors{update.chosen};
    if (net::isMd5Hex(strippedVersion)) listMirrors.insert(listMirrors.end(), others.begin(), others.end());
    std::vector<ListSource> sources = raceListSources(update, listMirrors);
    std::vector<ListRefusal> refusals;
    for (ListSource& source : sources) {
        platform::Result<std::string> text =
            source.raced ? std::move(*source.raced)
            : update.fetchedList && update.bases.size() == 1
                ? std::move(*std::exchange(update.fetchedList, std::nullopt))
                : net::fetchText(
                      *run.transfers,
                      net::clientTextRequest(update.bases[source.mirror], std::string(client::kManifestUrlPath),
                                             net::TextKind::FileList, run.endpoints.limits),
                      run.endpoints.limits);
        if (!text.ok()) {
            refusals.push_back({text.error().description});
            continue;
        }
        ListRefusal refusal;
        std::optional<client::ClientManifest> checked = checkList(update, std::move(text).value(), refusal);
        if (!checked && refusal.mismatch) checked = listPastCaches(update, source.mirror, refusal);
        if (!checked) {
            refusals.push_back(std::move(refusal));
            continue;
        }
        update.listMirror = source.mirror;
        update.remote = std::move(checked).value();
        // The files come from the list's mirror, or from the others that
        // publish the same version, in the publisher's order.
        for (std::size_t i = 0; i < update.bases.size(); ++i) {
            if (i == update.listMirror) continue;
            if (i == update.chosen || std::find(others.begin(), others.end(), i) != others.end()) {
                update.otherFileBases.push_back(update.bases[i]);
            }
        }
        return true;
    }
    std::vector<std::string> listBases;
    std::vector<std::string> reasons;
    bool allNotAsSigned = true;
    for (std::size_t i = 0; i < refusals.size(); ++i) {
        listBases.push_back(update.bases[sources[i].mirror]);
        reasons.push_back(refusals[i].reason);
        allNotAsSigned = allNotAsSigned && refusals[i].notAsSigned;
    }
    const std::string detail = mirrorsDetail(listBases, reasons);
    if (allNotAsSigned) {
        run.fail(kDownloadFailed, detail);
        return false;
    }
    return failQuery(run, detail);
}

// Step 3: the published files that differ from the installed list (compared
// as it is read, never held whole; the state files are written from the
// bytes fetched, never downloaded), and those the run looks at. A published
// path that would land outside the client folder, or on it, refuses the
// whole update before a single byte is written.
bool findChangedFiles(ClientUpdate& update) {
    RunContext& run = update.run;
    update.changed = client::changedClientFiles(update.remote, run.clientFolder);
    std::erase_if(update.changed, [](const std::string& path) { return isStateFile(path); });
    update.candidates = run.verifying ? publishedFiles(update.remote) : update.changed;
    for (const std::vector<std::string>* list : {&update.candidates, &update.changed}) {
        for (const std::string& path : *list) {
            if (auto reason = client::unsafeManifestPathReason(path)) {
                run.fail(kDownloadFailed,
                         "The published file list names the unsafe path \"" + printablePath(path) + "\": " + *reason);
                return false;
            }
        }
    }
    return true;
}

// Step 4: what is in place already is not fetched again. Large changed files
// with a published block index are rebuilt from their installed copy (the
// rolling pass reads the copy anyway, and the result is checked against its
// MD5), so they are not hashed first; the others are hashed, and those that
// are right stay. An update stops hashing once the archive is sure to be
// the way (with the two state files, more than the most fetched one by
// one); a verify run counts every file it repairs. The mode then depends
// only on what is still wrong.
void findWhatIsWrong(ClientUpdate& update, BlockRebuilds& rebuilds) {
    RunContext& run = update.run;
    const auto whole = [&update](const std::string& path) { return update.wholeItem(path); };
    const std::vector<std::string> byBlocks =
        run.verifying ? std::vector<std::string>() : rebuilds.prepare(run, update.candidates, whole);
    const std::set<std::string_view> rebuiltByBlocks(byBlocks.begin(), byBlocks.end());
    std::vector<std::string> toCheck;
    toCheck.reserve(update.candidates.size() - byBlocks.size());
    for (const std::string& path : update.candidates) {
        if (!rebuiltByBlocks.contains(path)) toCheck.push_back(path);
    }
    // An update weighs the archive against the changed files before they are
    // hashed: only when the archive is the way may the hashing stop early.
    if (!run.verifying && update.candidates.size() + 2 > kMostFilesOneByOne) {
        update.archiveCheaper = update.archiveCostsLessFor(update.candidates, rebuilds);
    }
    const std::size_t enoughWrong = run.verifying || !update.archiveCheaper
                                        ? static_cast<std::size_t>(-1)
                                        : kMostFilesOneByOne - 1 - std::min(byBlocks.size(), kMostFilesOneByOne - 1);
    const InstalledCheck installed = checkInstalledFiles(
        run.clientFolder, update.remote, toCheck,
        [&run](std::uint64_t hashed, std::uint64_t total) { reportHashing(run, hashed, total); }, enoughWrong);
    const std::set<std::string_view> wrong(installed.wrong.begin(), installed.wrong.end());
    update.updateList.reserve(installed.wrong.size() + byBlocks.size());
    for (const std::string& path : update.candidates) {
        if (wrong.contains(path) || rebuiltByBlocks.contains(path)) update.updateList.push_back(path);
    }
    update.rightCount = installed.rightCount;
    update.rightBytes = installed.rightBytes;
    // The recorded state changes when the published files do (not for a new
    // version text alone: a version that is there but different stays), and
    // when no version is recorded: a run cut off between the two state files
    // left every file and the list in place (the list is written only once
    // every file is on disk), and the version follows them now. A verify run
    // records the published state it checked against whenever it changed or
    // repaired anything.
    const bool versionMissing = !platform::itemExists(run.clientFolder / client::versionFile());
    update.recordState = !update.changed.empty() || versionMissing ||
                         (run.verifying && (!update.upToDate || !update.updateList.empty()));
    // A verify run weighs what it found wrong.
    if (run.verifying && update.count() > kMostFilesOneByOne) {
        update.archiveCheaper = update.archiveCostsLessFor(update.updateList, rebuilds);
    }
}

// Step 5, file by file: the changed files, large ones with an installed copy
// and a published block index as the ranges the copy lacks. Nothing from
// client/ down is ever written through a link; the files reach the disk in
// the flush before the state is recorded. A rebuilt file that does not match
// (an index or a server that lied) is fetched whole, once.
bool downloadOneByOne(ClientUpdate& update, BlockRebuilds& rebuilds) {
    RunContext& run = update.run;
    if (!update.updateList.empty() || !run.verifying) run.batch->countAsDone(update.rightCount, update.rightBytes);
    std::vector<net::DownloadItem> items =
        rebuilds.plan(run, update.updateList, [&update](const std::string& path) { return update.wholeItem(path); });
    run.batch->countAsDone(0, rebuilds.reusedBytes());
    for (net::DownloadItem& item : items) run.batch->enqueue(std::move(item));

    // From the first changed client file on, the installation no longer
    // counts as complete until the run records its state.
    if (!update.updateList.empty() && !withdrawVersion(run)) return false;

    // A verify run that finds nothing wrong has nothing to fetch: its check
    // of the installed files was the step the player saw. Otherwise run also
    // when nothing is queued: the player sees the step, and it is how the
    // stage goes on when only the version text changed.
    const bool nothingToRepair = run.verifying && update.updateList.empty();
    if (!nothingToRepair && !run.batch->run()) {
        run.fail(kDownloadFailed, run.batch->errorText);
        return false;
    }
    platform::Result<std::vector<net::DownloadItem>> again = rebuilds.finish();
    if (!again.ok()) {
        run.fail(kDownloadFailed, again.error().description);
        return false;
    }
    if (again.value().empty()) return true;
    for (net::DownloadItem& item : again.value()) run.batch->enqueue(std::move(item));
    if (!run.batch->run()) {
        run.fail(kDownloadFailed, run.batch->errorText);
        return false;
    }
    return true;
}

}  // namespace

bool updateClient(RunContext& run) {
    ClientUpdate update(run);
    switch (checkClientVersion(update)) {
        case Next::UpToDate:
            return true;
        case Next::Failed:
            return false;
        case Next::GoOn:
            break;
    }
    if (!fetchPublishedList(update) || !findChangedFiles(update)) return false;
    BlockRebuilds rebuilds(update.indexBases());
    findWhatIsWrong(update, rebuilds);

    // Nothing of the published client in place is an installation, not a repair.
    run.installedAfresh = run.verifying && !update.updateList.empty() && !update.hadInstalledList;
    // A newer release over an installed one is an update, whoever asked.
    run.updatedRelease = run.verifying && update.hadInstalledList && !update.upToDate;
    run.batch->label = !run.verifying || run.updatedRelease ? "Updating client"
                       : run.installedAfresh                ? "Installing game files"
                                                            : "Repairing game files";
    // Step 5: many files come as the client archive, the others one by one;
    // what an archive that is not the published client did not bring, too.
    const std::size_t brought = update.updateList.size();
    ByArchive byArchive = ByArchive::FileByFile;
    if (update.count() > kMostFilesOneByOne && update.archiveCheaper) {
        byArchive =
            updateByArchive(run, run.gameFolder / game_folder::kClientArchive, update.remote, update.updateList);
    }
    const bool downloaded =
        byArchive == ByArchive::Done || (byArchive == ByArchive::FileByFile && downloadOneByOne(update, rebuilds));
    // Step 6: the state recorded.
    return downloaded && recordUpdate(run, update.recordState, update.remote, update.versionText, brought);
}

bool checkCompatLayer(RunContext& run) {
    platform::Result<std::string> installed =
        platform::readStateFile(run.compatLayerVersion, net::TransferLimits{}.versionTextBytes);
    const std::optional<client::LayerFiles> record =
        installed.ok() ? readLayerRecord(run.gameFolder, installed.value()) : std::nullopt;
    // Without a record (a layer from an older launcher) only the loader is looked at.
    const std::vector<std::string> damaged =
        record ? damagedLayerEntries(run.wineFolder, *record) : std::vector<std::string>{};
    if (hasLoader(run.gameFolder) && damaged.empty()) {
        run.createBatch();
        return true;
    }
    if (!damaged.empty()) {
        run.layerUnderRepair = installed.value();
        run.repairedLayerEntries = static_cast<std::int32_t>(damaged.size());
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
