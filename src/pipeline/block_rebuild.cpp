/*
 * Plans and completes block rebuilds of client files. ask() fetches the block index for each path
 * that has an openable installed copy and a hex MD5, and keeps an index in asked_ only when it
 * names that MD5. prepare() reports which paths have an index. plan() turns each path into either
 * its whole item or, through rollOver, a rebuild: reusable blocks are copied into a FileSink, and
 * range items are made for the rest. Those range items point into rebuilds_, which must outlive
 * the batch run; finish() then commits each file against its length and MD5.
 */
#include "pipeline/block_rebuild.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <span>
#include <utility>

#include "client/block_index.h"
#include "net/content_digest.h"
#include "net/text_fetch.h"
#include "pipeline/block_reuse.h"
#include "platform/file_descriptor.h"
#include "platform/folder_tree.h"

namespace velmora::pipeline {

namespace {

namespace fs = std::filesystem;

// The installed copy of `item`'s file, opened for reading without following
// a link anywhere below the item's folder, when it is a regular file of at
// least `smallest` bytes.
platform::FileDescriptor openInstalledCopy(const net::DownloadItem& item, std::uint64_t smallest) {
    // An item without a `within` folder gets no installed copy.
    if (item.within.empty()) return platform::FileDescriptor(-1);
    const fs::path relative = item.destination.lexically_relative(item.within);
    // Only a plain relative path below `within` is used; an empty one (a destination equal to
    // `within`) is refused too.
    if (!platform::isPlainRelativePath(relative) || relative.empty()) return platform::FileDescriptor(-1);
    platform::Result<platform::FileDescriptor> folder = platform::openFolderBelow(item.within, relative.parent_path());
    if (!folder.ok()) return platform::FileDescriptor(-1);
    // O_NOFOLLOW refuses a link as the last component; the folders above it were opened through
    // openFolderBelow.
    platform::FileDescriptor file(
        ::openat(folder.value().get(), relative.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    // fstat checks the very descriptor that will be read. With the 1 MiB bound, a 900 KiB copy is
    // skipped.
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) < smallest) {
        return platform::FileDescriptor(-1);
    }
    return file;
}

// The URL of the index of the file `item` fetches: download/blocks/<md5>
// beside the published manifest.
std::string indexUrl(const RunContext& run, const std::string& md5) {
    // The index is keyed only by the expected MD5, through blockIndexUrlPath under the client
    // mirror's base URL.
    return run.endpoints.clientRawBaseUrl + "/" + client::blockIndexUrlPath(md5);
}

}  // namespace

void BlockRebuilds::ask(const RunContext& run, const std::vector<std::string>& paths, const WholeItem& wholeItem) {
    std::vector<std::string> asking;
    std::vector<net::TextRequest> requests;
    for (const std::string& path : paths) {
        // A path is recorded only once its installed copy has been opened, so a path without one
        // is looked at again on a later call.
        if (asked_.contains(path)) continue;
        net::DownloadItem whole = wholeItem(path);
        // Without transfers in the run, or with an MD5 that is not hex, no index can be asked for.
        platform::FileDescriptor installed = net::isMd5Hex(whole.expectedMd5) && run.transfers
                                                 ? openInstalledCopy(whole, kSmallestInstalledCopy)
                                                 : platform::FileDescriptor(-1);
        if (!installed.valid()) continue;
        requests.push_back({.url = indexUrl(run, whole.expectedMd5),
                            .userAgent = nullptr,
                            .followRedirects = true,
                            .connectSeconds = 0,
                            .maxBytes = client::kMostIndexBytes,
                            .totalSeconds = 0});
        asking.push_back(path);
        // The installed descriptor stays open in asked_ until rollOver reads from it.
        asked_.emplace(path, Asked{.whole = std::move(whole), .installed = std::move(installed), .index = {}});
    }
    if (asking.empty()) return;

    // A missing or unusable index is no failure: the file comes whole.
    std::vector<platform::Result<std::string>> indexes =
        net::fetchTexts(*run.transfers, std::span<const net::TextRequest>(requests), run.endpoints.limits);
    // indexes lines up with requests and therefore with asking; the second bound guards against a
    // shorter result.
    for (std::size_t i = 0; i < asking.size() && i < indexes.size(); ++i) {
        if (!indexes[i].ok()) continue;
        platform::Result<client::BlockIndex> index = client::parseBlockIndex(indexes[i].value());
        // Freeing the text keeps only the parsed index in memory as the loop goes on.
        indexes[i] = std::string();  // not needed any more
        Asked& asked = asked_.at(asking[i]);
        // An index of another file (or of another release of it) is no use.
        if (index.ok() && net::sameMd5(index.value().fileMd5Hex(), asked.whole.expectedMd5)) {
            asked.index = std::move(index).value();
        }
    }
}

// Unlike plan(), this leaves the entries in asked_, so a later plan() for the same paths reuses
// the fetched indexes without asking again.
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
        // A path never recorded by ask() is fetched whole.
        if (found == asked_.end()) {
            items.push_back(wholeItem(path));
            continue;
        }
        rollOver(found->second, items);
        // Erasing the entry means a later plan() considers the same path afresh.
        asked_.erase(found);
    }
    return items;
}

void BlockRebuilds::rollOver(Asked& asked, std::vector<net::DownloadItem>& items) {
    // The lambda moves asked.whole out, so on each path it is the last use of it.
    const auto wholeAfterAll = [&] { items.push_back(std::move(asked.whole)); };
    if (!asked.index) {
        wholeAfterAll();
        return;
    }
    const client::BlockIndex& index = *asked.index;
    const net::DownloadItem& whole = asked.whole;
    platform::Result<net::FileSink> file =
        net::FileSink::open(whole.within, whole.destination.lexically_relative(whole.within), false);
    if (!file.ok()) {
        wholeAfterAll();  // the whole download will say what is wrong
        return;
    }
    // Bounds the sink to the new file's length as the index gives it, which may differ from the
    // installed copy's.
    file.value().limitLength(index.fileLength);
    net::FileSink& sink = file.value();
    // reuseBlocks reads the installed copy and writes each matching block at its offset through
    // the lambda; its `missing` ranges are what remains to be fetched.
    platform::Result<BlockReuse> reuse = reuseBlocks(
        asked.installed.get(), index, [&sink](std::uint64_t at, const unsigned char* data, std::size_t length) {
            return sink.writeAt(at, data, length);
        });
    // The installed copy is closed as soon as its blocks are copied.
    asked.installed = platform::FileDescriptor(-1);
    // An installed copy that cannot be read, or that shares nothing with
    // the new file: the whole file, resumable as before.
    if (!reuse.ok() || reuse.value().reusedBytes == 0) {
        wholeAfterAll();
        return;
    }
    reusedBytes_ += reuse.value().reusedBytes;
    // emplace_back into a std::list keeps this element's address fixed while later rebuilds are
    // added, so the pointers set below stay valid until finish() clears the list.
    Rebuild& rebuild =
        rebuilds_.emplace_back(Rebuild{.whole = std::move(asked.whole), .file = std::move(file).value(), .target = {}});
    rebuild.target.file = &rebuild.file;
    rebuild.target.length = index.fileLength;
    for (const net::ByteRange& range : reuse.value().missing) {
        // Each missing range becomes a copy of the whole item carrying only that range. Partial
        // resume is cleared because the bytes go straight into the rebuild's file: missing ranges
        // [0, 4096) and [1 MiB, 1 MiB + 512) yield two items.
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
        // commit checks the written length and MD5 before the file takes the installed one's
        // place; flushing is left to the caller.
        platform::Status committed = rebuild.file.commit(
            {.length = rebuild.target.length, .md5 = rebuild.whole.expectedMd5}, net::FileSink::Flush::ByCaller);
        if (committed.ok()) continue;
        // Only a digest or length mismatch sends the file back for a whole fetch; any other commit
        // error ends finish() with that error.
        if (committed.error().is(net::FileSink::kDigestMismatch) ||
            committed.error().is(net::FileSink::kLengthMismatch)) {
            again.push_back(std::move(rebuild.whole));
            continue;
        }
        return committed.error();
    }
    // Clearing ends the life of every target that the range items pointed at.
    rebuilds_.clear();
    return again;
}

}  // namespace velmora::pipeline
