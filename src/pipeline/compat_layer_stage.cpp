// Brings the compatibility layer (the Wine build in `wine`) to the version
// published on the download server.
//
// The marker `CompatLayer_Version` is the commit record of an update: it is
// removed before anything else changes and written, atomically, only after the
// new layer (checked in a staging folder, its loader present) is in place, the
// archive is gone and both are flushed to disk. A run that fails or is killed
// at any point in between therefore leaves no marker, and the next run
// repeats the whole update. With the publisher's key, the release is
// recorded (and flushed) before the marker goes, so the recorded release is
// never older than the layer a marker stands for.
//
// Where a layer is installed and the server publishes the new one's file
// list, the new layer is built from the installed files that are still right
// and only the contents that changed; a list that is missing, unsigned where
// it must be signed, or that cannot be followed through falls back to the
// archive.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "client/client_manifest.h"
#include "client/client_version.h"
#include "client/layer_files.h"
#include "client/release_statement.h"
#include "net/text_fetch.h"
#include "net/transfer_limits.h"
#include "pipeline/archive_staging.h"
#include "pipeline/game_folder.h"
#include "pipeline/layer_by_files.h"
#include "pipeline/run_context.h"
#include "pipeline/signed_release.h"
#include "pipeline/utf8.h"
#include "platform/file_ops.h"
#include "platform/folder_tree.h"

namespace velmora::pipeline {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPublishedVersionPath = "/download/macos/VO_CompatLayerVersion.txt";
constexpr const char* kArchivePath = "/download/macos/VO_CompatLayer.tar.xz";
// The archive, and what it unpacks to, estimated at three times its size.
constexpr std::uint32_t kArchiveSpaceFactor = 1 + 3;

// Removes an entry the update replaces; one that is not there is fine.
platform::Status removeIfPresent(const std::filesystem::path& path) {
    platform::Status removed = platform::removeItem(path);
    if (!removed.ok() && removed.error().is(std::errc::no_such_file_or_directory)) return {};
    return removed;
}

// The marker's bytes; nothing when it is missing or cannot be read, which
// simply means "update".
std::optional<std::string> installedVersion(const RunContext& run) {
    platform::Result<std::string> read =
        platform::readStateFile(run.compatLayerVersion, net::TransferLimits{}.versionTextBytes);
    if (!read.ok()) return std::nullopt;
    return std::move(read).value();
}

// The published version text, as fetched; nothing after sending the error.
// With a layer installed, which is then most likely current, the client's
// version text comes alongside it (one round trip for all) and is kept in
// the run for the client stage; so does the client's file list when no
// client version is installed, as the client stage is then sure to need it.
std::optional<std::string> publishedVersion(RunContext& run, bool layerInstalled) {
    std::vector<net::TextRequest> requests{
        net::urlTextRequest(run.endpoints.compatServer + kPublishedVersionPath, run.endpoints.limits)};
    if (layerInstalled) {
        requests.push_back(client::remoteClientVersionRequest(run.endpoints));
        if (client::readLocalClientVersion(run.clientFolder) == client::kVersionErrorMarker) {
            requests.push_back(client::remoteClientManifestRequest(run.endpoints));
        }
    }
    std::vector<platform::Result<std::string>> texts = net::fetchTexts(*run.transfers, requests, run.endpoints.limits);
    if (texts.size() > 1) run.publishedClientVersion.emplace(std::move(texts[1]));
    if (texts.size() > 2) run.publishedClientManifest.emplace(std::move(texts[2]));
    platform::Result<std::string> fetched = std::move(texts[0]);
    if (!fetched.ok()) {
        run.fail("Compatibility layer version could not be fetched", fetched.error().description);
        return std::nullopt;
    }
    std::string published = std::move(fetched).value();
    if (!isValidUtf8(published)) {
        run.fail("Compatibility layer version could not be decoded", std::nullopt);
        return std::nullopt;
    }
    return published;
}

// With the publisher's key, sets `statement` to the checked statement for
// the `published` version text; without one, leaves it empty. False, after
// sending the error, when the layer is refused.
bool checkSignature(const RunContext& run, const std::string& published,
                    std::optional<client::ReleaseStatement>& statement) {
    if (run.endpoints.publisherKey.empty()) return true;
    SignedRelease checked =
        checkSignedRelease(run, client::ReleaseKind::CompatLayer,
                           run.endpoints.compatServer + std::string(client::kCompatLayerStatementPath), published);
    if (!checked.statement) {
        run.fail("Compatibility layer version could not be checked", checked.refusal);
        return false;
    }
    statement = std::move(checked.statement);
    return true;
}

// Withdraws the marker, then downloads the archive through the run's batch.
// An archive the publisher signed must be the one its statement covers, and
// no byte of it reaches tar before the whole is checked; any other unpacks
// into `unpacking`'s staging folder as it arrives (tar sees those bytes
// unchecked either way, and xz takes long enough to make the overlap pay).
bool downloadArchive(RunContext& run, const std::optional<client::ReleaseStatement>& statement,
                     std::optional<UnpackingDownload>& unpacking) {
    if (platform::Status removed = removeIfPresent(run.compatLayerVersion); !removed.ok()) {
        run.fail("Compatibility layer version could not be checked", removed.error().description);
        return false;
    }
    removeLeftoverPartials(run.gameFolder, /*throughSubfolders=*/false);
    if (!statement) {
        platform::Result<UnpackingDownload> started = UnpackingDownload::start(run.gameFolder, "-J");
        if (!started.ok()) {
            run.fail("Compatibility layer archive could not be extracted", started.error().description);
            return false;
        }
        unpacking.emplace(std::move(started).value());
    }
    // Resumed where an earlier run stopped, while the server's archive is
    // the same. It is unpacked and deleted before the flush that precedes
    // the marker, so it never has to reach the disk itself.
    net::DownloadItem archive{.url = run.endpoints.compatServer + kArchivePath,
                              .destination = run.compatLayerArchive,
                              .partialFolder = run.partialFolder,
                              .freeSpaceFactor = kArchiveSpaceFactor,
                              .flushedByCaller = true,
                              .alsoTo = unpacking ? &unpacking->tar : nullptr};
    if (statement) {
        archive.expectedSha256 = statement->sha256;
        archive.expectedLength = statement->length;
    }
    run.batch->enqueue(std::move(archive));
    run.batch->label = "Updating compatibility layer";
    if (!run.batch->run()) {
        run.fail("Compatibility layer update could not be downloaded", signedBatchError(*run.batch));
        return false;
    }
    return true;
}

// Removes the old layer and its prefix and puts the checked `wine` of
// `stagingFolder` in its place.
bool swapLayer(RunContext& run, const fs::path& stagingFolder, const char* failure) {
    // A new layer always comes with a fresh prefix, set up anew.
    if (platform::Status withdrawn = withdrawPrefixRecord(run.gameFolder); !withdrawn.ok()) {
        run.fail("Old compatibility layer version could not be removed", withdrawn.error().description);
        return false;
    }
    for (const fs::path& old : {run.wineFolder, run.winePrefix}) {
        if (platform::Status removed = removeIfPresent(old); !removed.ok()) {
            run.fail("Old compatibility layer version could not be removed", removed.error().description);
            return false;
        }
    }
    if (platform::Status moved = platform::moveItem(stagingFolder / game_folder::kWine, run.wineFolder); !moved.ok()) {
        run.fail(failure, moved.error().description);
        return false;
    }
    // As it was staged, unflushed: the flush before the marker takes it to the disk.
    platform::noteWritten(run.wineFolder);
    return true;
}

// Unpacks the downloaded layer into a staging folder (or, where it unpacked
// as it arrived, waits for tar to end) and checks it there; only then
// removes the old layer and its prefix, puts the new one in place and
// deletes the archive. Only the archive's `wine/` is taken.
bool replaceLayer(RunContext& run, std::optional<UnpackingDownload>& unpacking) {
    constexpr const char* kExtractFailed = "Compatibility layer archive could not be extracted";
    run.report(0, 100, "Extracting compatibility layer");

    std::optional<StagingFolder> staging;
    if (!unpacking) {
        platform::Result<StagingFolder> made = StagingFolder::create(run.gameFolder);
        if (!made.ok()) {
            run.fail(kExtractFailed, made.error().description);
            return false;
        }
        staging.emplace(std::move(made).value());
    }
    const fs::path& stagingFolder = unpacking ? unpacking->staging.path() : staging->path();
    if (platform::Status extracted =
            unpacking ? unpacking->tar.finish() : unpackArchive(run.compatLayerArchive, stagingFolder, "-J");
        !extracted.ok()) {
        run.fail(kExtractFailed, extracted.error().description);
        return false;
    }
    if (auto refused = checkStagedTree(stagingFolder, game_folder::kWine, StagedTree::FilesAndInnerLinks)) {
        run.fail(kExtractFailed, *refused);
        return false;
    }
    // The marker is written only for a layer the game can be started with.
    if (!isRegularFileInside(stagingFolder / game_folder::kWine, fs::path("bin") / "wine64")) {
        run.fail(kExtractFailed, "The archive holds no wine/bin/wine64");
        return false;
    }
    if (!swapLayer(run, stagingFolder, kExtractFailed)) return false;

    // Not even a missing archive is fine here: it was there a moment ago, so
    // something else is at work in the game folder.
    if (platform::Status deleted = platform::removeItem(run.compatLayerArchive); !deleted.ok()) {
        run.fail("Compatibility layer archive could not be deleted", deleted.error().description);
        return false;
    }
    return true;
}

// Withdraws the marker, then builds the new layer from its published file
// list and puts it in place. Nothing (the marker gone, no error sent) when
// the list cannot be followed through: the archive is taken then, as
// without a list; false after sending the error when the old layer cannot
// be replaced.
std::optional<bool> replaceLayerByFiles(RunContext& run, const client::LayerFiles& files) {
    if (platform::Status removed = removeIfPresent(run.compatLayerVersion); !removed.ok()) {
        run.fail("Compatibility layer version could not be checked", removed.error().description);
        return false;
    }
    removeLeftoverPartials(run.gameFolder, /*throughSubfolders=*/false);
    platform::Result<StagingFolder> staged = stageLayerFromFiles(run, files);
    if (!staged.ok()) return std::nullopt;
    run.report(0, 100, "Extracting compatibility layer");
    return swapLayer(run, staged.value().path(), "Compatibility layer update could not be downloaded");
}

}  // namespace

bool updateCompatLayer(RunContext& run) {
    run.report(-1, 100, "Checking compatibility layer version");

    const std::optional<std::string> installed = installedVersion(run);
    const std::optional<std::string> published = publishedVersion(run, installed.has_value());
    if (!published) return false;
    std::optional<client::ReleaseStatement> statement;
    if (!checkSignature(run, *published, statement)) return false;
    // Recorded, and on disk, before the marker can go: from here on no older
    // release is taken, whenever this run ends.
    if (!recordRelease(run, statement, "Compatibility version info could not be stored")) return false;

    // Compared whole: no trimming, no version ordering. Two valid UTF-8 texts
    // are equal character for character exactly when their bytes are.
    const bool updateNeeded = !installed || !isValidUtf8(*installed) || *installed != *published;

    // The client stage downloads through the same batch, so it exists from
    // here on whether or not the layer needs an update.
    run.createBatch();
    if (!updateNeeded) return true;
    run.publishedClientVersion.reset();
    run.publishedClientManifest.reset();
    std::string noList;
    std::optional<bool> byFiles;
    if (std::optional<client::LayerFiles> files = fetchLayerFiles(run, *published, statement, noList)) {
        byFiles = replaceLayerByFiles(run, *files);
        if (byFiles && !*byFiles) return false;
    }
    if (!byFiles) {
        std::optional<UnpackingDownload> unpacking;
        if (!downloadArchive(run, statement, unpacking) || !replaceLayer(run, unpacking)) return false;
    } else {
        // An archive an earlier run left behind (stopped while unpacking) is of no more use either.
        (void)removeIfPresent(run.compatLayerArchive);
    }
    // What an earlier, interrupted update by files fetched is of no more use.
    (void)removeIfPresent(layerContentsFolder(run.gameFolder));

    // The layer reaches the disk before the marker says it is there.
    if (platform::Status flushed = platform::flushFileSystem(run.gameFolder); !flushed.ok()) {
        run.fail("Compatibility version info could not be stored", flushed.error().description);
        return false;
    }
    // The fetched bytes themselves, so the next comparison is exact.
    if (platform::Status stored = platform::writeFileAtomically(run.compatLayerVersion, *published); !stored.ok()) {
        run.fail("Compatibility version info could not be stored", stored.error().description);
        return false;
    }
    return true;
}

}  // namespace velmora::pipeline
