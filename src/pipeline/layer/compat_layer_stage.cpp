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
#include "pipeline/archive/archive_staging.h"
#include "pipeline/layer/layer_by_files.h"
#include "pipeline/layer/layer_record.h"
#include "pipeline/run/game_folder.h"
#include "pipeline/run/mirror_choice.h"
#include "pipeline/run/run_context.h"
#include "pipeline/run/signed_release.h"
#include "pipeline/run/utf8.h"
#include "platform/file_ops.h"
#include "platform/folder_tree.h"

namespace velmora::pipeline {

namespace {

namespace fs = std::filesystem;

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

// The version the layer is brought to, and where its archive comes from.
struct PublishedLayer {
    std::string version;  // the version text exactly as fetched
    // With the publisher's key, the checked statement for it.
    std::optional<client::ReleaseStatement> statement;
    std::string archiveUrl;
    std::vector<std::string> otherArchiveUrls;
    // The mirror whose version text was taken, then the others the same
    // release may come from (see publishedVersion), in the publisher's
    // order: the layer's file list is raced among them, and the contents it
    // lists (each checked against its SHA-256) come from any.
    std::vector<std::string> servers;
};

// The published version, asked of every mirror side by side (the answers
// that arrive within kMirrorGrace of the first are considered), and checked
// against the publisher's key when there is one; nothing after sending the
// error. With a layer installed, which is then most likely current, the
// client's version texts come alongside (one round trip for all) and are
// kept in the run for the client stage; so does the client's file list when
// no client version is installed and the client has a single mirror, as the
// client stage is then sure to need it.
std::optional<PublishedLayer> publishedVersion(RunContext& run, bool layerInstalled) {
    const std::vector<std::string> bases = run.endpoints.compatServers();
    const std::vector<std::string> clientBases = run.endpoints.clientRawBaseUrls();
    std::vector<net::TextRequest> requests;
    std::vector<std::size_t> groups;
    for (const std::string& base : bases) {
        requests.push_back(net::urlTextRequest(base + std::string(client::kLayerVersionPath), run.endpoints.limits));
        groups.push_back(0);
    }
    const bool withClient = layerInstalled;
    const bool withList = withClient && clientBases.size() == 1 &&
                          client::readLocalClientVersion(run.clientFolder) == client::kVersionErrorMarker;
    if (withClient) {
        for (const std::string& base : clientBases) {
            requests.push_back(net::clientTextRequest(base, std::string(client::kVersionUrlPath),
                                                      net::TextKind::VersionText, run.endpoints.limits));
            groups.push_back(1);
        }
        if (withList) {
            requests.push_back(client::remoteClientManifestRequest(run.endpoints));
            groups.push_back(2);
        }
    }
    std::vector<platform::Result<std::string>> texts =
        net::fetchMirrorTexts(*run.transfers, requests, groups, kMirrorGrace, run.endpoints.limits);
    if (withClient) {
        std::vector<platform::Result<std::string>>& clientTexts = run.publishedClientVersions.emplace();
        for (std::size_t i = 0; i < clientBases.size(); ++i) clientTexts.push_back(std::move(texts[bases.size() + i]));
        if (withList) run.publishedClientManifest.emplace(std::move(texts.back()));
    }

    std::vector<MirrorVersion> answers;
    for (std::size_t i = 0; i < bases.size(); ++i) answers.push_back({bases[i], std::move(texts[i])});
    if (answers.size() == 1 && answers.front().text.ok() && !isValidUtf8(answers.front().text.value())) {
        run.fail("Compatibility layer version could not be decoded", std::nullopt);
        return std::nullopt;
    }
    VersionChoice choice =
        chooseVersion(run, client::ReleaseKind::CompatLayer, answers, client::kCompatLayerStatementPath,
                      [](const std::string& text) -> std::optional<std::string> {
                          if (isValidUtf8(text)) return std::nullopt;
                          return "the version text is not valid UTF-8";
                      });
    if (!choice.mirror) {
        run.fail(choice.refused ? "Compatibility layer version could not be checked"
                                : "Compatibility layer version could not be fetched",
                 mirrorsDetail(bases, choice.reasons));
        return std::nullopt;
    }
    const std::size_t chosen = *choice.mirror;
    // With a key, the version text is the one the statement signed.
    PublishedLayer layer{.version = choice.statement ? choice.statement->version : answers[chosen].text.value(),
                         .statement = std::move(choice.statement),
                         .archiveUrl = bases[chosen] + kArchivePath,
                         .otherArchiveUrls = {},
                         .servers = {bases[chosen]}};
    // With the publisher's key, the archive, the file list and the contents
    // are each checked against what it signed, so any mirror that does not
    // serve another release may send them. Without it, a mirror whose
    // version text is byte for byte the chosen one is as good as the chosen
    // one; one whose text did not come is not.
    for (std::size_t i : otherMirrors(answers, chosen)) {
        if (!layer.statement && !answers[i].text.ok()) continue;
        layer.servers.push_back(bases[i]);
        layer.otherArchiveUrls.push_back(bases[i] + kArchivePath);
    }
    return layer;
}

// Withdraws the marker, then downloads the archive through the run's batch.
// An archive the publisher signed must be the one its statement covers, and
// no byte of it reaches tar before the whole is checked; any other unpacks
// into `unpacking`'s staging folder as it arrives (tar sees those bytes
// unchecked either way, and xz takes long enough to make the overlap pay).
bool downloadArchive(RunContext& run, const PublishedLayer& layer, std::optional<UnpackingDownload>& unpacking) {
    const std::optional<client::ReleaseStatement>& statement = layer.statement;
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
    net::DownloadItem archive{.url = layer.archiveUrl,
                              .otherUrls = layer.otherArchiveUrls,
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
    // A new layer always comes with a fresh prefix, set up anew; the same
    // layer put back whole keeps the one made for it.
    const bool keepPrefix = run.layerUnderRepair && *run.layerUnderRepair == run.layerBeingInstalled;
    if (platform::Status withdrawn = keepPrefix ? platform::Status{} : withdrawPrefixRecord(run.gameFolder);
        !withdrawn.ok()) {
        run.fail("Old compatibility layer version could not be removed", withdrawn.error().description);
        return false;
    }
    for (const fs::path& old :
         keepPrefix ? std::vector<fs::path>{run.wineFolder} : std::vector<fs::path>{run.wineFolder, run.winePrefix}) {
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
std::optional<bool> replaceLayerByFiles(RunContext& run, const client::LayerFiles& files,
                                        const std::vector<std::string>& servers) {
    if (platform::Status removed = removeIfPresent(run.compatLayerVersion); !removed.ok()) {
        run.fail("Compatibility layer version could not be checked", removed.error().description);
        return false;
    }
    removeLeftoverPartials(run.gameFolder, /*throughSubfolders=*/false);
    platform::Result<StagingFolder> staged = stageLayerFromFiles(run, files, servers);
    if (!staged.ok()) return std::nullopt;
    run.report(0, 100, "Extracting compatibility layer");
    return swapLayer(run, staged.value().path(), "Compatibility layer update could not be downloaded");
}

}  // namespace

bool updateCompatLayer(RunContext& run) {
    run.report(-1, 100, "Checking compatibility layer version");

    const std::optional<std::string> installed = installedVersion(run);
    const std::optional<PublishedLayer> layer = publishedVersion(run, installed.has_value());
    if (!layer) return false;
    // Without the key, the layer's own version text may give way to the one
    // its file list names (see fetchLayerFiles).
    std::string published = layer->version;
    // Recorded, and on disk, before the marker can go: from here on no older
    // release is taken, whenever this run ends.
    if (!recordRelease(run, layer->statement, "Compatibility version info could not be stored")) return false;

    // Compared whole: no trimming, no version ordering. Two valid UTF-8 texts
    // are equal character for character exactly when their bytes are.
    const bool updateNeeded = !installed || !isValidUtf8(*installed) || *installed != published;

    // The client stage downloads through the same batch, so it exists from
    // here on whether or not the layer needs an update.
    run.createBatch();
    if (!updateNeeded) return true;
    run.publishedClientVersions.reset();
    run.publishedClientManifest.reset();
    run.layerBeingInstalled = published;
    // A verify run that repairs the layer but finds a newer one published
    // brings that: an update.
    if (run.layerUnderRepair && *run.layerUnderRepair != published) run.updatedRelease = true;
    std::string noList;
    std::optional<bool> byFiles;
    std::optional<client::LayerFiles> files = fetchLayerFiles(run, published, layer->statement, layer->servers, noList);
    // The list may have named the version a cache's stale text hid.
    run.layerBeingInstalled = published;
    if (files) {
        // The version text a cache held was the stale half: the installed
        // layer is the published one (unless it is being repaired).
        if (installed && *installed == published && !run.layerUnderRepair) return true;
        byFiles = replaceLayerByFiles(run, *files, layer->servers);
        if (byFiles && !*byFiles) return false;
    }
    if (!byFiles) {
        std::optional<UnpackingDownload> unpacking;
        if (!downloadArchive(run, *layer, unpacking) || !replaceLayer(run, unpacking)) return false;
    } else {
        // An archive an earlier run left behind (stopped while unpacking) is of no more use either.
        (void)removeIfPresent(run.compatLayerArchive);
    }
    // What an earlier, interrupted update by files fetched is of no more use.
    (void)removeIfPresent(layerContentsFolder(run.gameFolder));
    // What every file of the layer is, for Verify Files to check it by.
    platform::Result<client::LayerFiles> described =
        byFiles ? platform::Result<client::LayerFiles>(*files) : describeLayer(run.wineFolder, published);
    if (platform::Status recorded =
            described.ok() ? recordLayer(run.gameFolder, described.value()) : platform::Status(described.error());
        !recorded.ok()) {
        run.fail("Compatibility version info could not be stored", recorded.error().description);
        return false;
    }

    // The layer reaches the disk before the marker says it is there.
    if (platform::Status flushed = platform::flushFileSystem(run.gameFolder); !flushed.ok()) {
        run.fail("Compatibility version info could not be stored", flushed.error().description);
        return false;
    }
    // The fetched bytes themselves, so the next comparison is exact.
    if (platform::Status stored = platform::writeFileAtomically(run.compatLayerVersion, published); !stored.ok()) {
        run.fail("Compatibility version info could not be stored", stored.error().description);
        return false;
    }
    return true;
}

}  // namespace velmora::pipeline
