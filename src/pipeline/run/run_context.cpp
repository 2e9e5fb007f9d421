#include "pipeline/run/run_context.h"

#include <utility>

#include "pipeline/run/game_folder.h"
#include "pipeline/run/utf8.h"

namespace velmora::pipeline {

namespace {

// Every text a receiver gets is UTF-8, and no detail is lost on the way:
// bytes of another encoding (a path, a URL) are spelled out.
std::optional<std::string> shown(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return displayableUtf8(*text);
}

// Passes the batch's reports on to the run's receiver, which it keeps alive
// for as long as the batch may report.
class DownloadProgressHandlerImpl : public net::DownloadProgressHandler {
public:
    explicit DownloadProgressHandlerImpl(std::shared_ptr<velmora::DownloadProgressHandler> receiver)
        : receiver_(std::move(receiver)) {}

    void setProgress(int current, int maximum, const std::string& text) override {
        if (receiver_) receiver_->setCurrentProgress(current, maximum, displayableUtf8(text));
    }

    void setTransferFigures(const net::TransferFigures& figures) override {
        if (receiver_) receiver_->setTransferFigures(figures);
    }

private:
    std::shared_ptr<velmora::DownloadProgressHandler> receiver_;
};

}  // namespace

RunContext makeRunContext(std::filesystem::path gameFolder, client::Endpoints endpoints,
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
    run.partialFolder = run.gameFolder / game_folder::kLauncherFolder / game_folder::kKeptPartials;
    run.transfers = std::make_unique<net::TransferSession>(run.endpoints.caFile);
    return run;
}

void RunContext::report(int current, int maximum, const std::string& text) const {
    if (auto handler = receiver()) handler->setCurrentProgress(current, maximum, displayableUtf8(text));
}

void RunContext::fail(const std::string& message, const std::optional<std::string>& info) const {
    // Nothing of a set-up outlives a failed run but the prefix.
    prefixSetUp.reset();
    gameRunningLock.reset();
    gameFolderLock.reset();
    if (auto handler = receiver()) handler->showErrorMessage(displayableUtf8(message), shown(info));
}

void RunContext::finished() const {
    prefixSetUp.reset();
    gameRunningLock.reset();
    gameFolderLock.reset();
    if (auto handler = receiver()) handler->downloadFinished();
}

void RunContext::createBatch() {
    progressAdapter = std::make_unique<DownloadProgressHandlerImpl>(receiver());
    batch = std::make_unique<net::DownloadBatch>();
    batch->progressHandler = progressAdapter.get();
    batch->caFile = endpoints.caFile;
    batch->session = transfers.get();
    batch->limits = endpoints.limits;
}

}  // namespace velmora::pipeline
