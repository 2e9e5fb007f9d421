#include "client/client_version.h"

#include <sstream>
#include <utility>

#include "client/published_layout.h"
#include "net/text_fetch.h"
#include "net/transfer_limits.h"
#include "platform/file_ops.h"

namespace velmora::client {

platform::Result<std::string> fetchRemoteClientVersionText(const Endpoints& endpoints) {
    net::TransferSession session(endpoints.caFile);
    return fetchRemoteClientVersionText(session, endpoints);
}

platform::Result<std::string> fetchRemoteClientVersionText(net::TransferSession& session, const Endpoints& endpoints) {
    return net::fetchText(session, remoteClientVersionRequest(endpoints), endpoints.limits);
}

net::TextRequest remoteClientVersionRequest(const Endpoints& endpoints) {
    return net::clientTextRequest(endpoints.clientRawBaseUrl, std::string(kVersionUrlPath), net::TextKind::VersionText,
                                  endpoints.limits);
}

std::string readLocalClientVersion(const std::filesystem::path& clientFolder) {
    // Anything but a regular file of a version text's size (a link, a FIFO,
    // a folder) counts as missing: the update then repairs it.
    platform::Result<std::string> read =
        platform::readStateFile(clientFolder / versionFile(), net::TransferLimits{}.versionTextBytes);
    if (!read.ok()) return std::string(kVersionErrorMarker);
    std::istringstream file(std::move(read).value());
    std::string firstLine;
    // An empty file yields no line at all, which is not the same as an empty
    // first line: only the latter is a (blank) version.
    if (!std::getline(file, firstLine)) {
        return std::string(kVersionErrorMarker);
    }
    return stripWhitespace(firstLine);
}

bool isClientUpToDate(std::string_view publishedText, const std::filesystem::path& clientFolder) {
    const std::string remote = stripWhitespace(publishedText);
    return remote == readLocalClientVersion(clientFolder) && remote != kVersionErrorMarker;
}

}  // namespace velmora::client
