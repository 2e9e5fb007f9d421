#pragma once

// Large client files updated by blocks: the installed copy's blocks that the
// new file still holds are copied, and only the rest is fetched, as byte
// ranges, through the run's batch.
//
//     BlockRebuilds rebuilds;
//     for (auto& item : rebuilds.plan(run, paths, wholeItem)) run.batch->enqueue(item);
//     run.batch->run();
//     auto again = rebuilds.finish();  // files whose result did not match
//
// A file without an index (a 404, an older mirror), with an index that is
// not usable or not of the published file, or without an installed copy to
// take blocks from, is fetched whole, as before. A rebuilt file is checked
// against the published MD5 before it takes the installed file's place; one
// that does not match is fetched whole once more. The installed file stays
// in place until then, and a rebuild cut short leaves only a temporary file
// that the next run removes: it starts again from the installed file.

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "net/download_batch.h"
#include "net/file_sink.h"
#include "pipeline/run_context.h"

namespace velmora::pipeline {

class BlockRebuilds {
public:
    // Installed copies smaller than this are not worth an index request.
    static constexpr std::uint64_t kSmallestInstalledCopy = std::uint64_t{1} << 20;

    // The items that bring the files `paths` (published paths below the
    // client folder) up to date: for each whole item that `wholeItem` makes
    // (its url, destination, within and expectedMd5 are what a rebuild
    // uses), either range items of a rebuild or the whole item itself. The
    // indexes are fetched side by side through the run's connections.
    std::vector<net::DownloadItem> plan(const RunContext& run, const std::vector<std::string>& paths,
                                        const std::function<net::DownloadItem(const std::string&)>& wholeItem);

    // Once the batch has run: puts every rebuilt file in place, each checked
    // against its published MD5 and length (the caller flushes the file
    // system before it records them). Returns the whole items of the files
    // whose result did not match, to be fetched once more; fails only when a
    // file cannot be written.
    platform::Result<std::vector<net::DownloadItem>> finish();

    // Bytes taken from installed copies, and how many files are rebuilt.
    std::uint64_t reusedBytes() const { return reusedBytes_; }
    std::size_t count() const { return rebuilds_.size(); }

private:
    struct Rebuild {
        net::DownloadItem whole;
        net::FileSink file;
        net::RangeRebuild target;
    };
    std::list<Rebuild> rebuilds_;
    std::uint64_t reusedBytes_ = 0;
};

}  // namespace velmora::pipeline
