/*
 * Runs one pipeline task, either on a detached thread through start() or on the calling thread
 * through main(). The constructor fills a shared State, and both entry points call State::run.
 * Offline play only launches. Every other task creates and locks the game folder, then either
 * verifies the layer and the client and reports a summary, or updates the layer and the client and
 * launches. The run stops at the first step that returns false.
 */
#include "pipeline/download_thread.h"

#include <thread>
#include <utility>

#include "pipeline/installed_files.h"
#include "pipeline/run_context.h"

namespace velmora {

struct DownloadThread::State {
    // Set once, before the run starts; read-only from then on.
    std::weak_ptr<DownloadProgressHandler> progressHandler;
    std::filesystem::path gameFolder;
    client::Endpoints endpoints;
    Task task = Task::Play;

    // The handler is held only weakly, so the run never keeps it alive; the result is empty once
    // it has been destroyed.
    std::shared_ptr<DownloadProgressHandler> receiver() const { return progressHandler.lock(); }

    void run() const {
        // The lambda captures `this`, which stays valid for the whole run because the running
        // thread owns a shared pointer to the State.
        pipeline::RunContext context = pipeline::makeRunContext(gameFolder, endpoints, [this] { return receiver(); });
        // Offline play skips creating the folder, locking it and every update.
        if (task == Task::PlayOffline) {
            pipeline::launchClient(context);
            return;
        }
        context.report(0, 100, "Preparing");
        if (!pipeline::createGameFolder(context)) return;
        if (!pipeline::lockGameFolder(context)) return;
        // No launch follows a verify, so finished() is called here instead of by launchClient.
        if (task == Task::Verify) {
            context.verifying = true;
            if (!pipeline::checkCompatLayer(context)) return;
            if (!pipeline::updateClient(context)) return;
            context.report(100, 100, pipeline::repairSummary(context.repairedFiles, context.installedAfresh));
            context.finished();
            return;
        }
        // The layer stage comes first: it creates the batch that the client stage downloads
        // through, and it may already have fetched the client's version text.
        if (!pipeline::updateCompatLayer(context)) return;
        if (!pipeline::updateClient(context)) return;
        pipeline::launchClient(context);
    }
};

DownloadThread::DownloadThread(std::weak_ptr<DownloadProgressHandler> progressHandler, std::filesystem::path gameFolder,
                               client::Endpoints endpoints, Task task)
    : state_(std::make_shared<State>()) {
    state_->task = task;
    state_->progressHandler = std::move(progressHandler);
    state_->gameFolder = std::move(gameFolder);
    state_->endpoints = std::move(endpoints);
}

DownloadThread::~DownloadThread() = default;

void DownloadThread::start() {
    // The thread shares the state, so it may outlive this object (a window
    // that closes during a run). It is never joined: the process's exit ends it.
    std::thread([state = state_] { state->run(); }).detach();
}

// Blocks the caller until the run ends.
void DownloadThread::main() { state_->run(); }

std::shared_ptr<DownloadProgressHandler> DownloadThread::progressHandler() const { return state_->receiver(); }

}  // namespace velmora
