#include "pipeline/client/block_rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <utility>

#include "client/block_index.h"
#include "net/content_digest.h"
#include "net/text_fetch.h"
#include "pipeline/client/block_reuse.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/folder_tree.h"

namespace velmora::pipeline {

namespace {

namespace fs = std::filesystem;

// The installed copy of `item`'s file, opened for reading without following
// a link anywhere below the item's folder, when it is a regular file of at
// least `smallest` bytes.
platform::FileDescriptor openInstalledCopy(const net::DownloadItem& item, std::uint64_t smallest) {
    if (item.within.empty()) return platform::FileDescriptor(-1);
    const fs::path relative = item.destination.lexically_relative(item.within);
    if (!platform::isPlainRelativePath(relative) || relative.empty()) return platform::FileDescriptor(-1);
    platform::Result<platform::FileDescriptor> folder = platform::openFolderBelow(item.within, relative.parent_path());
    if (!folder.ok()) return platform::FileDescriptor(-1);
    platform::FileDescriptor file(
        ::openat(folder.value().get(), relative.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) < smallest) {
        return platform::FileDescriptor(-1);
    }
    return file;
}

// Puts the installed copy's blocks into a rebuilt file. Where the file began
// as a clone of the installed copy, a block found at its old place is there
// already, and a run of blocks moved to places aligned to the file system's
// blocks is cloned to them in one call; every other block is written.
class BlockPlacer {
public:
    BlockPlacer(net::FileSink& sink, int installed, bool cloned, const struct stat& installedInfo)
        : sink_(sink),
          installed_(installed),
          cloned_(cloned),
          installedLength_(static_cast<std::uint64_t>(installedInfo.st_size)),
          alignment_(static_cast<std::uint64_t>(std::max<blksize_t>(installedInfo.st_blksize, 512))) {}

    platform::Status place(std::uint64_t from, std::uint64_t at, const unsigned char* data, std::size_t length) {
        if (cloned_ && from == at) return {};
        if (!cloned_ || !clonable(from, at, length)) return sink_.writeAt(at, data, length);
        if (pending_.length > 0 && pending_.from + pending_.length == from && pending_.at + pending_.length == at) {
            pending_.length += length;
            return {};
        }
        if (platform::Status done = finish(); !done.ok()) return done;
        pending_ = {.from = from, .at = at, .length = length};
        return {};
    }

    // Clones the run of blocks still pending, or copies it where the file
    // system refuses (a refused clone never fails the rebuild).
    platform::Status finish() {
        const Run run = std::exchange(pending_, {});
        if (run.length == 0 || sink_.cloneAt(installed_, run.from, run.at, run.length)) return {};
        std::vector<unsigned char> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(run.length, 1 << 20)));
        for (std::uint64_t done = 0; done < run.length;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), run.length - done));
            if (platform::readAt(installed_, bytes.data(), want, run.from + done) != static_cast<ssize_t>(want)) {
                return platform::makeErrnoError(errno == 0 ? EIO : errno, "Cannot read", "the installed file");
            }
            if (platform::Status written = sink_.writeAt(run.at + done, bytes.data(), want); !written.ok()) {
                return written;
            }
            done += want;
        }
        return {};
    }

private:
    // Offsets on the file system's block grid, and a length on it too
    // unless the blocks end the installed copy.
    bool clonable(std::uint64_t from, std::uint64_t at, std::size_t length) const {
        return from % alignment_ == 0 && at % alignment_ == 0 &&
               (length % alignment_ == 0 || from + length == installedLength_);
    }

    struct Run {
        std::uint64_t from = 0;
        std::uint64_t at = 0;
        std::uint64_t length = 0;
    };
    net::FileSink& sink_;
    const int installed_;
    const bool cloned_;
    const std::uint64_t installedLength_;
    const std::uint64_t alignment_;
    Run pending_;
};

// A fresh temporary file for `whole`'s rebuild: a clone of the installed
// copy where its file system shares blocks, else an empty file.
platform::Result<net::FileSink> openRebuilt(const net::DownloadItem& whole, int installed, std::uint64_t length,
                                            bool& cloned) {
    const fs::path relative = whole.destination.lexically_relative(whole.within);
    platform::Result<net::FileSink> clone = net::FileSink::openClone(whole.within, relative, installed, length, false);
    cloned = clone.ok();
    if (cloned) return clone;
    return net::FileSink::open(whole.within, relative, false);
}

}  // namespace

std::uint64_t reuseBudget(std::uint64_t installedBytes, std::uint32_t blockSize) {
    return 2 * installedBytes + blockSize;
}

std::vector<net::ByteRange> joinRanges(std::vector<net::ByteRange> ranges, std::size_t most) {
    if (ranges.size() <= most || most == 0) return ranges;
    // The gaps between neighbours, smallest first; the smallest are filled
    // (their bytes fetched although the installed copy has them) until the
    // ranges are few enough.
    std::vector<std::pair<std::uint64_t, std::size_t>> gaps;  // length, index of the range after it
    gaps.reserve(ranges.size() - 1);
    for (std::size_t i = 1; i < ranges.size(); ++i) gaps.emplace_back(ranges[i].first - ranges[i - 1].end(), i);
    const std::size_t filled = ranges.size() - most;
    std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(filled - 1), gaps.end());
    std::vector<char> joined(ranges.size(), 0);
    for (std::size_t g = 0; g < filled; ++g) joined[gaps[g].second] = 1;
    std::vector<net::ByteRange> result;
    result.reserve(most);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (joined[i] != 0) {
            result.back().length = ranges[i].end() - result.back().first;
        } else {
            result.push_back(ranges[i]);
        }
    }
    return result;
}

void BlockRebuilds::ask(const RunContext& run, const std::vector<std::string>& paths, const WholeItem& wholeItem) {
    std::vector<std::string> asking;
    for (const std::string& path : paths) {
        if (asked_.contains(path)) continue;
        net::DownloadItem whole = wholeItem(path);
        platform::FileDescriptor installed = net::isMd5Hex(whole.expectedMd5) && run.transfers
                                                 ? openInstalledCopy(whole, kSmallestInstalledCopy)
                                                 : platform::FileDescriptor(-1);
        if (!installed.valid()) continue;
        asking.push_back(path);
        asked_.emplace(path, Asked{.whole = std::move(whole), .installed = std::move(installed), .index = {}});
    }
    // A missing or unusable index is no failure: the file comes whole. Each
    // mirror in turn is asked for the indexes the ones before it lacked (an
    // older mirror has the indexes of another release, or none).
    for (const std::string& base : indexBases_) {
        if (asking.empty()) break;
        std::vector<net::TextRequest> requests;
        requests.reserve(asking.size());
        for (const std::string& path : asking) {
            requests.push_back({.url = base + "/" + client::blockIndexUrlPath(asked_.at(path).whole.expectedMd5),
                                .userAgent = nullptr,
                                .followRedirects = true,
                                .connectSeconds = 0,
                                .maxBytes = client::kMostIndexBytes,
                                .totalSeconds = 0});
        }
        std::vector<platform::Result<std::string>> indexes =
            net::fetchTexts(*run.transfers, std::span<const net::TextRequest>(requests), run.endpoints.limits);
        std::vector<std::string> lacking;
        for (std::size_t i = 0; i < asking.size(); ++i) {
            Asked& asked = asked_.at(asking[i]);
            if (i < indexes.size() && indexes[i].ok()) {
                platform::Result<client::BlockIndex> index = client::parseBlockIndex(indexes[i].value());
                indexes[i] = std::string();  // not needed any more
                // An index of another file (or of another release of it) is no use.
                if (index.ok() && net::sameMd5(index.value().fileMd5Hex(), asked.whole.expectedMd5)) {
                    asked.index = std::move(index).value();
                    continue;
                }
            }
            lacking.push_back(asking[i]);
        }
        asking = std::move(lacking);
    }
}

std::vector<std::string> BlockRebuilds::prepare(const RunContext& run, const std::vector<std::string>& paths,
                                                const WholeItem& wholeItem) {
    ask(run, paths, wholeItem);
    std::vector<std::string> byBlocks;
    for (const std::string& path : paths) {
        if (const auto found = asked_.find(path); found != asked_.end() && found->second.index) {
            byBlocks.push_back(path);
        }
    }
    return byBlocks;
}

std::vector<net::DownloadItem> BlockRebuilds::plan(const RunContext& run, const std::vector<std::string>& paths,
                                                   const WholeItem& wholeItem) {
    ask(run, paths, wholeItem);
    std::vector<net::DownloadItem> items;
    for (const std::string& path : paths) {
        const auto found = asked_.find(path);
        if (found == asked_.end()) {
            items.push_back(wholeItem(path));
            continue;
        }
        rollOver(found->second, items);
        asked_.erase(found);
    }
    return items;
}

void BlockRebuilds::rollOver(Asked& asked, std::vector<net::DownloadItem>& items) {
    const auto wholeAfterAll = [&] { items.push_back(std::move(asked.whole)); };
    if (!asked.index) {
        wholeAfterAll();
        return;
    }
    const client::BlockIndex& index = *asked.index;
    const net::DownloadItem& whole = asked.whole;
    // The index is not signed: the length it claims must fit on the disk
    // before a byte of it is written, as for an archive.
    const platform::Result<std::uint64_t> free = platform::freeSpace(whole.destination.parent_path());
    struct stat installedInfo {};
    if ((free.ok() && free.value() < index.fileLength) || ::fstat(asked.installed.get(), &installedInfo) != 0) {
        wholeAfterAll();  // the whole download will say what is wrong
        return;
    }
    bool cloned = false;
    platform::Result<net::FileSink> file = openRebuilt(whole, asked.installed.get(), index.fileLength, cloned);
    if (!file.ok()) {
        wholeAfterAll();
        return;
    }
    file.value().limitLength(index.fileLength);
    net::FileSink& sink = file.value();
    // Blocks repeat (a file of zeros), but an index that has the installed
    // copy's blocks written more often than that could need makes the
    // launcher write what nobody fetched: such a rebuild stops, and the
    // file comes whole.
    const std::uint64_t mostReused = reuseBudget(static_cast<std::uint64_t>(installedInfo.st_size), index.blockSize);
    std::uint64_t reused = 0;
    BlockPlacer placer(sink, asked.installed.get(), cloned, installedInfo);
    platform::Result<BlockReuse> reuse =
        reuseBlocks(asked.installed.get(), index,
                    [&placer, &reused, mostReused](std::uint64_t from, std::uint64_t at, const unsigned char* data,
                                                   std::size_t length) {
                        reused += length;
                        if (reused > mostReused) {
                            return platform::Status(platform::Error{std::make_error_code(std::errc::file_too_large),
                                                                    "the index reuses the installed copy too often"});
                        }
                        return placer.place(from, at, data, length);
                    });
    if (platform::Status placed = reuse.ok() ? placer.finish() : platform::Status{}; !placed.ok()) {
        reuse = placed.error();
    }
    asked.installed = platform::FileDescriptor(-1);
    // An installed copy that cannot be read, or that shares nothing with
    // the new file: the whole file, resumable as before.
    if (!reuse.ok() || reuse.value().reusedBytes == 0) {
        wholeAfterAll();
        return;
    }
    std::vector<net::ByteRange> missing = joinRanges(std::move(reuse.value().missing), kMostRanges);
    std::uint64_t missingBytes = 0;
    for (const net::ByteRange& range : missing) missingBytes += range.length;
    // Little to gain: the whole file in one request.
    if (missingBytes > index.fileLength / 10 * 9) {
        wholeAfterAll();
        return;
    }
    reusedBytes_ += index.fileLength - missingBytes;
    Rebuild& rebuild =
        rebuilds_.emplace_back(Rebuild{.whole = std::move(asked.whole), .file = std::move(file).value(), .target = {}});
    rebuild.target.file = &rebuild.file;
    rebuild.target.length = index.fileLength;
    for (const net::ByteRange& range : missing) {
        net::DownloadItem part = rebuild.whole;
        part.partialFolder.clear();
        part.resumableFrom = 0;
        part.range = range;
        part.rebuild = &rebuild.target;
        items.push_back(std::move(part));
    }
}

platform::Result<std::vector<net::DownloadItem>> BlockRebuilds::finish() {
    std::vector<net::DownloadItem> again;
    for (Rebuild& rebuild : rebuilds_) {
        // A server that answered a range with the whole file: the batch put
        // that in place, checked; the blocks are not needed.
        if (rebuild.target.takenWhole) continue;
        platform::Status committed = rebuild.file.commit(
            {.length = rebuild.target.length, .md5 = rebuild.whole.expectedMd5}, net::FileSink::Flush::ByCaller);
        if (committed.ok()) continue;
        if (committed.error().is(net::FileSink::kDigestMismatch) ||
            committed.error().is(net::FileSink::kLengthMismatch)) {
            again.push_back(std::move(rebuild.whole));
            continue;
        }
        return committed.error();
    }
    rebuilds_.clear();
    return again;
}

}  // namespace velmora::pipeline
