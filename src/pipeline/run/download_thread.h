#pragma once

#include <filesystem>
#include <memory>

#include "client/endpoints.h"
#include "net/transfer_control.h"
#include "pipeline/run/download_progress_handler.h"
#include "pipeline/run/game_folder.h"

namespace velmora {

// Runs one launch pipeline: game folder, compatibility layer, client, launch.
// Holds its receiver weakly: a receiver that is gone turns the messages into
// no-ops and the run goes on. Every run ends with exactly one
// showErrorMessage or, after the game was started, one downloadFinished.
class DownloadThread {
public:
    enum class Task {
        // Update the layer and the client, then start the game.
        Play,
        // Only start the installed game, asking no server: under the game
        // folder's lock, once the installation is found complete there (see
        // pipeline::hasCompleteInstallation), setting the prefix up first
        // when its set-up never finished.
        PlayOffline,
        // Hash every installed client file against the published list, fetch
        // the damaged and missing ones and reinstall the layer when its loader
        // is missing. Does not start the game: ends with the summary text
        // (pipeline::repairSummary, current 100 of 100) and downloadFinished.
        // Does not set the Wine prefix up either.
        Verify,
    };

    DownloadThread(std::weak_ptr<DownloadProgressHandler> progressHandler,
                   std::filesystem::path gameFolder = gameFolderPath(),
                   client::Endpoints endpoints = client::Endpoints::builtIn(), Task task = Task::Play);
    ~DownloadThread();

    DownloadThread(const DownloadThread&) = delete;
    DownloadThread& operator=(const DownloadThread&) = delete;

    // The player's pause and speed limit for the run's transfers; set
    // before start() or main(). Without one, neither applies.
    void setTransferControl(std::shared_ptr<net::TransferControl> control);

    // Runs main() on a new thread and returns at once. The thread is never
    // joined or cancelled; it may outlive this object.
    void start();

    // Runs the pipeline once, synchronously, on the calling thread.
    void main();

    std::shared_ptr<DownloadProgressHandler> progressHandler() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Ends every set-up of a Wine prefix that a run of this process still has
// under way (its processes, and what runs in its prefix), as a front-end
// that quits during a run must. Callable from any thread.
void endPrefixSetUps();

}  // namespace velmora
