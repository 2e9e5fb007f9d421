#include "net/transfer_scheduler.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace velmora::net {

namespace {

// The longest wait for network activity before the speed floor is looked at again.
constexpr auto kLongestPoll = std::chrono::milliseconds(250);

// The mirrors' recent speeds are measured over this window, from samples
// taken this often.
constexpr auto kSpeedWindow = std::chrono::seconds(2);
constexpr auto kSampleEvery = std::chrono::milliseconds(200);
// Failures (of TLS, 5xx, 429, a broken or too slow transfer) after which a
// mirror is given up for the run.
constexpr int kFailuresOfAMirror = 3;
// A mirror's speed over the run is taken as a measure once this much came.
constexpr std::uint64_t kMeasurableBytes = std::uint64_t{64} * 1024;
// While no other mirror has been measured, a mirror whose transfers would
// still take longer than this at its recent speed is set aside for one that
// has not been tried: a single large file on a mirror that drips would
// otherwise wait for the drip to end.
constexpr double kHopelessSeconds = 300;
// Connections to one server under the player's speed limit.
constexpr int kLimitedConnectionsPerHost = 2;

// The first line of a reason: one line per mirror in a failure's detail.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Every URL an item may come from, in the publisher's order.
std::vector<const std::string*> urlsOf(const DownloadItem& item) {
    std::vector<const std::string*> urls{&item.url};
    for (const std::string& url : item.otherUrls) urls.push_back(&url);
    return urls;
}

}  // namespace

TransferScheduler::TransferScheduler(DownloadBatch& batch, TransferSession& session)
    : batch_(batch),
      session_(session),
      multi_(session.handles().multi.get()),
      // Large reads mean fewer write and progress calls per megabyte for
      // the few large files (the compatibility layer is gigabytes); many
      // small files side by side would only hold larger idle buffers.
      bufferSize_(batch.queue.size() <= 4 ? 256L * 1024L : 64L * 1024L),
      withMirrors_(std::any_of(batch.queue.begin(), batch.queue.end(),
                               [](const DownloadItem& item) { return !item.otherUrls.empty(); })) {}

TransferScheduler::~TransferScheduler() {
    for (Slot& slot : inFlight_) detail::removeFromMulti(session_, slot.transfer->handle());
}

void TransferScheduler::fail(std::string text) {
    if (!failed_) batch_.errorText = std::move(text);
    failed_ = true;
}

int TransferScheduler::slotsOf(const Host& host) const {
    // What the run heard of a host counts where it is the only one: with
    // mirrors, each proves itself with its first answer of the batch before
    // it gets more than its first share (a dripping one would hold them).
    const bool streams = host.multiplexed || (host.multiplexedInRun && !withMirrors_);
    // Under the player's speed limit two connections carry it (HTTP/1.1,
    // also where the server multiplexes): each holds the bytes its server
    // sent ahead into its receive buffer, and many would hold together more
    // than the limit lets in for seconds.
    if (session_.control() && session_.control()->limit() != 0) {
        return std::clamp(batch_.connectionsPerHost, 1, kLimitedConnectionsPerHost);
    }
    return std::max(1, streams ? batch_.streamsPerConnection : batch_.connectionsPerHost);
}

TransferScheduler::Host& TransferScheduler::hostFor(const std::string& url) {
    std::string name = mirrorOf(url);
    Host& host = hosts_[name];
    if (host.name.empty()) {
        // Known from the run's earlier answers (the texts, the indexes).
        host.multiplexedInRun = session_.ok() && session_.handles().multiplexing.contains(name);
        host.name = std::move(name);
    }
    return host;
}

// Where `item` can start now: on the least busy of its mirrors with a free
// slot, the publisher's order breaking ties, among those the run still uses
// for it; a slow one only when no other is left.
TransferScheduler::Choice TransferScheduler::choose(const DownloadItem& item) {
    const auto failed = failedOn_.find(item.destination);
    Choice choice;
    for (const bool slowOnes : {false, true}) {
        bool usable = false;
        for (const std::string* url : urlsOf(item)) {
            Host& host = hostFor(*url);
            if (host.dead || host.stale || host.slow != slowOnes) continue;
            if (failed != failedOn_.end() && failed->second.contains(host.name)) continue;
            usable = true;
            if (host.inFlight >= slotsOf(host)) continue;
            if (choice.host == nullptr || host.inFlight < choice.host->inFlight) {
                choice = Choice{.kind = Choice::Kind::Start, .url = url, .host = &host};
            }
        }
        if (usable) {
            if (choice.host == nullptr) choice.kind = Choice::Kind::Wait;
            return choice;
        }
    }
    return choice;
}

// Whether a mirror is left for `item` after a failure (a slow one counts).
bool TransferScheduler::hasAnotherMirror(const DownloadItem& item) {
    const auto failed = failedOn_.find(item.destination);
    for (const std::string* url : urlsOf(item)) {
        Host& host = hostFor(*url);
        if (host.dead || host.stale) continue;
        if (failed != failedOn_.end() && failed->second.contains(host.name)) continue;
        return true;
    }
    return false;
}

// Starts queued items, in order, while one of their mirrors has a free slot.
// An item that must wait (no slot, or earlier items still running) holds
// back the ones behind it.
void TransferScheduler::startWhatFits() {
    while (!failed_ && !batch_.queue.empty()) {
        const DownloadItem& next = batch_.queue.front();
        if (next.afterEarlierItems && !inFlight_.empty()) return;
        const Choice choice = choose(next);
        if (choice.kind == Choice::Kind::Wait) return;
        std::string url = choice.url != nullptr ? *choice.url : std::string();
        DownloadItem item = std::move(batch_.queue.front());
        batch_.queue.pop_front();
        if (item.range) {
            // The whole file came (or is coming) another way: nothing to fetch.
            if (item.rebuild->takenWhole) continue;  // counted with the whole file
            // A host that sends whole files for ranges gets one request per file.
            if (choice.host != nullptr && choice.host->noRanges) item = wholeInstead(std::move(item));
        }
        if (choice.kind == Choice::Kind::NoMirror) return fail(failureText(item, {}));
        Host* host = choice.host;
        if (const auto again = pastCaches_.find(item.destination);
            again != pastCaches_.end() && again->second.pending) {
            // Asked again where the wrong bytes came from, not elsewhere.
            url = again->second.url;
            host = &hostFor(url);
        }
        start(std::move(item), url, *host);
    }
}

DownloadItem TransferScheduler::wholeInstead(DownloadItem item) {
    item.rebuild->takenWhole = true;
    item.range.reset();
    item.rebuild = nullptr;
    return item;
}

void TransferScheduler::start(DownloadItem item, const std::string& url, Host& host) {
    Slot& slot = inFlight_.emplace_back();
    slot.scheduler = this;
    slot.host = &host;
    // Until a host has answered, wait for its first connection to say
    // whether it multiplexes rather than opening a connection per transfer
    // at once. A host known to take one transfer per connection gets new
    // connections right away.
    Transfer::Setup setup{.url = url,
                          .bufferSize = bufferSize_,
                          .pipeWait = !host.versionKnown || host.multiplexed || host.multiplexedInRun,
                          .pastCaches = false,
                          .cacheQuery = {}};
    if (const auto again = pastCaches_.find(item.destination); again != pastCaches_.end() && again->second.pending) {
        again->second.pending = false;
        setup.pastCaches = true;
        setup.cacheQuery = again->second.query;
    }
    platform::Result<std::unique_ptr<Transfer>> prepared =
        Transfer::prepare(std::move(item), std::move(setup), slot, session_, batch_.limits);
    if (!prepared.ok()) {
        inFlight_.pop_back();
        return fail(prepared.error().description);
    }
    slot.transfer = std::move(prepared).value();
    slot.order = started_++;
    slot.window = Window{Clock::now(), 0};
    const Clock::time_point now = Clock::now();
    if (host.inFlight == 0) {
        host.window = Window{now, host.received};
        host.busySince = now;
    }
    ++host.inFlight;
    curl_easy_setopt(slot.transfer->handle(), CURLOPT_PRIVATE, &slot);
    if (curl_multi_add_handle(multi_, slot.transfer->handle()) != CURLM_OK) {
        letGo(slot);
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

// Takes a transfer from libcurl and its host, counting the time it had.
void TransferScheduler::letGo(Slot& slot) {
    detail::removeFromMulti(session_, slot.transfer->handle());
    Host& host = *slot.host;
    const Clock::time_point now = Clock::now();
    if (--host.inFlight == 0) host.busyTime += now - host.busySince;
}

// Lets a transfer go that libcurl is no longer running.
void TransferScheduler::release(Slot& slot) {
    inFlight_.remove_if([&](const Slot& s) { return &s == &slot; });
}

// A transfer libcurl is done with: checks it, puts its file in place,
// counts it, lets it go.
void TransferScheduler::finish(Slot& slot, CURLcode result) {
    Transfer& transfer = *slot.transfer;
    letGo(slot);
    // Failing the item stops the batch, so nothing queued behind it (a
    // caller's record of what is installed, say) is taken as done.
    std::optional<std::string> failure = transfer.settle(result, batch_.limits);
    if (transfer.tookWhole() || transfer.rangeUnusable()) slot.host->noRanges = true;
    const DownloadItem& item = transfer.item();
    // A range of a file that came whole another way: its outcome does not matter.
    if (failure && item.range && !transfer.tookWhole() && item.rebuild->takenWhole) failure.reset();
    if (failure) {
        *failure = pastCachesReason(transfer, std::move(*failure));
        if (item.range && transfer.rangeUnusable() && !failed_ && fetchedWholeAgain_.insert(item.destination).second) {
            batch_.queue.push_front(wholeInstead(transfer.takeItem()));
        } else if (transfer.wholeAgain() && !failed_ && fetchedWholeAgain_.insert(transfer.item().destination).second) {
            // Nothing kept is left to continue: its next start asks for the whole file.
            transfer.forgetKeptBytes();
            batch_.queue.push_front(transfer.takeItem());
        } else if (!failed_ &&
                   (droppedMeanwhile(slot) || askPastCaches(transfer) || learnFrom(slot, transfer.fault(), *failure))) {
            // One the server gave up on during a pause or a gap starts again
            // (continuing what it kept) without being held against the mirror.
            batch_.queue.push_front(transfer.takeItem());
        } else {
            if (!failed_ && transfer.notAsSigned()) batch_.notAsSigned = true;
            fail(failureText(transfer.item(), *failure));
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

// Whether `slot`'s transfer failed as a server fails one that was left
// alone meanwhile (a pause or a gap) and lived through one.
bool TransferScheduler::droppedMeanwhile(const Slot& slot) {
    const Transfer::Fault fault = slot.transfer->fault();
    return slot.interrupted && (fault == Transfer::Fault::Server || fault == Transfer::Fault::Unreachable);
}

// What a failure of `slot`'s transfer says of its mirror; true when the
// item has another mirror to try.
bool TransferScheduler::learnFrom(Slot& slot, Transfer::Fault fault, const std::string& reason) {
    if (fault == Transfer::Fault::None || fault == Transfer::Fault::Here) return false;
    Host& host = *slot.host;
    const std::string line = firstLine(reason);
    failedOn_[slot.transfer->item().destination][host.name] = line;
    switch (fault) {
        case Transfer::Fault::Unreachable:
            host.dead = true;
            host.reason = line;
            break;
        case Transfer::Fault::Server:
            host.dead = host.dead || ++host.failures >= kFailuresOfAMirror;
            host.reason = line;
            break;
        case Transfer::Fault::NotAsPublished:
            host.stale = true;
            host.reason = line;
            break;
        default:
            break;
    }
    return hasAnotherMirror(slot.transfer->item());
}

bool TransferScheduler::askPastCaches(const Transfer& transfer) {
    const DownloadItem& item = transfer.item();
    const auto asked = pastCaches_.find(item.destination);
    if (asked == pastCaches_.end()) {
        if (transfer.fault() != Transfer::Fault::NotAsPublished || item.alsoTo != nullptr || item.range) return false;
        std::string digest = !item.expectedSha256.empty() ? item.expectedSha256 : item.expectedMd5;
        std::transform(digest.begin(), digest.end(), digest.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        pastCaches_[item.destination] = PastCaches{.url = transfer.url(), .query = "v=" + digest, .pending = true};
        return true;
    }
    // A server that refuses the query is asked once more without it.
    PastCaches& again = asked->second;
    if (again.query.empty() || transfer.fault() != Transfer::Fault::Missing || transfer.url() != again.url) {
        return false;
    }
    again.query.clear();
    again.pending = true;
    return true;
}

std::string TransferScheduler::pastCachesReason(const Transfer& transfer, std::string reason) const {
    if (transfer.fault() != Transfer::Fault::NotAsPublished || !pastCaches_.contains(transfer.item().destination)) {
        return reason;
    }
    return std::string(kStillPublishedText) + " (" + transfer.url() + ")";
}

// The batch's failure for `item`, whose latest attempt failed for `reason`
// (empty: none was made). With one URL, the reason; with mirrors, the first
// mirror's reason and then every mirror's, one line each.
std::string TransferScheduler::failureText(const DownloadItem& item, const std::string& reason) const {
    const auto failed = failedOn_.find(item.destination);
    const auto reasonOn = [&](const std::string& mirror) -> std::string {
        if (failed != failedOn_.end()) {
            if (const auto found = failed->second.find(mirror); found != failed->second.end()) return found->second;
        }
        if (const auto host = hosts_.find(mirror); host != hosts_.end() && !host->second.reason.empty()) {
            return host->second.reason;
        }
        return firstLine(reason);
    };
    std::vector<std::string> mirrors;
    for (const std::string* url : urlsOf(item)) {
        std::string mirror = mirrorOf(*url);
        if (std::find(mirrors.begin(), mirrors.end(), mirror) == mirrors.end()) mirrors.push_back(std::move(mirror));
    }
    if (item.otherUrls.empty()) return reason.empty() ? reasonOn(mirrors.front()) : reason;
    std::string text = reasonOn(mirrors.front());
    for (const std::string& mirror : mirrors) text += "\n" + mirror + ": " + reasonOn(mirror);
    return text;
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

// Ends a transfer that failed while libcurl was still at it; its item goes
// to another mirror if it has one.
void TransferScheduler::drop(Slot& slot, const std::string& text) {
    letGo(slot);
    if (!failed_ && learnFrom(slot, Transfer::Fault::Server, text)) {
        batch_.queue.push_front(slot.transfer->takeItem());
    } else {
        fail(failureText(slot.transfer->item(), text));
    }
    release(slot);
}

// Measures each busy mirror's speed over the last seconds against the
// fastest other mirror's: the speed of its last seconds, or (a mirror that
// finishes its files faster than that) what it received over the time it
// had transfers. A mirror under a tenth of that is slow: it gets no new
// transfers while others can take them, and its transfers that can go
// elsewhere are stopped and queued again (what they kept is continued where
// a digest checks the whole).
void TransferScheduler::checkMirrorSpeeds(Clock::time_point now) {
    if (now - lastSample_ < kSampleEvery) return;
    lastSample_ = now;
    // Under the player's speed limit the mirrors' speeds are the limit's
    // share-out, which says nothing of the mirrors: no comparison then.
    if (now - detail::lastHeldByLimit(session_) < kSpeedWindow) {
        for (auto& [name, host] : hosts_) host.samples.clear();
        return;
    }
    struct Speed {
        Host* host;
        double best = 0;     // bytes per second, the best measure there is
        double recent = -1;  // over the last seconds; negative: not busy that long
    };
    std::vector<Speed> speeds;
    const auto seconds = [](Clock::duration duration) { return std::chrono::duration<double>(duration).count(); };
    for (auto& [name, host] : hosts_) {
        Speed& speed = speeds.emplace_back(Speed{.host = &host});
        const Clock::duration busy = host.busyTime + (host.inFlight > 0 ? now - host.busySince : Clock::duration{});
        if (host.received >= kMeasurableBytes && seconds(busy) > 0) {
            speed.best = static_cast<double>(host.received) / seconds(busy);
        }
        if (host.inFlight == 0) {
            host.samples.clear();  // idle time says nothing of its speed
            continue;
        }
        host.samples.push_back(Window{now, host.received});
        // The oldest sample kept is the newest one at least a window old.
        while (host.samples.size() > 1 && now - host.samples[1].start >= kSpeedWindow) host.samples.pop_front();
        const Window& oldest = host.samples.front();
        if (now - oldest.start < kSpeedWindow) continue;
        speed.recent = static_cast<double>(host.received - oldest.receivedAtStart) / seconds(now - oldest.start);
        speed.best = std::max(speed.best, speed.recent);
    }
    for (const Speed& speed : speeds) {
        Host& host = *speed.host;
        double fastest = 0;
        for (const Speed& other : speeds) {
            if (&other != &speed) fastest = std::max(fastest, other.best);
        }
        // One set aside before any other was measured is taken back once the
        // others prove to be much slower still.
        if (host.slow && host.untested && fastest > 0 && speed.best * 10 >= fastest) {
            host.slow = false;
            host.untested = false;
            host.reason.clear();
        }
        if (speed.recent < 0 || host.slow) continue;
        if (fastest > 0) {
            if (speed.recent * 10 >= fastest) continue;
            host.slow = true;
            host.reason = "Less than a tenth of the fastest mirror's speed";
        } else {
            if (!hopeless(host, speed.recent)) continue;
            host.slow = true;
            host.untested = true;
            host.reason = "Too slow for what it had left";
        }
        std::vector<Slot*> moving;
        for (Slot& slot : inFlight_) {
            if (slot.host == &host && anotherFastMirror(slot.transfer->item(), host)) moving.push_back(&slot);
        }
        if (!moving.empty()) {
            requeue(std::move(moving));
            report();
        }
    }
}

// Whether `item` has a mirror other than `slow` that is not slow itself.
bool TransferScheduler::hopeless(const Host& host, double recentSpeed) {
    for (Slot& slot : inFlight_) {
        if (slot.host != &host || !slot.transfer->length() || !anotherFastMirror(slot.transfer->item(), host)) continue;
        const std::uint64_t here = slot.transfer->resumedAt() + slot.transfer->received();
        const std::uint64_t length = *slot.transfer->length();
        const double left = length > here ? static_cast<double>(length - here) : 0;
        if (left > recentSpeed * kHopelessSeconds) return true;
    }
    return false;
}

bool TransferScheduler::anotherFastMirror(const DownloadItem& item, const Host& slow) {
    const auto failed = failedOn_.find(item.destination);
    for (const std::string* url : urlsOf(item)) {
        Host& host = hostFor(*url);
        if (&host == &slow || host.dead || host.stale || host.slow) continue;
        if (failed != failedOn_.end() && failed->second.contains(host.name)) continue;
        return true;
    }
    return false;
}

// Stops `slots`' transfers and queues their items again at the front, in
// the order they had.
void TransferScheduler::requeue(std::vector<Slot*> slots) {
    std::sort(slots.begin(), slots.end(), [](const Slot* a, const Slot* b) { return a->order > b->order; });
    for (Slot* slot : slots) {
        letGo(*slot);
        batch_.queue.push_front(slot->transfer->takeItem());
        release(*slot);
    }
}

// Stops every transfer still running and puts its item back at the front of
// the queue, in the order the items had.
void TransferScheduler::stopTheRest() {
    std::vector<Slot*> stopped;
    for (Slot& slot : inFlight_) {
        detail::removeFromMulti(session_, slot.transfer->handle());
        stopped.push_back(&slot);
    }
    std::sort(stopped.begin(), stopped.end(), [](const Slot* a, const Slot* b) { return a->order > b->order; });
    for (Slot* slot : stopped) batch_.queue.push_front(slot->transfer->takeItem());
    inFlight_.clear();
    batch_.currentBytes = 0;
    batch_.currentResumed_ = 0;
}

// Time in which the transfers could not run (a pause, the process stopped,
// the machine asleep) counts against no floor and no mirror's speed; the
// transfers in flight then may start again once if their server gave up.
void TransferScheduler::interrupt(Clock::time_point now) {
    for (Slot& slot : inFlight_) {
        slot.interrupted = true;
        slot.window = Window{now, slot.transfer->received()};
    }
    for (auto& [name, host] : hosts_) {
        host.window = Window{now, host.received};
        host.samples.clear();
        if (host.inFlight > 0) {
            host.busyTime += std::max(Clock::duration{}, lastTurn_ - host.busySince);
            host.busySince = now;
        }
    }
}

// Transfers held back by the pause or the speed limit are not below the
// floor: their windows start again.
void TransferScheduler::spareHeld() {
    for (Slot& slot : inFlight_) {
        if (detail::isHeld(session_, slot.transfer->handle())) slot.held();
    }
}

bool TransferScheduler::all() {
    detail::GapWatch gaps(kLongestPoll);
    lastTurn_ = Clock::now();
    for (;;) {
        const bool paused = detail::pausedNow(session_);
        if (!paused) startWhatFits();
        if (failed_ || (inFlight_.empty() && (!paused || batch_.queue.empty()))) break;
        if (paused) interrupt(Clock::now());
        (void)detail::releaseHeld(session_, kLongestPoll);

        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK) fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        const Clock::time_point performed = Clock::now();
        if (gaps.passed(performed)) interrupt(performed);
        lastTurn_ = performed;
        bool finishedAny = false;
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            void* slot = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
            finish(*static_cast<Slot*>(slot), message->data.result);
            finishedAny = true;
        }
        spareHeld();
        if (!failed_) checkSpeedFloor(Clock::now());
        if (!failed_ && !paused) checkMirrorSpeeds(Clock::now());
        if (failed_) break;
        if (finishedAny) continue;  // slots are free: fill them first
        // Asked after the transfers ran: those the limit held again meanwhile
        // are off libcurl's sockets, and only the wait for them wakes the loop.
        const std::chrono::milliseconds wait = detail::releaseHeld(session_, kLongestPoll);
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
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
        if (scheduler->session_.ok()) scheduler->session_.handles().multiplexing.insert(host->name);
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

void TransferScheduler::Slot::held() { paused(); }

void TransferScheduler::Slot::paused() {
    const Clock::time_point now = Clock::now();
    window = Window{now, transfer->received()};
    host->window = Window{now, host->received};
}

}  // namespace velmora::net
