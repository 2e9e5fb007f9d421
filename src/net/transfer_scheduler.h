#pragma once

// The scheduling side of a batch download, internal to this folder: which
// queued item starts when, on which host, over how many connections or
// streams, the speed floor over each connection, and the batch's progress.
// Each item's answer is a Transfer (net/transfer.h); the scheduler starts
// them, hears how they go, and decides from their outcome what comes next.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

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

    struct Host {
        bool multiplexed = false;
        bool versionKnown = false;  // an answer came: whether it multiplexes is known
        int inFlight = 0;
        // It answered a range with the whole file: no more ranges this run.
        bool noRanges = false;
        // Everything received from the host while it multiplexes, and the
        // floor's window over it: its streams share one connection.
        std::uint64_t received = 0;
        Window window;
    };

    // A transfer in flight and what the scheduler keeps of it.
    struct Slot final : Transfer::Events {
        TransferScheduler* scheduler = nullptr;
        std::size_t order = 0;  // place in the run's queue
        Host* host = nullptr;
        Window window;  // the floor's window while the host does not multiplex
        std::unique_ptr<Transfer> transfer;

        void protocolKnown(long httpVersion) override;
        void lengthKnown(std::uint64_t length) override;
        void progressed(std::uint64_t grown) override;
        void paused() override;
    };

    void fail(std::string text);
    int slotsOf(const Host& host) const;
    void startWhatFits();
    void start(DownloadItem item, Host& host);
    // A range item turned into the whole file's download, its rebuild
    // marked as taken whole.
    static DownloadItem wholeInstead(DownloadItem item);
    void finish(Slot& slot, CURLcode result);
    void checkSpeedFloor(Clock::time_point now);
    void drop(Slot& slot, std::string text);
    void release(Slot& slot);
    void stopTheRest();
    void report();

    DownloadBatch& batch_;
    TransferSession& session_;
    CURLM* multi_;
    std::map<std::string, Host> hosts_;
    std::list<Slot> inFlight_;
    std::size_t started_ = 0;
    long bufferSize_;
    bool failed_ = false;
    // Destinations fetched whole again after a resume that did not fit:
    // once each per run, so a server that keeps changing ends the run.
    std::set<std::filesystem::path> fetchedWholeAgain_;
};

}  // namespace velmora::net
