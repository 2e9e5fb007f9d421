#include "pipeline/layer/layer_by_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "net/content_digest.h"
#include "net/download_batch.h"
#include "net/text_fetch.h"
#include "pipeline/layer/layer_content.h"
#include "pipeline/run/game_folder.h"
#include "pipeline/run/mirror_choice.h"
#include "pipeline/run/run_context.h"
#include "pipeline/run/signed_release.h"
#include "pipeline/run/utf8.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/folder_tree.h"
#include "platform/side_by_side.h"
#include "platform/system_calls.h"

namespace velmora::pipeline {

namespace fs = std::filesystem;
using client::LayerEntry;
using client::LayerFiles;

namespace {

constexpr const char* kContentsFolder = "layer-files";
// The file list is a shortcut: one that takes longer than this to arrive
// is given up for the archive.
constexpr long kLayerFilesSeconds = 60;
constexpr std::uint64_t kMebibyte = std::uint64_t{1} << 20;
// The scale of the progress while the installed files are hashed.
constexpr int kHashScale = 10000;
constexpr std::size_t kCopyBlock = std::size_t{256} * 1024;
// Contents unpacked at once: each holds two open files and a decompression
// window of up to 8 MiB.
constexpr unsigned kMostUnpacking = 4;

platform::Error listError(const std::string& why) {
    return platform::Error{std::make_error_code(std::errc::invalid_argument), why};
}

// The folder part and the name of a list path.
std::pair<fs::path, std::string> split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {fs::path(), path};
    return {fs::path(path.substr(0, slash)), path.substr(slash + 1)};
}

// An installed file that may serve an entry: the one that was hashed.
struct Installed {
    bool matches = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// Opens the regular file `path` below `top` for reading, following no link
// on the way; an invalid descriptor when there is none.
platform::FileDescriptor openFileBelow(const fs::path& top, const std::string& path, struct stat& info) {
    const auto [folder, name] = split(path);
    auto parent = platform::openFolderBelow(top, folder);
    if (!parent.ok()) return platform::FileDescriptor(-1);
    platform::FileDescriptor file(
        ::openat(parent.value().get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return platform::FileDescriptor(-1);
    return file;
}

// Reads `fd` from its start to its end (no further than `most` bytes plus
// one), hashing it; with `copyTo`, writes the bytes there too. The digest,
// or nothing when a read or write fails or there are more than `most` bytes.
std::optional<std::string> hashFile(int fd, std::uint64_t most, int copyTo = -1,
                                    std::atomic<std::uint64_t>* hashed = nullptr) {
    net::Sha256 digest;
    std::vector<char> buffer(kCopyBlock);
    std::uint64_t total = 0;
    off_t at = 0;
    while (true) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        at += n;
        total += static_cast<std::uint64_t>(n);
        if (total > most) return std::nullopt;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
        if (hashed) *hashed += static_cast<std::uint64_t>(n);
        if (copyTo >= 0 && !platform::writeAll(copyTo, buffer.data(), static_cast<std::size_t>(n))) return std::nullopt;
    }
    if (total != most || !digest.ok()) return std::nullopt;
    return digest.hex();
}

// Whether the installed `top`/`entry.path` is a regular file of the entry's
// size and SHA-256.
Installed checkInstalled(const fs::path& top, const LayerEntry& entry, std::atomic<std::uint64_t>& hashed) {
    struct stat info {};
    platform::FileDescriptor file = openFileBelow(top, entry.path, info);
    if (!file.valid() || static_cast<std::uint64_t>(info.st_size) != entry.size) return {};
    const std::optional<std::string> digest = hashFile(file.get(), entry.size, -1, &hashed);
    if (!digest || *digest != entry.sha256) return {};
    return {true, info.st_dev, info.st_ino};
}

// A clone of the open file `source` at the free path `destination`, sharing
// its blocks, where the file system can; invalid elsewhere.
platform::FileDescriptor cloneTo(int source, const fs::path& destination) {
    const platform::FileDescriptor folder(
        ::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return platform::FileDescriptor(-1);
    return platform::FileDescriptor(platform::sys::cloneFileAt(source, folder.get(), destination.filename().c_str()));
}

// Copies the regular file `from` (below `fromTop`) to the new file `to`
// (below `toTop`), checking on the way that it is still `size` bytes of
// `sha256`; with `inode` set, that it is still that file. Within a file
// system that shares blocks the copy is a clone, and the clone is checked.
platform::Status copyChecked(const fs::path& fromTop, const std::string& from, const fs::path& toTop,
                             const std::string& to, const LayerEntry& entry, const Installed* inode) {
    struct stat info {};
    platform::FileDescriptor source = openFileBelow(fromTop, from, info);
    if (!source.valid() || (inode && (info.st_dev != inode->device || info.st_ino != inode->inode))) {
        return listError(from + " changed while the layer was updated");
    }
    const fs::path destination = toTop / to;
    platform::FileDescriptor target = cloneTo(source.get(), destination);
    const bool cloned = target.valid();
    if (!cloned) {
        target = platform::FileDescriptor(
            ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    }
    if (!target.valid()) return platform::makeErrnoError(errno, "Cannot create", destination.string());
    const std::optional<std::string> digest =
        cloned ? hashFile(target.get(), entry.size) : hashFile(source.get(), entry.size, target.get());
    const bool closed = target.close();
    if (!digest || *digest != entry.sha256 || !closed) {
        ::unlink(destination.c_str());
        return platform::Error{std::make_error_code(std::errc::io_error), "Cannot copy " + from};
    }
    return {};
}

// Puts the installed file serving `entry` into the staged tree: a hard link
// to the very file that was hashed, or a checked copy where no link can be
// made (another file system).
platform::Status placeInstalled(const fs::path& installedTop, const fs::path& stagedTop, const LayerEntry& entry,
                                const Installed& installed, bool sameFileSystem) {
    if (sameFileSystem) {
        const auto [folder, name] = split(entry.path);
        auto from = platform::openFolderBelow(installedTop, folder);
        auto to = platform::openFolderBelow(stagedTop, folder);
        if (!from.ok()) return from.error();
        if (!to.ok()) return to.error();
        if (::linkat(from.value().get(), name.c_str(), to.value().get(), name.c_str(), 0) == 0) {
            struct stat info {};
            if (::fstatat(to.value().get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                info.st_dev == installed.device && info.st_ino == installed.inode) {
                return {};
            }
            ::unlinkat(to.value().get(), name.c_str(), 0);
            return listError(entry.path + " changed while the layer was updated");
        }
        // A file system without hard links, or a file with too many: copied.
        if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP) {
            return platform::makeErrnoError(errno, "Cannot link", (stagedTop / entry.path).string());
        }
    }
    return copyChecked(installedTop, entry.path, stagedTop, entry.path, entry, &installed);
}

// A second path for a content already staged at `first`: a hard link in
// the staging folder, or a copy where the file system has none.
platform::Status placeAgain(const fs::path& stagedTop, const LayerEntry& first, const LayerEntry& entry) {
    const fs::path from = stagedTop / first.path;
    const fs::path to = stagedTop / entry.path;
    if (::link(from.c_str(), to.c_str()) == 0) return {};
    return copyChecked(stagedTop, first.path, stagedTop, entry.path, entry, nullptr);
}

// Unpacks the contents of the entries `which` (indexes into `entries`)
// from their packed files into the staged tree `top`, side by side on a few
// threads; one status per entry, in order.
std::vector<platform::Status> unpackSideBySide(const std::vector<std::size_t>& which,
                                               const std::function<fs::path(std::size_t)>& packedOf,
                                               const fs::path& top, const std::vector<const LayerEntry*>& entries) {
    std::vector<platform::Status> results(which.size());
    platform::forEachSideBySide(
        which.size(),
        [&](std::size_t k) {
            const LayerEntry& entry = *entries[which[k]];
            results[k] = unpackLayerContent(packedOf(which[k]), top / entry.path, entry.size, entry.sha256);
        },
        {}, std::max(1u, std::min(kMostUnpacking, std::thread::hardware_concurrency())));
    return results;
}

// Empties the batch's queue when it goes: the items a stage queued never
// outlive the stage, whichever way it ends.
class BatchQueueScope {
public:
    explicit BatchQueueScope(net::DownloadBatch& batch) : batch_(batch) {}
    ~BatchQueueScope() { batch_.queue.clear(); }
    BatchQueueScope(const BatchQueueScope&) = delete;
    BatchQueueScope& operator=(const BatchQueueScope&) = delete;

private:
    net::DownloadBatch& batch_;
};

// The list `list` as a usable file list for the layer version `published`:
// well formed, for this version and, with the publisher's key, covered by
// one of `statements` signed for the same release and archive. Nothing
// otherwise, with the reason in `why`; `otherRelease` is set where the list
// or its statement is well formed but for another release (a cache's
// earlier copy, maybe).
std::optional<LayerFiles> usableLayerFiles(const RunContext& run, const std::string& list, const std::string& published,
                                           const std::optional<client::ReleaseStatement>& statement,
                                           std::span<const platform::Result<std::string>> statements, std::string& why,
                                           bool& otherRelease) {
    if (statement) {
        // Why no statement covers the list: the last one refused, else the
        // first that could not be fetched.
        std::string refused;
        bool covered = false;
        for (const platform::Result<std::string>& text : statements) {
            if (!text.ok()) {
                if (refused.empty()) refused = "the file list is not signed: " + text.error().description;
                continue;
            }
            const client::VerifiedStatement verified = client::verifyStatement(
                text.value(), client::ReleaseKind::CompatLayerFiles, run.endpoints.publisherKey);
            if (!verified.statement) {
                refused = "the file list is not signed: " + verified.failure.why;
                continue;
            }
            if (verified.statement->release != statement->release || verified.statement->version != published) {
                refused = "the file list is signed for another release";
                otherRelease = true;
                continue;
            }
            if (auto mismatch = coveredBytesRefusal(*verified.statement, list, "VO_CompatLayerFiles.txt")) {
                refused = *mismatch;
                otherRelease = true;
                continue;
            }
            covered = true;
            break;
        }
        if (!covered) {
            why = refused.empty() ? "the file list is not signed" : refused;
            return std::nullopt;
        }
    }
    std::string error;
    std::optional<LayerFiles> files = client::parseLayerFiles(list, &error);
    if (!files) {
        why = "the file list cannot be read: " + error;
        return std::nullopt;
    }
    if (files->version != published) {
        why = "the file list is for another version";
        otherRelease = true;
        return std::nullopt;
    }
    if (statement && files->archiveSha256 != statement->sha256) {
        why = "the file list is for another archive";
        otherRelease = true;
        return std::nullopt;
    }
    return files;
}

// A list that came for another release than `published` may be a cache's
// earlier copy: the list of the mirror `from` (and, with the key, its
// statement) is asked for once more past the caches, with a query naming
// the version text's SHA-256, and judged again. Still refused, `why` says
// so; the caller then takes the archive. Without the key, a list still for
// another version is taken when the mirror's version text, asked for past
// the caches with a query no cache holds, names that version: the version
// text a cache held was then the stale half of the pair.
std::optional<LayerFiles> layerFilesPastCaches(const RunContext& run, std::string& published,
                                               const std::optional<client::ReleaseStatement>& statement,
                                               std::span<const net::TextRequest> requests,
                                               std::span<const std::string> servers, std::size_t from,
                                               std::string& why) {
    const std::size_t mirrors = servers.size();
    const std::string query = "v=" + net::sha256Hex(published);
    platform::Result<std::string> list =
        net::fetchTextPastCaches(*run.transfers, requests[from], query, run.endpoints.limits);
    if (!list.ok()) return std::nullopt;  // the first answer's reason stands
    std::vector<platform::Result<std::string>> statements;
    if (statement) {
        statements.push_back(
            net::fetchTextPastCaches(*run.transfers, requests[mirrors + from], query, run.endpoints.limits));
    }
    bool otherRelease = false;
    std::optional<LayerFiles> files =
        usableLayerFiles(run, list.value(), published, statement, statements, why, otherRelease);
    if (files) return files;
    why += std::string(", ") + net::kPastCachesToo;
    if (statement || !otherRelease) return std::nullopt;
    const std::string now = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const platform::Result<std::string> version = net::fetchTextPastCaches(
        *run.transfers,
        net::urlTextRequest(servers[from] + std::string(client::kLayerVersionPath), run.endpoints.limits), "t=" + now,
        run.endpoints.limits);
    const std::optional<LayerFiles> named = client::parseLayerFiles(list.value(), nullptr);
    if (!version.ok() || !named || named->version != version.value() || !isValidUtf8(version.value())) {
        return std::nullopt;
    }
    std::string fresh = version.value();
    files = usableLayerFiles(run, list.value(), fresh, statement, statements, why, otherRelease);
    if (files) published = std::move(fresh);
    return files;
}

std::string megabytes(std::uint64_t bytes) { return std::to_string((bytes + kMebibyte - 1) / kMebibyte); }

}  // namespace

fs::path layerContentsFolder(const fs::path& gameFolder) {
    return gameFolder / game_folder::kLauncherFolder / kContentsFolder;
}

std::optional<LayerFiles> fetchLayerFiles(RunContext& run, std::string& published,
                                          const std::optional<client::ReleaseStatement>& statement,
                                          const std::vector<std::string>& servers, std::string& why) {
    struct stat info {};
    if (::lstat(run.wineFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        why = "no layer is installed";
        return std::nullopt;
    }
    // The list is raced among the mirrors: the first to arrive whole is
    // taken and the others are given up, so a mirror that drips it costs
    // no wait. The statement, signed, may come from any of them.
    std::vector<net::TextRequest> requests;
    std::vector<std::size_t> groups;
    for (const std::string& base : servers) {
        net::TextRequest& list = requests.emplace_back(
            net::urlTextRequest(base + std::string(client::kLayerFilesPath), run.endpoints.limits));
        list.maxBytes = client::kMaxLayerFilesBytes;
        list.totalSeconds = kLayerFilesSeconds;
        groups.push_back(0);
    }
    if (statement) {
        for (const std::string& base : servers) {
            requests.push_back(
                net::urlTextRequest(base + std::string(client::kLayerFilesStatementPath), run.endpoints.limits));
            groups.push_back(1);
        }
    }
    std::vector<platform::Result<std::string>> texts =
        net::fetchMirrorTexts(*run.transfers, requests, groups, kMirrorGrace, run.endpoints.limits);
    const std::span<platform::Result<std::string>> lists(texts.data(), servers.size());
    const std::span<platform::Result<std::string>> statements(texts.data() + servers.size(),
                                                              texts.size() - servers.size());
    why.clear();
    std::optional<std::size_t> stale;  // the first list refused as another release's
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (!lists[i].ok()) continue;
        bool otherRelease = false;
        std::optional<LayerFiles> files =
            usableLayerFiles(run, lists[i].value(), published, statement, statements, why, otherRelease);
        if (files) return files;
        if (otherRelease && !stale) stale = i;
    }
    if (stale) return layerFilesPastCaches(run, published, statement, requests, servers, *stale, why);
    if (why.empty()) why = "no file list: " + lists.front().error().description;
    return std::nullopt;
}

namespace {

// A layer being staged from its list: the staged `wine`, the list's files,
// and which of them are installed and right.
struct LayerStaging {
    RunContext& run;
    const LayerFiles& files;
    const std::vector<std::string>& servers;
    fs::path top;
    std::vector<const LayerEntry*> fileEntries;
    std::vector<Installed> installed;
    bool sameFileSystem = false;

    fs::path packedOf(std::size_t i) const {
        return layerContentsFolder(run.gameFolder) / client::layerContentName(fileEntries[i]->sha256);
    }
};

// What is missing: each content once (the first entry that has it), the
// entries that share it, and the bytes the staging needs.
struct Missing {
    std::map<std::string, std::size_t> firstWith;  // SHA-256 -> index in fileEntries
    std::vector<std::size_t> fetched;
    std::vector<std::size_t> again;
    std::uint64_t needed = 0;
};

// The staged `wine` and every folder the list names.
platform::Status createListedFolders(const LayerStaging& staging) {
    if (platform::Status created = platform::createFolder(staging.top); !created.ok()) return created;
    for (const LayerEntry& entry : staging.files.entries) {
        if (entry.kind != LayerEntry::Kind::Folder) continue;
        if (platform::Status created = platform::createFolder(staging.top / entry.path); !created.ok()) return created;
    }
    return {};
}

// Hashes the installed files the list names side by side: which are right.
void hashInstalled(LayerStaging& staging) {
    std::uint64_t candidateBytes = 0;
    for (const LayerEntry& entry : staging.files.entries) {
        if (entry.kind != LayerEntry::Kind::File) continue;
        staging.fileEntries.push_back(&entry);
        candidateBytes += entry.size;
    }
    staging.installed.assign(staging.fileEntries.size(), Installed{});
    std::atomic<std::uint64_t> hashed{0};
    RunContext& run = staging.run;
    run.report(0, kHashScale, "Checking compatibility layer version");
    platform::forEachSideBySide(
        staging.fileEntries.size(),
        [&](std::size_t i) { staging.installed[i] = checkInstalled(run.wineFolder, *staging.fileEntries[i], hashed); },
        [&] {
            const double share =
                candidateBytes == 0 ? 1.0 : static_cast<double>(hashed.load()) / static_cast<double>(candidateBytes);
            run.report(static_cast<int>(share * kHashScale), kHashScale, "Checking compatibility layer version");
        },
        std::max(1u, std::thread::hardware_concurrency()));
    struct stat wineInfo {};
    struct stat stagingInfo {};
    staging.sameFileSystem = ::stat(run.wineFolder.c_str(), &wineInfo) == 0 &&
                             ::stat(staging.top.c_str(), &stagingInfo) == 0 && wineInfo.st_dev == stagingInfo.st_dev;
}

Missing findMissing(const LayerStaging& staging) {
    Missing missing;
    for (std::size_t i = 0; i < staging.fileEntries.size(); ++i) {
        const LayerEntry& entry = *staging.fileEntries[i];
        if (staging.installed[i].matches) {
            if (!staging.sameFileSystem) missing.needed += entry.size;
            continue;
        }
        missing.needed += entry.size;
        if (missing.firstWith.emplace(entry.sha256, i).second) {
            missing.fetched.push_back(i);
            missing.needed += entry.packedSize;
        } else {
            missing.again.push_back(i);
        }
    }
    return missing;
}

// The missing contents. Each arrives as a file of its own in the contents
// folder (where an earlier run may have left it) and is then unpacked from
// there, a few side by side: the open files and the decompression windows at
// any moment are bounded by those threads and the batch's connections,
// whatever the number of files that changed, and nothing the batch holds
// points into this stage.
platform::Status fetchAndUnpack(const LayerStaging& staging, const std::vector<std::size_t>& fetched) {
    RunContext& run = staging.run;
    if (!fetched.empty()) {
        auto opened =
            platform::openFolderBelow(run.gameFolder, fs::path(game_folder::kLauncherFolder) / kContentsFolder,
                                      {.create = true, .replace = true});
        if (!opened.ok()) return opened.error();
    }
    const auto packedOf = [&staging](std::size_t i) { return staging.packedOf(i); };
    std::vector<std::size_t> kept;
    std::vector<std::size_t> fetching;
    for (const std::size_t i : fetched) {
        struct stat info {};
        const fs::path packed = packedOf(i);
        if (::lstat(packed.c_str(), &info) == 0) {
            if (S_ISREG(info.st_mode) &&
                static_cast<std::uint64_t>(info.st_size) == staging.fileEntries[i]->packedSize) {
                kept.push_back(i);
                continue;
            }
            (void)platform::removeItem(packed);
        }
        fetching.push_back(i);
    }
    // A kept content that does not unpack to its file is fetched again.
    std::int32_t keptFiles = 0;
    std::uint64_t keptBytes = 0;
    const std::vector<platform::Status> keptUnpacked =
        unpackSideBySide(kept, packedOf, staging.top, staging.fileEntries);
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (keptUnpacked[k].ok()) {
            ++keptFiles;
            keptBytes += staging.fileEntries[kept[k]]->packedSize;
            continue;
        }
        (void)platform::removeItem(packedOf(kept[k]));
        fetching.push_back(kept[k]);
    }
    if (!fetching.empty() || keptFiles > 0) {
        // Whatever happens, nothing of this stage is left queued.
        const BatchQueueScope queued(*run.batch);
        for (const std::size_t i : fetching) {
            const LayerEntry& entry = *staging.fileEntries[i];
            const std::string contentPath =
                std::string(client::kLayerContentsPath) + client::layerContentName(entry.sha256);
            std::vector<std::string> otherUrls;
            for (std::size_t m = 1; m < staging.servers.size(); ++m) {
                otherUrls.push_back(staging.servers[m] + contentPath);
            }
            run.batch->enqueue(net::DownloadItem{.url = staging.servers.front() + contentPath,
                                                 .otherUrls = std::move(otherUrls),
                                                 .destination = packedOf(i),
                                                 .within = run.gameFolder,
                                                 .partialFolder = run.partialFolder,
                                                 .expectedSha256 = entry.packedSha256,
                                                 .expectedLength = entry.packedSize,
                                                 .flushedByCaller = true});
        }
        run.batch->countAsDone(keptFiles, keptBytes);
        run.batch->label = "Updating compatibility layer";
        if (!run.batch->run()) {
            return platform::Error{std::make_error_code(std::errc::io_error), signedBatchError(*run.batch)};
        }
    }
    for (const platform::Status& unpacked : unpackSideBySide(fetching, packedOf, staging.top, staging.fileEntries)) {
        if (!unpacked.ok()) return unpacked;
    }
    return {};
}

// Each file gets its entry's mode. Two entries of one content may be one
// file (hard links); where their modes differ, the later gets a copy.
platform::Status giveModes(const LayerStaging& staging) {
    const fs::path& top = staging.top;
    std::map<std::pair<dev_t, ino_t>, std::pair<bool, const LayerEntry*>> modes;
    for (const LayerEntry* entry : staging.fileEntries) {
        const fs::path path = top / entry->path;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return listError(entry->path + " was not staged");
        }
        auto [at, inserted] = modes.try_emplace({info.st_dev, info.st_ino}, entry->executable, entry);
        if (!inserted && at->second.first != entry->executable) {
            ::unlink(path.c_str());
            if (platform::Status copied = copyChecked(top, at->second.second->path, top, entry->path, *entry, nullptr);
                !copied.ok()) {
                return copied;
            }
        }
        if (::chmod(path.c_str(), entry->executable ? 0755 : 0644) != 0) {
            return platform::makeErrnoError(errno, "Cannot change", path.string());
        }
    }
    return {};
}

// The links the list names.
platform::Status makeLinks(const LayerStaging& staging) {
    for (const LayerEntry& entry : staging.files.entries) {
        if (entry.kind != LayerEntry::Kind::Link) continue;
        const fs::path path = staging.top / entry.path;
        if (::symlink(entry.target.c_str(), path.c_str()) != 0) {
            return platform::makeErrnoError(errno, "Cannot create link", path.string());
        }
    }
    return {};
}

}  // namespace

platform::Result<StagingFolder> stageLayerFromFiles(RunContext& run, const LayerFiles& files,
                                                    const std::vector<std::string>& servers) {
    platform::Result<StagingFolder> made = StagingFolder::create(run.gameFolder);
    if (!made.ok()) return made.error();
    StagingFolder staged = std::move(made).value();
    LayerStaging staging{.run = run,
                         .files = files,
                         .servers = servers,
                         .top = staged.path() / game_folder::kWine,
                         .fileEntries = {},
                         .installed = {},
                         .sameFileSystem = false};
    if (platform::Status created = createListedFolders(staging); !created.ok()) return created.error();

    // The installed files that are still right, and what is missing.
    hashInstalled(staging);
    const Missing missing = findMissing(staging);
    const platform::Result<std::uint64_t> free = platform::freeSpace(staged.path());
    if (free.ok() && free.value() < missing.needed) {
        return platform::Error{std::make_error_code(std::errc::no_space_on_device),
                               "Not enough free space in " + run.gameFolder.string() + ": " +
                                   megabytes(missing.needed) + " MB needed, " +
                                   std::to_string(free.value() / kMebibyte) + " MB free"};
    }
    for (std::size_t i = 0; i < staging.fileEntries.size(); ++i) {
        if (!staging.installed[i].matches) continue;
        if (platform::Status placed = placeInstalled(run.wineFolder, staging.top, *staging.fileEntries[i],
                                                     staging.installed[i], staging.sameFileSystem);
            !placed.ok()) {
            return placed.error();
        }
    }
    if (platform::Status unpacked = fetchAndUnpack(staging, missing.fetched); !unpacked.ok()) return unpacked.error();
    for (const std::size_t i : missing.again) {
        const LayerEntry& entry = *staging.fileEntries[i];
        const LayerEntry& first = *staging.fileEntries[missing.firstWith.at(entry.sha256)];
        if (platform::Status placed = placeAgain(staging.top, first, entry); !placed.ok()) return placed.error();
    }
    if (platform::Status moded = giveModes(staging); !moded.ok()) return moded.error();
    if (platform::Status linked = makeLinks(staging); !linked.ok()) return linked.error();

    if (auto refused = checkStagedTree(staged.path(), game_folder::kWine, StagedTree::FilesAndInnerLinks)) {
        return listError(*refused);
    }
    if (!isRegularFileInside(staging.top, fs::path("bin") / "wine64")) {
        return listError("The file list holds no bin/wine64");
    }
    return staged;
}

}  // namespace velmora::pipeline
