#pragma once

// Internal to the pipeline: whether the client archive is the cheaper way to
// bring many changed files, measured in bytes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/run/run_context.h"

namespace velmora::pipeline {

// What one file fetched on its own costs besides its bytes: its request and
// the answer's headers.
inline constexpr std::uint64_t kRequestBytes = 512;

// How the cost of one file is found: its length where something at hand
// tells it (the installed copy, a block index), else its URL for a HEAD.
struct FileCostSource {
    std::function<std::optional<std::uint64_t>(const std::string&)> knownLength;
    std::function<std::string(const std::string&)> url;
};

// Whether the archive at `archiveUrl` should bring `paths` rather than a
// download of each: true when its length (from a HEAD) is smaller than what
// the files would cost, each its length and kRequestBytes. The lengths not
// known at hand are asked with HEAD, side by side through the run's
// connections, only until their sum passes the archive's. Where the cost
// cannot be told (an archive or a file whose server sends no length or
// refuses HEAD), true: the archive, as for any large update.
bool archiveCostsLess(const RunContext& run, const std::string& archiveUrl, const std::vector<std::string>& paths,
                      const FileCostSource& source);

}  // namespace velmora::pipeline
