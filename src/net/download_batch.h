#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "net/byte_range.h"
#include "net/file_sink.h"
#include "net/progress_handler.h"
#include "net/transfer_limits.h"
#include "net/transfer_session.h"

namespace velmora::net {

// Takes a download's bytes as they arrive, besides its file: an unpacker
// that works while the rest is still on its way. Each byte is given once, in
// order, from the file's first (bytes kept from an earlier attempt included).
// A feed that cannot take more stops taking bytes on its own; the download
// goes on regardless, and the caller asks the feed how it ended.
class ByteFeed {
public:
    virtual ~ByteFeed() = default;
    virtual void feed(const char* data, std::size_t size) = 0;

    // Gives the bytes of the file at `offset` to feed(), except those the
    // feed already had: another attempt for the same file (a mirror it moved
    // to, kept bytes continued) sends them again. Bytes after a gap are not
    // given: the feed then ends short and says so.
    void give(std::uint64_t offset, const char* data, std::size_t size) {
        if (offset > given_) return;
        const std::uint64_t had = given_ - offset;
        if (had >= size) return;
        given_ += size - had;
        feed(data + had, size - static_cast<std::size_t>(had));
    }
    // How many of the file's bytes the feed has had.
    std::uint64_t given() const { return given_; }

private:
    std::uint64_t given_ = 0;
};

// Ends the reason of a text or file that was not the published one when
// asked for the first time and again past the caches: a cache or a server
// still holds another release (one being published, most likely).
inline constexpr const char* kPastCachesToo = "also when asked past the caches";
// A file's reason then, followed by " (<url>)".
inline constexpr const char* kStillPublishedText =
    "The server's copy of the file is not the published one, also when asked past the caches";

// A file put together from byte ranges: a large client file rebuilt from
// the blocks the installed copy already holds (the caller wrote those into
// `file`), its missing ranges fetched by range items that point here.
struct RangeRebuild {
    FileSink* file = nullptr;  // not owned; written at the ranges' offsets
    // The whole file's length, as its index gives it: a part whose
    // Content-Range names another length is not of this file.
    std::uint64_t length = 0;
    // Set by the batch when a server answered a range with the whole file
    // (a 200), which then went to the item's destination, checked like any
    // download: `file` is not needed any more.
    bool takenWhole = false;
};

struct DownloadItem {
    std::string url;                       // complete URL, handed to libcurl unchanged
    std::vector<std::string> otherUrls{};  // the same file on other mirrors, in the publisher's order
    std::filesystem::path destination;     // file to create; parents are created
    // The published MD5 of the file's bytes (32 hex digits, either case). The
    // bytes are hashed as they are written, and a file that differs fails its
    // item. Empty, or any text that is not such a digest: nothing is checked.
    std::string expectedMd5{};
    // The folder the item may change, when `destination` lies below it: no
    // link in `destination`'s folders below it is followed, and a file or
    // link in their way is replaced. Empty: the destination's folder, whose
    // own path is taken as it is.
    std::filesystem::path within{};
    // Starts only once every item queued before it has completed (the files
    // that record what the others installed come last so).
    bool afterEarlierItems = false;
    // Resuming. When set, a folder below the destination's base (`within`,
    // else the destination's folder): an answer that carries a validator (a
    // strong ETag, else Last-Modified) and announces a length of at least
    // `resumableFrom` bytes is written there (the folder is made then), and
    // kept when the transfer
    // breaks off, with a record of the URL (and so the mirror) and the
    // validator it came from. The next attempt for the same destination from
    // the same URL asks for the rest with Range, guarded by If-Range: a 206 that continues exactly
    // where the kept bytes end, of the recorded length and validator, is
    // appended to them (the digest check still covers the whole file); a
    // 200 (a server without ranges, or a file that changed) starts from
    // zero. A 206 that does not continue them (a server that ignores
    // If-Range), a 416, or a resumed file that fails its digest drops the
    // kept bytes, and the whole file is fetched again in the same run, once
    // per item and run (not for a file whose failed bytes went to `alsoTo`);
    // a second failure fails the item. Any other answer is taken whole.
    // From another of the item's URLs (another mirror, whose validators are
    // its own), the kept bytes are continued only when `expectedMd5` or
    // `expectedSha256` checks the whole file: Range without If-Range, and a
    // 206 is taken when its Content-Range continues them with the recorded
    // length; the digest decides, and a mismatch fetches the whole file
    // once, as above. Without a digest the kept bytes are dropped there and
    // the whole file is asked for: nothing joins what nothing checks.
    std::filesystem::path partialFolder{};
    std::uint64_t resumableFrom = 0;
    // When not 0: once the answer announces its length, the destination's
    // file system must have this many times that length free (the download
    // and what it unpacks to), or the item fails at once, before hundreds of
    // megabytes are written, with "Not enough free space in <folder>:
    // <needed> MB needed, <free> MB free".
    std::uint32_t freeSpaceFactor = 0;
    // A SHA-256 (64 lowercase hex digits) and length the file must have, from
    // a signed statement. Both are checked as the bytes are written (kept
    // bytes that are continued included), and no byte beyond the length is
    // taken. Empty / unset: not checked.
    std::string expectedSha256{};
    std::optional<std::uint64_t> expectedLength{};
    // The caller flushes the file system (platform::flushFileSystem) before
    // it records this file or what it unpacks to, so the item's file is put
    // in place without waiting for the disk: two flushes per file would hold
    // up every transfer of the batch, which runs on one thread, and an
    // archive that is unpacked and deleted need never reach the disk.
    bool flushedByCaller = false;
    // Also given the file's bytes as they arrive, each once whichever
    // mirror or attempt sends it (not owned; it must outlive the run).
    ByteFeed* alsoTo = nullptr;
    // A range item: only these bytes of the file at `url` are asked for
    // (one range, "Range: bytes=first-last", no If-Range: the result is
    // checked whole), and a 206 whose Content-Range is exactly that range of
    // a file of `rebuild->length` bytes is written into `rebuild->file` at
    // its offset. A 200 is the whole file: it goes to `destination` as the
    // item would without a range (checked against `expectedMd5`), marks the
    // rebuild `takenWhole`, and its host is asked for no more ranges in the
    // run: that host's range items of other rebuilds become whole downloads
    // of their files, one per file. A 206 of another range or length, or a
    // 416, fetches the whole file in the same way, once. Not resumable.
    std::optional<ByteRange> range{};
    RangeRebuild* rebuild = nullptr;  // not owned; set with `range`
};

// Downloads a queue of files side by side over shared connections: many
// streams on one connection where the server multiplexes (HTTP/2), else a
// small pool of connections per host (HTTP/1.1). Reports "<label> (<n> MB
// downloaded)", n the MiB received by this run, on a scale of 10000 to
// `progressHandler`: the bytes in place over the batch's size, the sizes not
// yet known counted as the average of those known (while none is known:
// finished items plus the received share of each item in transfer, over all
// items). The figures carry the whole size once every item's is known. Stops at the
// first failing item and leaves the reason in `errorText`. Used by one
// thread at a time.
//
// Mirrors: an item with `otherUrls` may come from any of its URLs, and the
// run learns as it goes. Each item starts on the least busy of its mirrors
// (scheme, host and port of the URL; the publisher's order breaks ties)
// that the run still uses. A mirror that refuses connections (or whose name
// does not resolve) is skipped for the rest of the run at once; one that
// fails TLS, answers 5xx or 429, breaks off or falls below the floor, after
// 3 such failures. A mirror that served a file whose MD5, or SHA-256 and
// length, did not match gets no more of the batch's files. A mirror that
// received under a tenth of the fastest other mirror's speed over the last
// 2 seconds (the bytes of all its transfers) gets no new transfers while
// another can take them, and its transfers move (see `partialFolder` for
// what they keep). While no other mirror has been measured, one whose
// transfer would take more than five minutes more at that speed is set
// aside for an untried mirror the same way. An item that
// fails on a mirror for its server's reasons (any of the above, or another
// 4xx) is queued again for its next mirror; one left without a mirror fails
// the batch with `errorText` "<the first mirror's reason>" followed by one
// line per mirror, "<scheme://host:port>: <its reason>". Failures of this
// machine (the disk, memory) end the batch at once, whatever the mirrors.
// An item with one URL fails the batch with its reason alone, as always.
class DownloadBatch {
public:
    std::string errorText;
    std::deque<DownloadItem> queue;
    std::string label;
    DownloadProgressHandler* progressHandler = nullptr;  // not owned; may be null
    std::int32_t totalCount = 0;
    std::int32_t completedCount = 0;
    std::uint64_t completedBytes = 0;
    // Bytes received so far by the items in transfer.
    std::uint64_t currentBytes = 0;
    // The current item's length as the server gave it; 0 while unknown.
    std::uint64_t currentLength = 0;
    // Whether the latest failure was an item whose bytes were not the ones
    // its `expectedSha256` and `expectedLength` name.
    bool notAsSigned = false;

    // PEM file of trusted certificate authorities; empty: the system's store.
    // Used when the batch has no session of its own to share.
    std::string caFile;
    TransferLimits limits;
    // The run's shared connections (not owned; it must outlive every run).
    // Null: each run makes its own, trusting `caFile`.
    TransferSession* session = nullptr;
    // Transfers at a time to one host: one connection each over HTTP/1.1,
    // or streams of one connection once the host is seen to multiplex.
    int connectionsPerHost = 16;
    int streamsPerConnection = 100;

    void enqueue(DownloadItem item);

    // Files of the next run's work that are already in place (an earlier run
    // brought them): its reports count them as finished items and their bytes
    // as done. The next run() uses them once.
    void countAsDone(std::int32_t files, std::uint64_t bytes);

    // Downloads every queued item, starting them in queue order as slots
    // free up. True when the queue was emptied (also when it started empty).
    // False when an item failed: the transfers still running are stopped,
    // every item that did not complete except the failed one is back in the
    // queue in its order, and `errorText` holds the first failure's reason.
    // Each file arrives under a temporary name beside its destination and
    // replaces what is there (a file, a link, a folder) only once complete:
    // a failed or stopped item leaves the old file as it was and no partial
    // file (except a kept partial, see `partialFolder`). An item whose bytes
    // do not match its `expectedMd5` fails with "The downloaded file does
    // not match the published digest (<url>)"; one that fails its
    // `expectedSha256` or `expectedLength` fails with "The downloaded file
    // does not match the expected SHA-256 and length (<url>)" and sets
    // `notAsSigned`. Either is first asked for once more past the caches
    // (not an item with `alsoTo`); wrong again, its reason is
    // kStillPublishedText followed by " (<url>)".
    bool run();

private:
    std::int32_t doneBeforeCount_ = 0;
    std::uint64_t doneBeforeBytes_ = 0;
    // Of completedBytes, those that were in place before this run (files
    // reused, kept bytes resumed): not received.
    std::uint64_t reusedBytes_ = 0;
    // Of currentBytes, the kept bytes the items in transfer continue.
    std::uint64_t currentResumed_ = 0;

    // What is known of the sizes of the batch's items: the bytes of those
    // whose length is known (done, announced by the answer, or expected),
    // how many they are, and how many are not known yet.
    struct Sizes {
        std::uint64_t knownBytes = 0;
        std::int32_t knownItems = 0;
        std::int32_t unknownItems = 0;

        void add(const std::optional<std::uint64_t>& length) {
            if (length) {
                knownBytes += *length;
                ++knownItems;
            } else {
                ++unknownItems;
            }
        }
    };

    // The range items of each rebuild still to finish in this run: a
    // rebuilt file counts as one item, done when its last range is.
    std::map<const RangeRebuild*, std::int32_t> rangesLeft_;

    friend class TransferScheduler;
    Sizes queuedSizes() const;
    void reportProgress(double inFlightFractions, const Sizes& sizes) const;
};

}  // namespace velmora::net
