#include "client/client_manifest.h"

#include <algorithm>
#include <fstream>

#include "client/published_layout.h"
#include "net/text_fetch.h"
#include "platform/hex_digits.h"

namespace velmora::client {

namespace {

// Adds the record of one line (without its line feed) to `manifest`, unless
// the line has fewer than two tabs or its path is already listed.
void addRecord(ClientManifest& manifest, std::string_view line) {
    const std::size_t firstTab = line.find('\t');
    if (firstTab == std::string_view::npos) {
        return;
    }
    const std::size_t secondTab = line.find('\t', firstTab + 1);
    if (secondTab == std::string_view::npos) {
        return;
    }
    // Field 2 (the digest of the path) is never read. Anything after the
    // second tab, further tabs included, is the content digest.
    manifest.try_emplace(stripWhitespace(line.substr(0, firstTab)), stripWhitespace(line.substr(secondTab + 1)));
}

std::string withSlashes(std::string_view manifestPath) {
    std::string path(manifestPath);
    std::replace(path.begin(), path.end(), kSeparator, '/');
    return path;
}

// Bytes that may stand in a URL path unencoded: RFC 3986's unreserved
// characters, its sub-delimiters, and "/" as the separator.
constexpr bool isUrlPathSafe(unsigned char c) {
    constexpr std::string_view kUnreservedMarks = "-._~";
    constexpr std::string_view kSubDelimiters = "!$&'()*+,;=";
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
           kUnreservedMarks.find(static_cast<char>(c)) != std::string_view::npos ||
           kSubDelimiters.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

ClientManifest parseClientManifest(std::istream& lines) {
    ClientManifest manifest;
    std::string line;
    while (std::getline(lines, line)) {
        addRecord(manifest, line);
    }
    return manifest;
}

ClientManifest parseClientManifest(std::string_view text) {
    ClientManifest manifest;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        addRecord(manifest, text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return manifest;
}

ClientManifest fetchRemoteClientManifest(const Endpoints& endpoints) {
    net::TransferSession session(endpoints.caFile);
    return fetchRemoteClientManifest(session, endpoints);
}

ClientManifest fetchRemoteClientManifest(net::TransferSession& session, const Endpoints& endpoints) {
    const std::string body = net::fetchUrlText(session, endpoints.clientRawBaseUrl, std::string(kManifestUrlPath));
    if (body.empty()) {
        return {};
    }
    return parseClientManifest(std::string_view(body));
}

ClientManifest readLocalClientManifest(const std::filesystem::path& clientFolder) {
    std::ifstream file(clientFolder / manifestFile(), std::ios::binary);
    if (!file.is_open()) {
        return {};
    }
    return parseClientManifest(file);
}

std::vector<std::string> changedClientFiles(const ClientManifest& remote, const ClientManifest& local) {
    std::vector<std::string> changed;
    for (const auto& [path, digest] : remote) {
        const auto installed = local.find(path);
        if (installed == local.end() || installed->second != digest) {
            changed.push_back(path);
        }
    }
    return changed;
}

std::string clientFileUrl(const Endpoints& endpoints, std::string_view manifestPath) {
    std::string url = endpoints.clientRawBaseUrl + "/";
    for (char c : withSlashes(manifestPath)) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUrlPathSafe(byte)) {
            url.push_back(c);
        } else {
            url.push_back('%');
            platform::appendHexByte(url, byte);
        }
    }
    return url;
}

std::string clientFileLocalPath(std::string_view clientFolder, std::string_view manifestPath) {
    std::string path(clientFolder);
    path += '/';
    path += withSlashes(manifestPath);
    return path;
}

}  // namespace velmora::client
