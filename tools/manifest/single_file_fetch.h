#pragma once

// The publisher's single-file download: one URL into one file through the
// launcher's own transfer code, so a publisher sees what a player's launcher
// would get (HTTP(S) only, certificates verified, an error answer is a
// failure and never a file).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/error.h"

namespace velmora::publisher {

// "<kilobytes> KB, <rate> KB/s" for `bytes` received in `seconds` (the rate
// is 0 until any time has passed). Kilobytes are 1024 bytes.
std::string fetchProgressLine(std::uint64_t bytes, double seconds);

// Called as the bytes arrive, with the bytes so far and the seconds since the
// download started; once more with `complete` set when all are in.
using FetchProgress = std::function<void(std::uint64_t bytes, double seconds, bool complete)>;

// Downloads `url` into `file`. The bytes go to "<file>.part" beside it, which
// replaces `file` only once the download is complete: a failed download
// leaves `file` as it was and removes the partial one. Returns the size.
// `caFile`, when given, replaces the system's certificate store.
platform::Result<std::uint64_t> fetchFile(const std::string& url, const std::filesystem::path& file,
                                          const FetchProgress& progress = {}, const std::string& caFile = {});

}  // namespace velmora::publisher
