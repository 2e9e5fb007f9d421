#pragma once

// One answer of a batch download, internal to this folder: the easy handle
// that asks for a file, the sink its bytes go to, what an earlier attempt
// kept of it, the validators that guard continuing those bytes, and the
// checks of the whole once the answer is in. A transfer knows nothing of
// hosts, mirrors, the pool or the speed floor; whoever runs it (the
// scheduler) learns what it needs through Transfer::Events, and decides from
// the outcome what comes next.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "net/curl_easy.h"
#include "net/download_batch.h"
#include "net/file_sink.h"
#include "net/kept_partial.h"
#include "platform/error.h"
#include "platform/file_descriptor.h"

namespace velmora::net {

// The folder a sink starts from and the destination's path below it.
struct Placement {
    std::filesystem::path base;
    std::filesystem::path relative;
};

// Where a resumable item's bytes are kept, and what an earlier attempt left there.
struct Resume {
    // The folder below `base`; opened (and made) once something is kept there.
    std::filesystem::path base;
    std::filesystem::path relative;
    platform::FileDescriptor folder{-1};
    std::filesystem::path shownFolder;
    std::string name;
    // Where the range request starts; 0: the whole file is asked for.
    std::uint64_t from = 0;
    PartialRecord record;
    // The kept bytes came from another mirror: their validator means nothing
    // to this one, and only the digest check of the whole tells whether the
    // two servers' files are the same.
    bool otherMirror = false;
};

class Transfer {
public:
    // Whose fault a failure was, for the choice of what to try next.
    enum class Fault {
        None,
        // This machine: the disk, the destination, memory.
        Here,
        // The server could not be reached (connection refused, unknown name).
        Unreachable,
        // The server failed: an answer of 5xx or 429, TLS, a connection that
        // broke off or fell below the floor.
        Server,
        // The server lacks the file (another answer of 4xx).
        Missing,
        // The bytes were not the published or signed ones.
        NotAsPublished,
    };

    // What a transfer tells the one running it, from libcurl's callbacks
    // (nothing may be thrown back through them).
    class Events {
    public:
        // The first answer shows the protocol: `httpVersion` is libcurl's
        // CURL_HTTP_VERSION_* of the connection.
        virtual void protocolKnown(long httpVersion) = 0;
        // The answer named the file's whole length (kept bytes included).
        virtual void lengthKnown(std::uint64_t length) = 0;
        // More of the answer arrived (`grown` bytes, 0 when only the share
        // moved); received() and fraction() are the new figures.
        virtual void progressed(std::uint64_t grown) = 0;
        // Time went by that was not the connection's (the kept bytes were
        // handed to a slow feed): a speed measured across it is wrong.
        virtual void paused() = 0;
        // The player's pause or the speed limit held the answer back.
        virtual void held() = 0;

    protected:
        ~Events() = default;
    };

    // How the request is made; the same for every transfer of a run but the URL.
    struct Setup {
        // The URL asked for: the item's own or the same file elsewhere.
        std::string url;
        long bufferSize = 64L * 1024L;
        // Wait for a connection that may multiplex rather than open another.
        bool pipeWait = false;
        // Asked past the caches between here and the server: with
        // "Cache-Control: no-cache" and "Pragma: no-cache", and `cacheQuery`
        // (when not empty) added to the URL's query, so that a cache keyed
        // by the whole URL asks the origin. The kept bytes and their record
        // stay keyed by `url` alone.
        bool pastCaches = false;
        std::string cacheQuery{};
    };

    // Prepares `item`'s transfer from `setup.url`: where its file goes, and
    // its sink (a plain item) or what an earlier attempt kept of it (a
    // resumable one, whose sink opens once the answer shows how the file
    // comes). The handle is set up and ready for a multi handle.
    static platform::Result<std::unique_ptr<Transfer>> prepare(DownloadItem item, Setup setup, Events& events,
                                                               TransferSession& session, const TransferLimits& limits);

    ~Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* handle() const { return easy_.get(); }
    const DownloadItem& item() const { return item_; }
    // Gives the item back (to be queued again); the transfer is done with.
    DownloadItem takeItem() { return std::move(item_); }
    const std::string& url() const { return setup_.url; }

    // Checks the finished answer (libcurl's `result`) and puts the file in
    // place; the reason when it failed.
    std::optional<std::string> settle(CURLcode result, const TransferLimits& limits);

    // Drops what an earlier attempt kept of the file: the next attempt asks
    // for the whole.
    void forgetKeptBytes();

    // Bytes of the answer received, and the kept bytes it continues (done,
    // never received).
    std::uint64_t received() const { return received_; }
    std::uint64_t resumedAt() const { return resumedAt_; }
    // The share of the file that is here, 0 to 1.
    double fraction() const { return fraction_; }
    // The file's whole length, once the answer (or the item) names it.
    const std::optional<std::uint64_t>& length() const { return length_; }
    // After a failure: whose fault it was.
    Fault fault() const { return fault_; }
    // After a failure: the bytes were not the signed ones.
    bool notAsSigned() const { return notAsSigned_; }
    // After a failure: the kept bytes could not be continued (the server's
    // file is no longer the one they came from) or the file they began did
    // not match; fetched whole, from its first byte, it may well succeed.
    bool wholeAgain() const { return wholeAgain_; }
    // A range item whose server answered with the whole file (a 200),
    // which went to the destination: the host sends no ranges.
    bool tookWhole() const { return tookWhole_; }
    // After a failure of a range item: the server's part was not the one
    // asked for (or a 416); the whole file may well come.
    bool rangeUnusable() const { return rangeUnusable_; }
    // A range item stopped because another one brought the whole file.
    bool superseded() const { return superseded_; }

private:
    Transfer(DownloadItem item, Setup setup, Events& events, Placement placement);

    platform::Status configure(TransferSession& session, const TransferLimits& limits);
    // Appends a request header; false when memory ran out (the list stays).
    bool addHeader(const std::string& header);
    platform::Status openSinkForAnswer();
    platform::Status openRangeAnswer();
    std::optional<std::string> settleRange(CURLcode result, const TransferLimits& limits);
    std::size_t take(char* data, std::size_t size);
    int advance(curl_off_t downloadTotal, curl_off_t downloadNow);
    static std::size_t onData(char* data, std::size_t size, std::size_t count, void* target);
    static int onProgress(void* target, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t uploadTotal,
                          curl_off_t uploadNow);

    struct CurlSlistFree {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    DownloadItem item_;
    Setup setup_;
    Events& events_;
    TransferSession* session_ = nullptr;
    Placement placement_;
    // Set for a resumable item.
    std::optional<Resume> resume_;
    std::unique_ptr<curl_slist, CurlSlistFree> headers_;  // outlives `easy_`
    detail::CurlEasy easy_;
    std::optional<FileSink> sink_;
    // Kept bytes the file continues, and the file's whole length then.
    std::uint64_t resumedAt_ = 0;
    std::optional<std::uint64_t> resumedLength_;
    // Why the sink stopped taking bytes (a full disk, say).
    std::optional<platform::Error> writeError_;
    Fault fault_ = Fault::None;
    bool notAsSigned_ = false;
    bool wholeAgain_ = false;
    std::uint64_t received_ = 0;
    double fraction_ = 0;
    std::optional<std::uint64_t> length_;
    bool versionKnown_ = false;
    bool spaceChecked_ = false;  // see DownloadItem::freeSpaceFactor
    // A range item: where its next byte goes once a fitting 206 came.
    std::optional<std::uint64_t> rangeAt_;
    bool tookWhole_ = false;
    bool rangeUnusable_ = false;
    bool superseded_ = false;
};

}  // namespace velmora::net
