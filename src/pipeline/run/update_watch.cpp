#include "pipeline/run/update_watch.h"

#include <utility>

#include "client/client_version.h"
#include "client/published_layout.h"
#include "client/release_statement.h"
#include "pipeline/run/game_folder.h"
#include "pipeline/run/run_context.h"
#include "pipeline/run/signed_release.h"
#include "platform/file_ops.h"

namespace velmora::pipeline {
namespace {

// Where the layer's version text is published, below each layer server (as
// the layer stage asks for it).
constexpr const char* kLayerVersionPath = "/download/macos/VO_CompatLayerVersion.txt";

}  // namespace

UpdateWatch::UpdateWatch(std::filesystem::path gameFolder, client::Endpoints endpoints)
    : gameFolder_(std::move(gameFolder)), endpoints_(std::move(endpoints)) {}

std::optional<std::string> UpdateWatch::published(net::TransferSession& session, const net::TextRequest& request) {
    const auto known = known_.find(request.url);
    platform::Result<net::FetchedText> fetched = net::fetchKnownText(
        session, request, known != known_.end() ? std::optional<net::KnownText>(known->second) : std::nullopt,
        endpoints_.limits);
    if (!fetched.ok()) return std::nullopt;
    std::string text = fetched.value().text.text;
    known_[request.url] = std::move(fetched).value().text;
    return text;
}

bool UpdateWatch::updateAvailable() {
    // Nothing installed: Play installs, there is nothing to tell.
    platform::Result<std::string> layer =
        platform::readStateFile(gameFolder_ / game_folder::kCompatLayerVersion, net::TransferLimits{}.versionTextBytes);
    const std::filesystem::path clientFolder = gameFolder_ / game_folder::kClient;
    if (!layer.ok() || client::readLocalClientVersion(clientFolder) == client::kVersionErrorMarker) return false;

    // A context only for its transfers and the checks of statements; it
    // takes no lock and touches nothing.
    RunContext run = makeRunContext(gameFolder_, endpoints_, [] { return std::shared_ptr<DownloadProgressHandler>(); });
    const std::string layerBase = endpoints_.compatServers().front();
    const std::string clientBase = endpoints_.clientRawBaseUrls().front();
    const std::optional<std::string> publishedLayer =
        published(*run.transfers, net::urlTextRequest(layerBase + kLayerVersionPath, endpoints_.limits));
    const std::optional<std::string> publishedClient =
        published(*run.transfers, net::clientTextRequest(clientBase, std::string(client::kVersionUrlPath),
                                                         net::TextKind::VersionText, endpoints_.limits));
    // Compared as the stages compare them: the layer's bytes whole, the
    // client's stripped.
    const bool layerDiffers = publishedLayer && *publishedLayer != layer.value();
    const bool clientDiffers = publishedClient && !client::isClientUpToDate(*publishedClient, clientFolder);
    if (endpoints_.publisherKey.empty()) return layerDiffers || clientDiffers;
    // With the publisher's key, only a release its statement vouches for,
    // no older than the installed one, counts.
    const auto vouched = [&run](client::ReleaseKind kind, const std::string& statementUrl, const std::string& text) {
        return checkSignedRelease(run, kind, statementUrl, text).refusal.empty();
    };
    return (layerDiffers && vouched(client::ReleaseKind::CompatLayer,
                                    layerBase + std::string(client::kCompatLayerStatementPath), *publishedLayer)) ||
           (clientDiffers && vouched(client::ReleaseKind::Client,
                                     clientBase + "/" + std::string(client::kStatementUrlPath), *publishedClient));
}

}  // namespace velmora::pipeline
