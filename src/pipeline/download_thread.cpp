#include "pipeline/download_thread.h"

#include <mutex>
#include <thread>
#include <utility>

#include "pipeline/run_context.h"
#include "platform/file_ops.h"

namespace velmora {

namespace {

// Passes the batch's reports on to the run's receiver, which it keeps alive
// for as long as the batch may report.
class DownloadProgressHandlerImpl : public launcher::DownloadProgressHandler {
public:
    explicit DownloadProgressHandlerImpl(std::shared_ptr<velmora::DownloadProgressHandler> receiver)
        : receiver_(std::move(receiver)) {}

    void setProgress(int current, int maximum, const std::string& text) override {
        if (receiver_) receiver_->setCurrentProgress(current, maximum, text);
    }

private:
    std::shared_ptr<velmora::DownloadProgressHandler> receiver_;
};

}  // namespace

namespace pipeline {

RunContext makeRunContext(std::filesystem::path gameFolder, Endpoints endpoints,
                          std::function<std::shared_ptr<DownloadProgressHandler>()> receiver) {
    RunContext run;
    run.receiver = std::move(receiver);
    run.endpoints = std::move(endpoints);
    run.gameFolder = std::move(gameFolder);
    run.clientFolder = run.gameFolder / game_folder::kClient;
    run.compatLayerVersion = run.gameFolder / game_folder::kCompatLayerVersion;
    run.compatLayerArchive = run.gameFolder / game_folder::kCompatLayerArchive;
    run.wineFolder = run.gameFolder / game_folder::kWine;
    run.winePrefix = run.gameFolder / game_folder::kWinePrefix;
    return run;
}

void RunContext::report(int current, int maximum, const std::string& text) const {
    if (auto handler = receiver()) handler->setCurrentProgress(current, maximum, text);
}

void RunContext::fail(const std::string& message, const std::optional<std::string>& info) const {
    if (auto handler = receiver()) handler->showErrorMessage(message, info);
}

void RunContext::finished() const {
    if (auto handler = receiver()) handler->downloadFinished();
}

void RunContext::createBatch() {
    progressAdapter = std::make_unique<DownloadProgressHandlerImpl>(receiver());
    batch = std::make_unique<launcher::DownloadBatch>();
    batch->progressHandler = progressAdapter.get();
    batch->caFile = endpoints.caFile;
}

bool createGameFolder(RunContext& run) {
    platform::Status created = platform::createFolder(run.gameFolder);
    if (created.ok() || created.error().is(std::errc::file_exists)) return true;
    run.fail("Game folder could not be created", created.error().description);
    return false;
}

}  // namespace pipeline

struct DownloadThread::State {
    mutable std::mutex mutex;  // guards progressHandler only
    std::weak_ptr<DownloadProgressHandler> progressHandler;
    std::filesystem::path gameFolder;
    Endpoints endpoints;

    std::shared_ptr<DownloadProgressHandler> receiver() const {
        std::lock_guard lock(mutex);
        return progressHandler.lock();
    }

    void run() const {
        pipeline::RunContext context = pipeline::makeRunContext(gameFolder, endpoints, [this] { return receiver(); });
        context.report(0, 100, "Preparing");
        if (!pipeline::createGameFolder(context)) return;
        if (!pipeline::updateCompatLayer(context)) return;
        if (!pipeline::updateClient(context)) return;
        pipeline::launchClient(context);
    }
};

DownloadThread::DownloadThread(std::weak_ptr<DownloadProgressHandler> progressHandler, std::filesystem::path gameFolder,
                               Endpoints endpoints)
    : state_(std::make_shared<State>()) {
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

void DownloadThread::main() { state_->run(); }

std::shared_ptr<DownloadProgressHandler> DownloadThread::progressHandler() const { return state_->receiver(); }

void DownloadThread::setProgressHandler(std::weak_ptr<DownloadProgressHandler> progressHandler) {
    std::lock_guard lock(state_->mutex);
    state_->progressHandler = std::move(progressHandler);
}

}  // namespace velmora
