#include "client/client_version.h"

#include <fstream>

#include "client/published_layout.h"
#include "net/text_fetch.h"

namespace velmora::client {

platform::Result<std::string> fetchRemoteClientVersionText(const Endpoints& endpoints) {
    net::TransferSession session(endpoints.caFile);
    return fetchRemoteClientVersionText(session, endpoints);
}

platform::Result<std::string> fetchRemoteClientVersionText(net::TransferSession& session, const Endpoints& endpoints) {
    return net::fetchUrlText(session, endpoints.clientRawBaseUrl, std::string(kVersionUrlPath),
                             net::TextKind::VersionText, endpoints.limits);
}

std::string readLocalClientVersion(const std::filesystem::path& clientFolder) {
    std::ifstream file(clientFolder / versionFile(), std::ios::binary);
    if (!file.is_open()) {
        return std::string(kVersionErrorMarker);
    }
    std::string firstLine;
    // An empty file yields no line at all, which is not the same as an empty
    // first line: only the latter is a (blank) version. A folder in place of
    // the file opens but reads nothing, so it counts as missing too.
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
