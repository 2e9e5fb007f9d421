#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/endpoints.h"
#include "client/published_layout.h"
#include "net/transfer_session.h"
#include "platform/error.h"

namespace velmora::client {

// Manifest path (backslash separators) -> content digest, both stripped of
// white space. Empty stands for a missing or unusable manifest.
using ClientManifest = std::unordered_map<std::string, std::string>;

// Lines of "path<TAB>path digest<TAB>content digest"; a line without two tabs
// is skipped; the first line with a given path wins.
ClientManifest parseClientManifest(std::istream& lines);
ClientManifest parseClientManifest(std::string_view text);

// The published file list, strictly: every line that holds more than white
// space must be a record of three tab-separated fields whose third (after
// stripping) is 32 hexadecimal digits. Fails naming the first line that is
// not; an update must never go ahead on a list it cannot fully read.
platform::Result<ClientManifest> parsePublishedClientManifest(std::string_view text);

// The published file list exactly as it came: download/client.txt below
// endpoints.clientRawBaseUrl, bounded as a file list (endpoints.limits).
// Fails, saying why, when it cannot be had whole from a successful answer.
platform::Result<std::string> fetchRemoteClientManifestText(const Endpoints& endpoints);
// The same through a run's shared connections.
platform::Result<std::string> fetchRemoteClientManifestText(net::TransferSession& session, const Endpoints& endpoints);

// <clientFolder>/download/client.txt; empty when missing or unreadable.
ClientManifest readLocalClientManifest(const std::filesystem::path& clientFolder);

// Published paths whose digest is missing from or different in the installed
// manifest. Paths only the installed manifest lists play no part.
std::vector<std::string> changedClientFiles(const ClientManifest& remote, const ClientManifest& local);

// Backslashes become slashes; the path is percent-encoded (every byte outside
// the unreserved characters, "/" and the sub-delimiters) and appended to
// endpoints.clientRawBaseUrl after one "/".
std::string clientFileUrl(const Endpoints& endpoints, std::string_view manifestPath);

// clientFolder + "/" + the path with backslashes turned into slashes (plain
// concatenation, not a path join).
std::string clientFileLocalPath(std::string_view clientFolder, std::string_view manifestPath);

}  // namespace velmora::client
