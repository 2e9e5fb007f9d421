#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "client/endpoints.h"
#include "client/published_layout.h"
#include "net/transfer_session.h"

namespace velmora::client {

// Stands for a version that could not be obtained, on either side. Never a
// valid version: two sides that both hold it are not equal.
inline constexpr std::string_view kVersionErrorMarker = "error-version-client";

// The published version: the whole body of download/version.txt below
// endpoints.clientRawBaseUrl, stripped; the marker when nothing came.
std::string fetchRemoteClientVersion(const Endpoints& endpoints);
// The same through a run's shared connections.
std::string fetchRemoteClientVersion(net::TransferSession& session, const Endpoints& endpoints);

// The installed version: the first line of <clientFolder>/download/version.txt,
// stripped; the marker when the file is missing, unreadable or empty.
std::string readLocalClientVersion(const std::filesystem::path& clientFolder);

// Fetches the remote version first, then reads the local one; true only when
// both are equal and not the marker.
bool isClientUpToDate(const Endpoints& endpoints, const std::filesystem::path& clientFolder);
bool isClientUpToDate(net::TransferSession& session, const Endpoints& endpoints,
                      const std::filesystem::path& clientFolder);

}  // namespace velmora::client
