#pragma once

// The publisher's single-file download: one URL into one file through the
// launcher's own transfer code, so a publisher sees what a player's launcher
// would get (HTTP(S) only, certificates verified, an error answer is a
// failure and never a file).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"

namespace velmora::publisher {

// "<kilobytes> KB, <rate> KB/s" for `bytes` received in `seconds` (the rate
// is 0 until any time has passed). Kilobytes are 1024 bytes, a started one
// counted whole. With the file's
// length `total`: "<kilobytes> of <total> KB, about <n> s left, <rate> KB/s"
// (the time left once there is a rate; minutes from 100 s on).
std::string fetchProgressLine(std::uint64_t bytes, double seconds, std::optional<std::uint64_t> total = std::nullopt);

// Called as the bytes arrive, with the bytes so far, the file's length once
// the server has named it, and the seconds since the download started; once
// more with `complete` set when all are in.
using FetchProgress =
    std::function<void(std::uint64_t bytes, std::optional<std::uint64_t> total, double seconds, bool complete)>;

// Downloads `url` into `file`. The bytes go to "<file>.part" beside it, which
// replaces `file` only once the download is complete: a failed download
// leaves `file` as it was and removes the partial one. Returns the size.
// `caFile`, when given, replaces the system's certificate store.
platform::Result<std::uint64_t> fetchFile(const std::string& url, const std::filesystem::path& file,
                                          const FetchProgress& progress = {}, const std::string& caFile = {});

}  // namespace velmora::publisher
