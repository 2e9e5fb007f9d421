#include "client/client_version.h"

#include <fstream>

#include "net/text_fetch.h"

namespace velmora::launcher {

namespace {

// The "C" locale's white space, spelled out so that the process locale can
// never widen the set (a UTF-8 locale must not touch bytes of 0x80 and above).
constexpr bool isCLocaleSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string stripWhitespace(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (!isCLocaleSpace(c)) {
            result.push_back(c);
        }
    }
    return result;
}

std::string fetchRemoteClientVersion(const Endpoints& endpoints) {
    std::string body =
        fetchUrlText(endpoints.clientRawBaseUrl, std::string("download") + "/" + "version.txt", endpoints.caFile);
    if (body.empty()) {
        return std::string(kVersionErrorMarker);
    }
    return stripWhitespace(body);
}

std::string readLocalClientVersion(const std::filesystem::path& clientFolder) {
    std::ifstream file(clientFolder / "download" / "version.txt", std::ios::binary);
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
    // The remote side first: each run asks the server once, whatever is installed.
    const std::string remote = fetchRemoteClientVersion(endpoints);
    const std::string local = readLocalClientVersion(clientFolder);
    return remote == local && remote != kVersionErrorMarker;
}

}  // namespace velmora::launcher
