#pragma once

// The scheduling side of a batch download, internal to this folder: which
// queued item starts when, from which mirror, over how many connections or
// streams, the speed floor over each connection, what the run learns of its
// mirrors, and the batch's progress. Each item's answer is a Transfer
// (net/transfer.h); the scheduler starts them, hears how they go, and
// decides from their outcome what comes next.
//
// Mirrors. An item may come from its `url` or any of its `otherUrls`; each
// URL's mirror is its scheme, host and port. An item starts on the least
// busy of its mirrors that has a free slot (the publisher's order breaks
// ties), among those the run has not given up on:
// - a mirror that refuses connections (or whose name is unknown) is skipped
//   for the rest of the run at once; one that fails TLS, answers 5xx or 429,
//   breaks off or falls below the floor, after 3 such failures;
// - a mirror that served a file whose digest (MD5, or SHA-256 and length)
//   does not match gets no more files of the batch (it has another release);
// - a mirror much slower than the others (under a tenth of the fastest
//   one's speed, its own over the last seconds) gets no new transfers while
//   another mirror can take them, and its transfers move to those. While no
//   other mirror has been measured (a single large file, say), one whose
//   transfer would take more than five minutes more at its recent speed is
//   set aside the same way for an untried mirror, and taken back should the
//   others prove much slower still.
// An item that fails on one mirror (any of the above, or a 4xx) is queued
// again for the next one; its kept bytes are continued there only when a
// digest checks the whole file (see Transfer). Failures of this machine (a
// full disk, say) end the batch as they always did. An item left without a
// mirror fails the batch with its first mirror's reason as the first line,
// then one line per mirror: "<mirror>: <reason>". With one URL per item,
// nothing of this applies: a failure fails the batch with its own reason.
//
// Caches. A file whose bytes are not the published ones may be a cache's
// copy of an earlier release (a CDN's edge, a caching proxy): before its
// mirror is taken for stale, it is asked for once more from the same URL
// past the caches (see Transfer::Setup::pastCaches), with the query
// "v=<the digest expected>"; a 4xx to that query gets one more try without
// it. Only a file that is wrong past the caches too marks its mirror stale,
// with kStillPublishedText's reason. Bytes handed to a feed cannot be taken
// back: such items are not asked again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/download_batch.h"
#include "net/transfer.h"

namespace velmora::net {

class TransferScheduler {
public:
    TransferScheduler(DownloadBatch& batch, TransferSession& session);
    ~TransferScheduler();
    TransferScheduler(const TransferScheduler&) = delete;
    TransferScheduler& operator=(const TransferScheduler&) = delete;

    // Runs the batch's queue to its end; see DownloadBatch::run().
    bool all();

private:
    using Clock = std::chrono::steady_clock;

    // Bytes received over a time window, for the speed floor.
    struct Window {
        Clock::time_point start;
        std::uint64_t receivedAtStart = 0;
    };

    // A mirror, or any host the batch's URLs name.
    struct Host {
        std::string name;  // "scheme://authority"
        bool multiplexed = false;
        bool versionKnown = false;  // an answer came: whether it multiplexes is known
        // An earlier answer of the run (not of this batch) came over HTTP/2.
        bool multiplexedInRun = false;
        int inFlight = 0;
        // It answered a range with the whole file: no more ranges this run.
        bool noRanges = false;
        // Everything received from the host, and the floor's window over it
        // while it multiplexes: its streams share one connection.
        std::uint64_t received = 0;
        Window window;
        // What the run learnt of it: no more transfers at all (`dead`), none
        // of this batch's files (`stale`), none while others can take them
        // (`slow`); and why, for the failure's detail.
        bool dead = false;
        bool stale = false;
        bool slow = false;
        // Set aside as `slow` before any other mirror could be compared
        // with it: taken back if the others prove much slower still.
        bool untested = false;
        int failures = 0;
        std::string reason;
        // Samples of `received` while it has transfers, oldest first, for
        // its recent speed; and the time it had transfers over the run
        // (since `busySince` while it has).
        std::deque<Window> samples;
        Clock::duration busyTime{};
        Clock::time_point busySince{};
    };

    // A transfer in flight and what the scheduler keeps of it.
    struct Slot final : Transfer::Events {
        TransferScheduler* scheduler = nullptr;
        std::size_t order = 0;  // place in the run's queue
        Host* host = nullptr;
        Window window;  // the floor's window while the host does not multiplex
        std::unique_ptr<Transfer> transfer;
        // Lived through a pause or a gap (see interrupt()).
        bool interrupted = false;

        void protocolKnown(long httpVersion) override;
        void lengthKnown(std::uint64_t length) override;
        void progressed(std::uint64_t grown) override;
        void paused() override;
        void held() override;
    };

    // What startWhatFits() can do with an item.
    struct Choice {
        enum class Kind { Start, Wait, NoMirror } kind = Kind::NoMirror;
        const std::string* url = nullptr;
        Host* host = nullptr;
    };

    void fail(std::string text);
    int slotsOf(const Host& host) const;
    Host& hostFor(const std::string& url);
    Choice choose(const DownloadItem& item);
    bool hasAnotherMirror(const DownloadItem& item);
    void startWhatFits();
    void start(DownloadItem item, const std::string& url, Host& host);
    // A range item turned into the whole file's download, its rebuild
    // marked as taken whole.
    static DownloadItem wholeInstead(DownloadItem item);
    void finish(Slot& slot, CURLcode result);
    static bool droppedMeanwhile(const Slot& slot);
    bool learnFrom(Slot& slot, Transfer::Fault fault, const std::string& reason);
    // Whether the failed `transfer` is asked for once more past the caches.
    bool askPastCaches(const Transfer& transfer);
    // The failure's reason, once a file was wrong past the caches too.
    std::string pastCachesReason(const Transfer& transfer, std::string reason) const;
    std::string failureText(const DownloadItem& item, const std::string& reason) const;
    void checkSpeedFloor(Clock::time_point now);
    void checkMirrorSpeeds(Clock::time_point now);
    bool anotherFastMirror(const DownloadItem& item, const Host& slow);
    // Whether a transfer of `host` with another mirror to go to would take
    // longer than kHopelessSeconds more at `recentSpeed` bytes a second.
    bool hopeless(const Host& host, double recentSpeed);
    void drop(Slot& slot, const std::string& text);
    void letGo(Slot& slot);
    void release(Slot& slot);
    void requeue(std::vector<Slot*> slots);
    void stopTheRest();
    void report();
    void interrupt(Clock::time_point now);
    void spareHeld();

    DownloadBatch& batch_;
    TransferSession& session_;
    CURLM* multi_;
    std::map<std::string, Host> hosts_;
    std::list<Slot> inFlight_;
    std::size_t started_ = 0;
    long bufferSize_;
    // Some item has other mirrors (see slotsOf).
    bool withMirrors_;
    bool failed_ = false;
    // Destinations fetched whole again after a resume that did not fit:
    // once each per run, so a server that keeps changing ends the run.
    std::set<std::filesystem::path> fetchedWholeAgain_;
    // Per destination: the URL asked again past the caches, with what query
    // (empty once dropped), and whether that request is still to start.
    struct PastCaches {
        std::string url;
        std::string query;
        bool pending = true;
    };
    std::map<std::filesystem::path, PastCaches> pastCaches_;
    // Per destination: the mirrors it failed on in this run, and why.
    std::map<std::filesystem::path, std::map<std::string, std::string>> failedOn_;
    Clock::time_point lastSample_{};
    // When the loop's latest turn had run libcurl.
    Clock::time_point lastTurn_{};
};

}  // namespace velmora::net
