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
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/client_manifest.h"
#include "client/client_version.h"
#include "client/published_layout.h"
#include "net/content_digest.h"
#include "pipeline/game_folder.h"
#include "pipeline/run_context.h"
#include "platform/file_ops.h"
#include "platform/hex_digits.h"
#include "platform/process.h"

namespace velmora::pipeline {

namespace {

namespace fs = std::filesystem;

// The largest update list that is downloaded file by file; a longer one is
// cheaper as one archive of the whole client.
constexpr std::size_t kMostFilesOneByOne = 500;

constexpr const char* kTar = "/usr/bin/tar";

constexpr const char* kDownloadFailed = "Game update could not be downloaded";
constexpr const char* kExtractFailed = "Game client archive could not be extracted";
constexpr const char* kDeleteFailed = "Game client archive could not be deleted";
// The tab is part of the message players have always seen; keep it.
constexpr const char* kMoveFailed = "Game client folder could not be \tmoved";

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

// Moves every file of `extracted` into the same place below `clientFolder`,
// replacing files of the same path and keeping files the archive does not
// hold (the player's settings and saved accounts live in the client folder).
// The state files go last, so that until every other file is in place the
// client still records the old state. Empties `extracted` of files; its
// folders stay.
platform::Status mergeIntoClient(const fs::path& extracted, const fs::path& clientFolder) {
    std::vector<fs::path> folders;
    std::vector<fs::path> files;
    std::error_code ec;
    fs::recursive_directory_iterator entry(extracted, ec);
    for (; !ec && entry != fs::recursive_directory_iterator(); entry.increment(ec)) {
        const fs::path relative = entry->path().lexically_relative(extracted);
        // A link is moved as a link, never followed.
        const bool isFolder = !entry->is_symlink(ec) && entry->is_directory(ec);
        if (ec) break;
        (isFolder ? folders : files).push_back(relative);
    }
    if (ec) return platform::makeError(ec, "Cannot read the extracted client", extracted.string());

    // Pre-order: every folder comes after its parent.
    for (const fs::path& folder : folders) {
        platform::Status created = platform::createFolder(clientFolder / folder);
        if (!created.ok() && !created.error().is(std::errc::file_exists)) return created;
    }
    for (const fs::path& file : files) {
        if (file == client::manifestFile() || file == client::versionFile()) continue;
        if (platform::Status moved = platform::replaceItem(extracted / file, clientFolder / file); !moved.ok())
            return moved;
    }
    for (const fs::path& file : {client::manifestFile(), client::versionFile()}) {
        if (!platform::itemExists(extracted / file)) continue;
        if (platform::Status moved = platform::replaceItem(extracted / file, clientFolder / file); !moved.ok())
            return moved;
    }
    return {};
}

// Unpacks the downloaded archive in the game folder, checks it against the
// published manifest `remote` and puts its client in place. Sends the error
// itself and returns false on failure.
bool installFromArchive(RunContext& run, const fs::path& archive, const client::ClientManifest& remote) {
    const fs::path extracted = run.gameFolder / game_folder::kExtractedClient;

    // A folder left by an interrupted run may hold files the new archive no
    // longer has; unpacking over it would carry them into the client.
    if (platform::Status removed = platform::removeItem(extracted);
        !removed.ok() && !removed.error().is(std::errc::no_such_file_or_directory)) {
        run.fail(kExtractFailed, removed.error().description);
        return false;
    }

    // tar runs in the game folder, so it must get the archive's absolute path.
    std::error_code ec;
    const fs::path absoluteArchive = fs::absolute(archive, ec);
    platform::Result<int> status =
        platform::runAndWait(kTar, {"xzf", (ec ? archive : absoluteArchive).string()}, run.gameFolder);
    if (!status.ok()) {
        run.fail(kExtractFailed, status.error().description);
        return false;
    }
    if (status.value() != 0) {
        run.fail(kExtractFailed, std::nullopt);
        return false;
    }

    // Nothing reaches the client folder from an archive that is not the
    // published client. What was extracted stays; the next run removes it.
    if (const auto mismatch = firstMismatch(remote, extracted)) {
        run.fail(kDownloadFailed,
                 "The client archive does not match the published file list: " + printablePath(*mismatch));
        return false;
    }

    if (platform::Status removed = platform::removeItem(archive); !removed.ok()) {
        run.fail(kDeleteFailed, removed.error().description);
        return false;
    }

    if (!platform::itemExists(run.clientFolder)) {
        // First installation: one rename puts the whole client in place.
        if (platform::Status moved = platform::moveItem(extracted, run.clientFolder); !moved.ok()) {
            run.fail(kMoveFailed, moved.error().description);
            return false;
        }
        return true;
    }

    platform::Status merged = mergeIntoClient(extracted, run.clientFolder);
    if (merged.ok()) merged = platform::removeItem(extracted);
    if (!merged.ok()) {
        run.fail(kMoveFailed, merged.error().description);
        return false;
    }
    return true;
}

}  // namespace

bool updateClient(RunContext& run) {
    // The client code takes the folder as UTF-8 bytes; on this platform a
    // path's native form is exactly those bytes.
    const std::string clientFolderText = run.clientFolder.string();

    run.report(-1, 100, "Checking client version");
    if (client::isClientUpToDate(run.endpoints, run.clientFolder)) return true;

    const client::ClientManifest remote = client::fetchRemoteClientManifest(run.endpoints);
    const client::ClientManifest local = client::readLocalClientManifest(run.clientFolder);
    if (remote.empty()) {
        run.fail(kDownloadFailed, "Server hash query error");
        return false;
    }

    std::vector<std::string> updateList = client::changedClientFiles(remote, local);
    // A published path that would land outside the client folder, or on it,
    // refuses the whole update before a single byte is written.
    for (const std::string& path : updateList) {
        if (auto reason = client::unsafeManifestPathReason(path)) {
            run.fail(kDownloadFailed,
                     "The published file list names the unsafe path \"" + printablePath(path) + "\": " + *reason);
            return false;
        }
    }
    if (!updateList.empty()) {
        updateList.emplace_back(kManifestEntry);
        updateList.emplace_back(kVersionEntry);
    }

    const fs::path archive = run.gameFolder / game_folder::kClientArchive;
    const bool archiveMode = updateList.size() > kMostFilesOneByOne;
    if (archiveMode) {
        run.batch->enqueue({run.endpoints.clientArchiveUrl, archive});
    } else {
        for (const std::string& path : updateList) {
            // Nothing from client/ down is ever written through a link.
            run.batch->enqueue({.url = client::clientFileUrl(run.endpoints, path),
                                .destination = fs::path(client::clientFileLocalPath(clientFolderText, path)),
                                .expectedMd5 = publishedDigest(remote, path),
                                .within = run.gameFolder});
        }
    }

    // Run also when nothing is queued: the player sees the step, and it is
    // how the stage goes on when only the version text changed.
    run.batch->label = "Updating client";
    if (!run.batch->run()) {
        run.fail(kDownloadFailed, run.batch->errorText);
        return false;
    }

    if (!archiveMode) return true;
    return installFromArchive(run, archive, remote);
}

}  // namespace velmora::pipeline
