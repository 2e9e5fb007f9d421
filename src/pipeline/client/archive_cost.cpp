/*
 * Decides whether one archive download costs fewer bytes than fetching the given files one by one,
 * each costed at its length plus kRequestBytes. Lengths known at hand are summed first, with an
 * early exit once the sum passes the archive's length; only the unknown ones are then asked for,
 * limited to what remains of that length. An unknown archive or file length favours the archive.
 */
#include "pipeline/client/archive_cost.h"

#include <cstdint>

#include "net/content_length.h"

namespace velmora::pipeline {

namespace {

// A sum of lengths a server gave: it saturates rather than wraps.
std::uint64_t plus(std::uint64_t sum, std::uint64_t more) { return more > UINT64_MAX - sum ? UINT64_MAX : sum + more; }

}  // namespace

bool archiveCostsLess(const RunContext& run, const std::string& archiveUrl, const std::vector<std::string>& paths,
                      const FileCostSource& source) {
    const std::vector<std::string> archiveUrls{archiveUrl};
    const std::optional<std::uint64_t> archive =
        net::fetchLengths(*run.transfers, archiveUrls, UINT64_MAX, run.endpoints.limits).front();
    if (!archive) return true;

    std::uint64_t files = 0;
    std::vector<std::string> unknown;
    unknown.reserve(paths.size());
    for (const std::string& path : paths) {
        files = plus(files, kRequestBytes);
        if (const std::optional<std::uint64_t> length = source.knownLength(path)) {
            files = plus(files, *length);
        } else {
            unknown.push_back(source.url(path));
        }
        // Once the files cost more than the archive, no further length can change the answer, so
        // nothing more is fetched.
        if (files > *archive) return true;
    }
    // The loop above left files at most *archive, so this remaining budget cannot wrap below zero.
    const std::vector<std::optional<std::uint64_t>> lengths =
        net::fetchLengths(*run.transfers, unknown, *archive - files, run.endpoints.limits);
    for (const std::optional<std::uint64_t>& length : lengths) {
        if (!length) return true;
        files = plus(files, *length);
    }
    // Equal costs keep the single downloads: archive 10000 against two known files of 4000 each
    // (9024 with requests) gives false.
    return *archive < files;
}

}  // namespace velmora::pipeline
