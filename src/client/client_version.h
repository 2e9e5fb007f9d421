#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/endpoints.h"
#include "client/published_layout.h"
#include "net/text_fetch.h"
#include "net/transfer_session.h"
#include "platform/error.h"

namespace velmora::client {

// Stands for a version that could not be obtained, on either side. Never a
// valid version: two sides that both hold it are not equal.
inline constexpr std::string_view kVersionErrorMarker = "error-version-client";

// The published version text exactly as it came: the whole body of
// download/version.txt below endpoints.clientRawBaseUrl, bounded as a
// version text (endpoints.limits). Fails, saying why, when it cannot be had
// whole from a successful answer.
platform::Result<std::string> fetchRemoteClientVersionText(const Endpoints& endpoints);
// The same through a run's shared connections.
platform::Result<std::string> fetchRemoteClientVersionText(net::TransferSession& session, const Endpoints& endpoints);
// The same as a request, to fetch alongside other texts (net::fetchTexts).
net::TextRequest remoteClientVersionRequest(const Endpoints& endpoints);

// The installed version: the first line of <clientFolder>/download/version.txt,
// stripped; the marker when the file is missing, unreadable or empty.
std::string readLocalClientVersion(const std::filesystem::path& clientFolder);

// Whether the installed client is the published one: the published text,
// stripped, equals readLocalClientVersion(clientFolder), and neither is the marker.
bool isClientUpToDate(std::string_view publishedText, const std::filesystem::path& clientFolder);

}  // namespace velmora::client
