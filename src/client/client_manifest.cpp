#include "client/client_manifest.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "client/published_layout.h"
#include "net/content_digest.h"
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

// A line as a publisher can find it again in an alert: tabs and other
// control bytes as \xNN, and a very long line cut short.
std::string shownLine(std::string_view line) {
    constexpr std::size_t kLongest = 200;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    for (char c : line.substr(0, kLongest)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0x0F];
        } else {
            shown += c;
        }
    }
    if (line.size() > kLongest) shown += "...";
    return shown;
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

platform::Result<ClientManifest> parsePublishedClientManifest(std::string_view text) {
    ClientManifest manifest;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (stripWhitespace(line).empty()) continue;
        const std::size_t firstTab = line.find('\t');
        const std::size_t secondTab = firstTab == std::string_view::npos ? firstTab : line.find('\t', firstTab + 1);
        const char* problem = nullptr;
        if (secondTab == std::string_view::npos) {
            problem = "it lacks its three tab-separated fields";
        } else if (!net::isMd5Hex(stripWhitespace(line.substr(secondTab + 1)))) {
            problem = "its content digest is not 32 hexadecimal digits";
        }
        if (problem != nullptr) {
            return platform::Error{std::make_error_code(std::errc::bad_message),
                                   "line " + std::to_string(number) + " of the file list is malformed (" + problem +
                                       "): \"" + shownLine(line) + "\""};
        }
        addRecord(manifest, line);
    }
    return manifest;
}

platform::Result<std::string> fetchRemoteClientManifestText(const Endpoints& endpoints) {
    net::TransferSession session(endpoints.caFile);
    return fetchRemoteClientManifestText(session, endpoints);
}

platform::Result<std::string> fetchRemoteClientManifestText(net::TransferSession& session, const Endpoints& endpoints) {
    return net::fetchUrlText(session, endpoints.clientRawBaseUrl, std::string(kManifestUrlPath),
                             net::TextKind::FileList, endpoints.limits);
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
