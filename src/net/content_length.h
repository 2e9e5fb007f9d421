#pragma once

// The lengths of files on a server, asked with HEAD before anything is
// fetched: what a download would cost, where nothing else tells.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/transfer_limits.h"
#include "net/transfer_session.h"

namespace velmora::net {

// How many HEAD requests are in flight at once.
inline constexpr std::size_t kLengthsAtOnce = 16;

// Asks each of `urls` for its length with HEAD, in order, kLengthsAtOnce at a
// time side by side through the session's connections (streams of one
// connection where the host multiplexes): redirects followed within the
// limits, each answer within limits.versionTextSeconds. One entry per URL:
// the Content-Length of an answer of 200 to 299, or nothing for a URL that
// was not asked or gave no length (an error status, such as a server's
// refusal of HEAD, no Content-Length, no answer). Asking stops after the
// round in which the lengths add up to more than `enough`, or in which a
// URL gave no length: either way the sum the caller wants is settled.
std::vector<std::optional<std::uint64_t>> fetchLengths(TransferSession& session, std::span<const std::string> urls,
                                                       std::uint64_t enough, const TransferLimits& limits = {});

}  // namespace velmora::net
