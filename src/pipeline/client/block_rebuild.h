#pragma once

// Large client files updated by blocks: the installed copy's blocks that the
// new file still holds are copied, and only the rest is fetched, as byte
// ranges, through the run's batch.
//
//     BlockRebuilds rebuilds(indexBases);
//     auto byBlocks = rebuilds.prepare(run, changed, wholeItem);  // need no check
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
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/block_index.h"

#include "net/download_batch.h"
#include "net/file_sink.h"
#include "pipeline/run/run_context.h"
#include "platform/file_descriptor.h"

namespace velmora::pipeline {

// An index is not signed, so a rebuild's cost is bounded whatever it
// claims: at most reuseBudget() bytes are taken from the installed copy (an
// index that has them written more often makes the file come whole), the
// length it claims must fit on the disk first, and its missing bytes come
// in at most kMostRanges requests (the nearest neighbours joined).
std::uint64_t reuseBudget(std::uint64_t installedBytes, std::uint32_t blockSize);
// `ranges` (in file order, apart) joined across their smallest gaps until
// at most `most` remain.
std::vector<net::ByteRange> joinRanges(std::vector<net::ByteRange> ranges, std::size_t most);

class BlockRebuilds {
public:
    // Installed copies smaller than this are not worth an index request.
    static constexpr std::uint64_t kSmallestInstalledCopy = std::uint64_t{1} << 20;
    // The most range requests for one file.
    static constexpr std::size_t kMostRanges = 1024;

    using WholeItem = std::function<net::DownloadItem(const std::string&)>;

    // Indexes are asked of `indexBases` (the client's mirrors' base URLs, the
    // one whose file list was taken first), each in turn for those the ones
    // before it lacked.
    explicit BlockRebuilds(std::vector<std::string> indexBases) : indexBases_(std::move(indexBases)) {}

    // Before the installed files are hashed: fetches, side by side through
    // the run's connections, the indexes of those of `paths` (published
    // paths below the client folder whose published digest changed) that
    // have an installed copy worth rolling over. Returns the paths with a
    // usable index, in the order given: they need no hashing of their own,
    // as the rolling pass reads the installed copy anyway and the rebuilt
    // file is checked against its MD5 (a copy that is already right is
    // rebuilt from itself). plan() rebuilds them; the others are not asked
    // for their index again.
    std::vector<std::string> prepare(const RunContext& run, const std::vector<std::string>& paths,
                                     const WholeItem& wholeItem);

    // The items that bring the files `paths` up to date: for each whole item
    // that `wholeItem` makes (its url, destination, within and expectedMd5
    // are what a rebuild uses), either range items of a rebuild or the whole
    // item itself. The indexes prepare() did not ask for are fetched side by
    // side through the run's connections.
    std::vector<net::DownloadItem> plan(const RunContext& run, const std::vector<std::string>& paths,
                                        const WholeItem& wholeItem);

    // Once the batch has run: puts every rebuilt file in place, each checked
    // against its published MD5 and length (the caller flushes the file
    // system before it records them). Returns the whole items of the files
    // whose result did not match, to be fetched once more; fails only when a
    // file cannot be written.
    platform::Result<std::vector<net::DownloadItem>> finish();

    // The length the index prepare() took for `path` gives the published
    // file; nothing when it took none.
    std::optional<std::uint64_t> indexedLength(const std::string& path) const {
        const auto asked = asked_.find(path);
        if (asked == asked_.end() || !asked->second.index) return std::nullopt;
        return asked->second.index->fileLength;
    }

    // Bytes taken from installed copies, and how many files are rebuilt.
    std::uint64_t reusedBytes() const { return reusedBytes_; }
    std::size_t count() const { return rebuilds_.size(); }

private:
    // A file whose index was asked for: its installed copy, and the index
    // when one usable for the published file came.
    struct Asked {
        net::DownloadItem whole;
        platform::FileDescriptor installed;
        std::optional<client::BlockIndex> index;
    };
    // Asks for the indexes of `paths` (those not asked before); the paths
    // without an installed copy to roll over are left out.
    void ask(const RunContext& run, const std::vector<std::string>& paths, const WholeItem& wholeItem);
    // The range items of `asked`'s rebuild, or its whole item.
    void rollOver(Asked& asked, std::vector<net::DownloadItem>& items);

    struct Rebuild {
        net::DownloadItem whole;
        net::FileSink file;
        net::RangeRebuild target;
    };
    std::vector<std::string> indexBases_;
    std::map<std::string, Asked> asked_;
    std::list<Rebuild> rebuilds_;
    std::uint64_t reusedBytes_ = 0;
};

}  // namespace velmora::pipeline
