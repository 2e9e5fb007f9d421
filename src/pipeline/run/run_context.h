#pragma once

// Internal to the pipeline: what the stages of one run share.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/endpoints.h"
#include "net/download_batch.h"
#include "net/transfer_session.h"
#include "pipeline/run/download_progress_handler.h"
#include "platform/error.h"
#include "platform/file_lock.h"

namespace velmora::pipeline {

// A set-up of the Wine prefix under way (see startPrefixSetUp).
struct PrefixSetUp;

struct RunContext {
    // Reads the run's receiver afresh; null when it has gone away.
    std::function<std::shared_ptr<DownloadProgressHandler>()> receiver;
    client::Endpoints endpoints;

    std::filesystem::path gameFolder;
    std::filesystem::path clientFolder;
    std::filesystem::path compatLayerVersion;
    std::filesystem::path compatLayerArchive;
    std::filesystem::path wineFolder;
    std::filesystem::path winePrefix;
    // Where large downloads are kept across runs to be resumed.
    std::filesystem::path partialFolder;

    // Every transfer of the run goes through it: one pool of connections,
    // TLS sessions and one parsed certificate store per run.
    std::unique_ptr<net::TransferSession> transfers;

    // Created by the compatibility-layer stage once it has compared versions,
    // kept to the end of the run, reused by the client stage. The adapter
    // holds the receiver strongly for as long as the batch may report.
    std::unique_ptr<net::DownloadProgressHandler> progressAdapter;
    std::unique_ptr<net::DownloadBatch> batch;

    // Held from before the first change in the game folder until the run's
    // last message: released just before fail() or finished() sends it, so
    // that a front-end acting on that message finds the folder free.
    mutable std::optional<platform::FileLock> gameFolderLock;

    // The lock that the game's processes hold while it runs
    // (game_folder::kGameRunningFile), taken before the first of them starts
    // (the prefix's set-up, whose Wine server serves the game, or the game)
    // and handed to each. The run's own copy goes with its last message; the
    // lock lasts until the last of those processes has ended.
    mutable std::optional<platform::FileLock> gameRunningLock;

    // The client's published version text from each of its mirrors (or why
    // it could not be had), fetched alongside the layer's: the client stage
    // takes them instead of asking again. Dropped when the layer is updated,
    // which takes long enough for a new release to come out in between.
    std::optional<std::vector<platform::Result<std::string>>> publishedClientVersions;
    // The same for the client's published file list, fetched alongside only
    // when no installed client version is recorded, so that it is sure to
    // be needed.
    std::optional<platform::Result<std::string>> publishedClientManifest;

    // The prefix's set-up while it runs beside the client stage; ended (its
    // processes with it) when the run fails or ends without taking it.
    mutable std::shared_ptr<PrefixSetUp> prefixSetUp;

    // A verify run: the client stage hashes every published file, not only
    // the changed ones, fetches what is wrong, and counts it here.
    bool verifying = false;
    std::int32_t repairedFiles = 0;
    // A verify run that found none of the published files in place and so
    // installed the game rather than repairing it.
    bool installedAfresh = false;
    // A verify run that found a newer release published and installed it:
    // an update, not a repair.
    bool updatedRelease = false;
    // A verify run that found the installed layer damaged against its
    // record: the version it had, and how many of its entries were wrong.
    // The layer stage keeps the prefix when it puts the same version back.
    std::optional<std::string> layerUnderRepair;
    std::int32_t repairedLayerEntries = 0;
    // The layer version the layer stage is installing.
    std::string layerBeingInstalled;

    void report(int current, int maximum, const std::string& text) const;
    void fail(const std::string& message, const std::optional<std::string>& info) const;
    void finished() const;

    // Creates progressAdapter (bound to the receiver read now) and batch.
    void createBatch();
};

// A context for a run in `gameFolder`, with the paths of its entries derived.
RunContext makeRunContext(std::filesystem::path gameFolder, client::Endpoints endpoints,
                          std::function<std::shared_ptr<DownloadProgressHandler>()> receiver);

// Each stage returns true to go on, or false after it has sent its one error.
bool createGameFolder(RunContext& run);
// Takes the game folder's lock for the rest of the run.
bool lockGameFolder(RunContext& run);
// Takes the lock of the game's processes for the rest of the run, unless
// the run holds it already; on failure sends the error (with `message` for
// other reasons than a running game) and gives false.
bool holdGameRunningLock(RunContext& run, const char* message);
bool updateCompatLayer(RunContext& run);
bool updateClient(RunContext& run);
// The verify run's first steps: reinstalls the compatibility layer when its
// loader is missing, else leaves the layer alone (no server is asked).
bool checkCompatLayer(RunContext& run);
// Whether the Wine prefix was set up, to its end, for the installed layer.
bool isPrefixReady(const RunContext& run);
// Starts setting the prefix up in the background when it is not ready;
// false after sending the error.
bool startPrefixSetUp(RunContext& run);
// Waits for the set-up (starting one first when the prefix is not ready)
// and records it as finished; false after sending the error.
bool finishPrefixSetUp(RunContext& run);
// Withdraws the record that the prefix is set up: call it before the prefix
// or the layer it was made for changes.
platform::Status withdrawPrefixRecord(const std::filesystem::path& gameFolder);
// Moves the prefix of `gameFolder` into the launcher's folder under the
// first free name for `now` (see game_folder::kSetAsidePrefix), then removes
// every prefix moved aside before: the one moved now is the latest, whatever
// the clock said. Gives the new name relative to the game folder.
platform::Result<std::string> movePrefixAside(const std::filesystem::path& gameFolder, std::time_t now);
// Whether the game folder's installation is complete, checked while the run
// holds the lock; false after sending the error.
bool checkInstallationForOfflineStart(RunContext& run);
// Sets the prefix up when needed, starts the game and watches its start;
// sends downloadFinished or the error itself.
void launchClient(RunContext& run);

}  // namespace velmora::pipeline
