#include "client/client_version.h"

#include <fstream>

#include "client/published_layout.h"
#include "net/text_fetch.h"

namespace velmora::client {

std::string fetchRemoteClientVersion(const Endpoints& endpoints) {
    net::TransferSession session(endpoints.caFile);
    return fetchRemoteClientVersion(session, endpoints);
}

std::string fetchRemoteClientVersion(net::TransferSession& session, const Endpoints& endpoints) {
    std::string body = net::fetchUrlText(session, endpoints.clientRawBaseUrl, std::string(kVersionUrlPath));
    if (body.empty()) {
        return std::string(kVersionErrorMarker);
    }
    return stripWhitespace(body);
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

bool isClientUpToDate(const Endpoints& endpoints, const std::filesystem::path& clientFolder) {
    net::TransferSession session(endpoints.caFile);
    return isClientUpToDate(session, endpoints, clientFolder);
}

bool isClientUpToDate(net::TransferSession& session, const Endpoints& endpoints,
                      const std::filesystem::path& clientFolder) {
    // The remote side first: each run asks the server once, whatever is installed.
    const std::string remote = fetchRemoteClientVersion(session, endpoints);
    const std::string local = readLocalClientVersion(clientFolder);
    return remote == local && remote != kVersionErrorMarker;
}

}  // namespace velmora::client
