#pragma once

#include <optional>
#include <string>

#include "net/transfer_session.h"

namespace velmora::net {

// GETs base + "/" + path and returns the body as it came, whatever the HTTP
// status; the part that arrived before a failure; or an empty string when
// nothing came. Connect limit 5 s, whole transfer 10 s, no redirects, TLS
// verified (against `caFile` when given).
std::string fetchUrlText(const std::string& base, const std::string& path, const std::string& caFile = {});
// The same through a run's shared connections (and the session's CA file).
std::string fetchUrlText(TransferSession& session, const std::string& base, const std::string& path);

// GETs `url` following redirects and returns the body, or nothing on any
// transport failure and on an HTTP status of 400 or more. TLS verified.
std::optional<std::string> readUrl(const std::string& url, const std::string& caFile = {});
std::optional<std::string> readUrl(TransferSession& session, const std::string& url);

}  // namespace velmora::net
