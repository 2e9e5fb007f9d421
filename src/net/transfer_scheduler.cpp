#include "net/transfer_scheduler.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace velmora::net {

namespace {

// The longest wait for network activity before the speed floor is looked at again.
constexpr auto kLongestPoll = std::chrono::milliseconds(250);

// "scheme://authority" of a URL: transfers with the same one can share
// connections. A URL without "://" is its own host (it fails anyway).
std::string hostOf(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}

}  // namespace

TransferScheduler::TransferScheduler(DownloadBatch& batch, TransferSession& session)
    : batch_(batch),
      session_(session),
      multi_(session.handles().multi.get()),
      // Large reads mean fewer write and progress calls per megabyte for
      // the few large files (the compatibility layer is gigabytes); many
      // small files side by side would only hold larger idle buffers.
      bufferSize_(batch.queue.size() <= 4 ? 256L * 1024L : 64L * 1024L) {}

TransferScheduler::~TransferScheduler() {
    for (Slot& slot : inFlight_) curl_multi_remove_handle(multi_, slot.transfer->handle());
}

void TransferScheduler::fail(std::string text) {
    if (!failed_) batch_.errorText = std::move(text);
    failed_ = true;
}

int TransferScheduler::slotsOf(const Host& host) const {
    return std::max(1, host.multiplexed ? batch_.streamsPerConnection : batch_.connectionsPerHost);
}

// Starts queued items, in order, while their host has a free slot. An item
// that must wait (no slot, or earlier items still running) holds back the
// ones behind it.
void TransferScheduler::startWhatFits() {
    while (!failed_ && !batch_.queue.empty()) {
        const DownloadItem& next = batch_.queue.front();
        if (next.afterEarlierItems && !inFlight_.empty()) return;
        Host& host = hosts_[hostOf(next.url)];
        if (host.inFlight >= slotsOf(host)) return;
        DownloadItem item = std::move(batch_.queue.front());
        batch_.queue.pop_front();
        if (item.range) {
            // The whole file came (or is coming) another way: nothing to fetch.
            if (item.rebuild->takenWhole) continue;  // counted with the whole file
            // A host that sends whole files for ranges gets one request per file.
            if (host.noRanges) item = wholeInstead(std::move(item));
        }
        start(std::move(item), host);
    }
}

DownloadItem TransferScheduler::wholeInstead(DownloadItem item) {
    item.rebuild->takenWhole = true;
    item.range.reset();
    item.rebuild = nullptr;
    return item;
}

void TransferScheduler::start(DownloadItem item, Host& host) {
    Slot& slot = inFlight_.emplace_back();
    slot.scheduler = this;
    slot.host = &host;
    // Until a host has answered, wait for its first connection to say
    // whether it multiplexes rather than opening a connection per transfer
    // at once. A host known to take one transfer per connection gets new
    // connections right away.
    Transfer::Setup setup{
        .url = item.url, .bufferSize = bufferSize_, .pipeWait = !host.versionKnown || host.multiplexed};
    platform::Result<std::unique_ptr<Transfer>> prepared =
        Transfer::prepare(std::move(item), std::move(setup), slot, session_, batch_.limits);
    if (!prepared.ok()) {
        inFlight_.pop_back();
        return fail(prepared.error().description);
    }
    slot.transfer = std::move(prepared).value();
    slot.order = started_++;
    slot.window = Window{Clock::now(), 0};
    if (host.inFlight == 0) host.window = Window{Clock::now(), host.received};
    ++host.inFlight;
    curl_easy_setopt(slot.transfer->handle(), CURLOPT_PRIVATE, &slot);
    if (curl_multi_add_handle(multi_, slot.transfer->handle()) != CURLM_OK) {
        --host.inFlight;
        inFlight_.pop_back();
        fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    }
}

void TransferScheduler::report() {
    DownloadBatch::Sizes sizes = batch_.queuedSizes();
    double fractions = 0;
    std::uint64_t bytes = 0;
    std::uint64_t resumed = 0;
    for (const Slot& slot : inFlight_) {
        const Transfer& transfer = *slot.transfer;
        fractions += transfer.fraction();
        // Bytes of the items in transfer that are done: received and resumed.
        bytes += transfer.received() + transfer.resumedAt();
        resumed += transfer.resumedAt();
        sizes.add(transfer.length());
    }
    batch_.currentBytes = bytes;
    batch_.currentResumed_ = resumed;
    batch_.reportProgress(fractions, sizes);
}

// Lets a transfer go that libcurl is no longer running.
void TransferScheduler::release(Slot& slot) {
    inFlight_.remove_if([&](const Slot& s) { return &s == &slot; });
}

// A transfer libcurl is done with: checks it, puts its file in place,
// counts it, lets it go.
void TransferScheduler::finish(Slot& slot, CURLcode result) {
    Transfer& transfer = *slot.transfer;
    curl_multi_remove_handle(multi_, transfer.handle());
    --slot.host->inFlight;
    // Failing the item stops the batch, so nothing queued behind it (a
    // caller's record of what is installed, say) is taken as done.
    std::optional<std::string> failure = transfer.settle(result, batch_.limits);
    if (transfer.tookWhole() || transfer.rangeUnusable()) slot.host->noRanges = true;
    const DownloadItem& item = transfer.item();
    // A range of a file that came whole another way: its outcome does not matter.
    if (failure && item.range && !transfer.tookWhole() && item.rebuild->takenWhole) failure.reset();
    if (failure) {
        if (item.range && transfer.rangeUnusable() && !failed_ && fetchedWholeAgain_.insert(item.destination).second) {
            batch_.queue.push_front(wholeInstead(transfer.takeItem()));
        } else if (transfer.wholeAgain() && !failed_ && fetchedWholeAgain_.insert(transfer.item().destination).second) {
            // Nothing kept is left to continue: its next start asks for the whole file.
            transfer.forgetKeptBytes();
            batch_.queue.push_front(transfer.takeItem());
        } else {
            if (!failed_ && transfer.notAsSigned()) batch_.notAsSigned = true;
            fail(std::move(*failure));
        }
    } else {
        // A whole file counts; so does the last range of a rebuild (the file is here).
        const bool whole = !item.range || transfer.tookWhole();
        if (whole || (--batch_.rangesLeft_[item.rebuild] == 0 && !item.rebuild->takenWhole)) {
            ++batch_.completedCount;
        }
        batch_.completedBytes += transfer.received() + transfer.resumedAt();
        batch_.reusedBytes_ += transfer.resumedAt();
    }
    release(slot);
    report();
}

// A connection that receives less than the floor over its window fails the
// batch. Streams of a multiplexing host share their connection's window.
void TransferScheduler::checkSpeedFloor(Clock::time_point now) {
    const auto span = std::chrono::seconds(std::max(1L, batch_.limits.floorSeconds));
    const auto floorBytes = static_cast<std::uint64_t>(std::max(0L, batch_.limits.floorBytes));
    const auto tooSlow = [&](Window& window, std::uint64_t received) {
        if (now - window.start < span) return false;
        if (received - window.receivedAtStart < floorBytes) return true;
        window = Window{now, received};
        return false;
    };
    // The list is in start order, so the first transfer of a slow
    // multiplexing host is its oldest: it takes the failure.
    for (Slot& slot : inFlight_) {
        Host& host = *slot.host;
        if (host.multiplexed ? tooSlow(host.window, host.received) : tooSlow(slot.window, slot.transfer->received())) {
            return drop(slot, "Less than " + std::to_string(floorBytes) + " bytes arrived in " +
                                  std::to_string(span.count()) + " s (" + slot.transfer->url() + ")");
        }
    }
}

// Ends a transfer that failed while libcurl was still at it.
void TransferScheduler::drop(Slot& slot, std::string text) {
    curl_multi_remove_handle(multi_, slot.transfer->handle());
    --slot.host->inFlight;
    release(slot);
    fail(std::move(text));
}

// Stops every transfer still running and puts its item back at the front of
// the queue, in the order the items had.
void TransferScheduler::stopTheRest() {
    std::vector<Slot*> stopped;
    for (Slot& slot : inFlight_) {
        curl_multi_remove_handle(multi_, slot.transfer->handle());
        stopped.push_back(&slot);
    }
    std::sort(stopped.begin(), stopped.end(), [](const Slot* a, const Slot* b) { return a->order > b->order; });
    for (Slot* slot : stopped) batch_.queue.push_front(slot->transfer->takeItem());
    inFlight_.clear();
    batch_.currentBytes = 0;
    batch_.currentResumed_ = 0;
}

bool TransferScheduler::all() {
    for (;;) {
        startWhatFits();
        if (failed_ || inFlight_.empty()) break;

        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK) fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        bool finishedAny = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            void* slot = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
            finish(*static_cast<Slot*>(slot), message->data.result);
            finishedAny = true;
        }
        if (!failed_) checkSpeedFloor(Clock::now());
        if (failed_) break;
        if (finishedAny) continue;  // slots are free: fill them first
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(kLongestPoll.count()), nullptr);
    }
    if (failed_) {
        stopTheRest();
        return false;
    }
    return true;
}

void TransferScheduler::Slot::protocolKnown(long httpVersion) {
    host->versionKnown = true;
    if (httpVersion >= CURL_HTTP_VERSION_2_0 && !host->multiplexed) {
        host->multiplexed = true;
        host->window = Window{Clock::now(), host->received};
    }
}

void TransferScheduler::Slot::lengthKnown(std::uint64_t length) {
    if (scheduler->batch_.totalCount == 1) scheduler->batch_.currentLength = length;
}

void TransferScheduler::Slot::progressed(std::uint64_t grown) {
    host->received += grown;
    scheduler->report();
}

void TransferScheduler::Slot::paused() {
    const Clock::time_point now = Clock::now();
    window = Window{now, transfer->received()};
    host->window = Window{now, host->received};
}

}  // namespace velmora::net
