#pragma once

#include <optional>
#include <string>

namespace velmora::net {

// GETs base + "/" + path and returns the body as it came, whatever the HTTP
// status; the part that arrived before a failure; or an empty string when
// nothing came. Connect limit 5 s, whole transfer 10 s, no redirects, TLS
// verified (against `caFile` when given).
std::string fetchUrlText(const std::string& base, const std::string& path, const std::string& caFile = {});

// GETs `url` following redirects and returns the body, or nothing on any
// transport failure and on an HTTP status of 400 or more. TLS verified.
std::optional<std::string> readUrl(const std::string& url, const std::string& caFile = {});

}  // namespace velmora::net
