#include "pipeline/run/download_thread.h"

#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "pipeline/client/installed_files.h"
#include "pipeline/run/run_context.h"

namespace velmora {

struct DownloadThread::State {
    // Set once, before the run starts; read-only from then on.
    std::weak_ptr<DownloadProgressHandler> progressHandler;
    std::filesystem::path gameFolder;
    client::Endpoints endpoints;
    Task task = Task::Play;
    std::shared_ptr<net::TransferControl> control;

    std::shared_ptr<DownloadProgressHandler> receiver() const { return progressHandler.lock(); }

    void run() const {
        try {
            runStages();
        } catch (const std::bad_alloc&) {
            // Before the run had its context, or while a stage's failure
            // was being sent: the lack of a final message says the run did
            // not succeed, and nothing leaves the run's thread.
        }
    }

    void runStages() const {
        pipeline::RunContext context = pipeline::makeRunContext(gameFolder, endpoints, [this] { return receiver(); });
        context.transfers->setControl(control);
        if (task == Task::PlayOffline) {
            // Like any run, it holds the lock from its check of the
            // installation until its last message: nobody changes the game
            // under it meanwhile.
            stage(context, kLaunchFailed, [&] {
                std::error_code error;
                if (!std::filesystem::is_directory(gameFolder, error)) {
                    (void)pipeline::checkInstallationForOfflineStart(context);
                    return false;
                }
                if (!pipeline::lockGameFolder(context)) return false;
                if (!pipeline::checkInstallationForOfflineStart(context)) return false;
                pipeline::launchClient(context);
                return true;
            });
            return;
        }
        if (!stage(context, kFolderFailed, [&] {
                context.report(0, 100, "Preparing");
                return pipeline::createGameFolder(context) && pipeline::lockGameFolder(context);
            })) {
            return;
        }
        if (task == Task::Verify) {
            context.verifying = true;
            if (!stage(context, kLayerFailed, [&] { return pipeline::checkCompatLayer(context); })) return;
            if (!stage(context, kClientFailed, [&] { return pipeline::updateClient(context); })) return;
            stage(context, kClientFailed, [&] {
                context.report(100, 100,
                               pipeline::repairSummary(context.repairedFiles + context.repairedLayerEntries,
                                                       context.installedAfresh, context.updatedRelease));
                context.finished();
                return true;
            });
            return;
        }
        if (!stage(context, kLayerFailed, [&] { return pipeline::updateCompatLayer(context); })) return;
        // Beside the client stage: the launch waits for it.
        if (!stage(context, kLayerFailed, [&] { return pipeline::startPrefixSetUp(context); })) return;
        if (!stage(context, kClientFailed, [&] { return pipeline::updateClient(context); })) return;
        stage(context, kLaunchFailed, [&] {
            pipeline::launchClient(context);
            return true;
        });
    }

    // The stages' own messages for a run that ran out of memory in them.
    static constexpr const char* kFolderFailed = "Game folder could not be created";
    static constexpr const char* kLayerFailed = "Compatibility layer update could not be downloaded";
    static constexpr const char* kClientFailed = "Game update could not be downloaded";
    static constexpr const char* kLaunchFailed = "Client launch failed";

    // Runs one stage; running out of memory in it ends the run with the
    // stage's message, as any other failure of the stage would (what it left
    // half done is what a killed run leaves, and the next run mends it).
    template <typename Stage>
    static bool stage(const pipeline::RunContext& context, const char* message, Stage&& body) {
        try {
            return body();
        } catch (const std::bad_alloc&) {
            context.fail(message, std::string("out of memory"));
            return false;
        }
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

void DownloadThread::setTransferControl(std::shared_ptr<net::TransferControl> control) {
    state_->control = std::move(control);
}

void DownloadThread::start() {
    // The thread shares the state, so it may outlive this object (a window
    // that closes during a run). It is never joined: the process's exit ends it.
    std::thread([state = state_] { state->run(); }).detach();
}

void DownloadThread::main() { state_->run(); }

std::shared_ptr<DownloadProgressHandler> DownloadThread::progressHandler() const { return state_->receiver(); }

}  // namespace velmora
