#include "net/download_batch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "net/content_digest.h"
#include "net/curl_easy.h"
#include "net/file_sink.h"
#include "net/kept_partial.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/folder_tree.h"

namespace velmora::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kProgressScale = 10000.0;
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

// The folder a sink starts from and the destination's path below it.
struct Placement {
    std::filesystem::path base;
    std::filesystem::path relative;
};

platform::Result<Placement> placementOf(const DownloadItem& item) {
    if (!item.within.empty()) {
        return Placement{item.within, item.destination.lexically_relative(item.within)};
    }
    // Without a folder to guard, the destination's folder is the caller's
    // choice, made as it stands.
    std::filesystem::path parent = item.destination.parent_path();
    if (parent.empty()) parent = ".";
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return platform::Error{error, error.message()};
    return Placement{parent, item.destination.filename()};
}

// The value of the header `name` in the latest answer of `handle`; empty
// when it has none.
std::string headerOf(CURL* handle, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) return {};
    return header->value;
}

// What a later range request can be guarded with: a strong ETag, else
// Last-Modified; empty when the answer carries neither in a usable form.
std::string validatorOf(CURL* handle) {
    std::string etag = headerOf(handle, "ETag");
    if (isUsableValidator(etag)) return etag;
    std::string modified = headerOf(handle, "Last-Modified");
    if (isUsableValidator(modified)) return modified;
    return {};
}

struct CurlSlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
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
};

platform::Result<Resume> prepareResume(const DownloadItem& item, const Placement& placement) {
    const std::filesystem::path relative = item.partialFolder.lexically_relative(placement.base);
    if (!platform::isPlainRelativePath(relative)) {
        return platform::makeErrnoError(EINVAL, "Cannot write", item.partialFolder.string());
    }
    Resume resume{.base = placement.base,
                  .relative = relative,
                  .folder = platform::FileDescriptor(-1),
                  .shownFolder = item.partialFolder,
                  .name = keptPartialName(item.destination),
                  .from = 0,
                  .record = {}};
    platform::Result<platform::FileDescriptor> folder = platform::openFolderBelow(placement.base, relative);
    if (!folder.ok()) return resume;  // nothing kept yet
    resume.folder = std::move(folder).value();
    std::optional<PartialRecord> record = readPartialRecord(resume.folder.get(), resume.name);
    const std::optional<std::uint64_t> size = keptPartialSize(resume.folder.get(), resume.name);
    if (record && size && record->url == item.url && *size > 0 && *size < record->length) {
        resume.from = *size;
        resume.record = std::move(*record);
    } else if (record || size) {
        // Of another file, or nothing left to continue.
        removeKeptPartial(resume.folder.get(), resume.name);
    }
    return resume;
}

// Gives `feed` the first `length` bytes of the kept file `name` in `folder`,
// which an answer that continues them is about to follow.
platform::Status feedKeptBytes(int folder, const std::string& name, std::uint64_t length, ByteFeed& feed) {
    const platform::FileDescriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return platform::makeErrnoError(errno, "Cannot read", name);
    std::vector<char> block(std::size_t{256} * 1024);
    while (length > 0) {
        const ssize_t got = ::read(file.get(), block.data(), std::min<std::uint64_t>(length, block.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return platform::makeErrnoError(got < 0 ? errno : EIO, "Cannot read", name);
        feed.feed(block.data(), static_cast<std::size_t>(got));
        length -= static_cast<std::uint64_t>(got);
    }
    return {};
}

// Bytes received over a time window, for the speed floor.
struct Window {
    Clock::time_point start;
    std::uint64_t receivedAtStart = 0;
};

constexpr std::uint64_t kMebibyte = 1 << 20;

// Why the file system of `item`'s destination cannot take its
// freeSpaceFactor times `announcedBytes`, or nothing when it can. A file
// system that cannot be measured is not refused on a guess; the writes will
// say what is wrong with it.
std::optional<std::string> spaceShortage(const DownloadItem& item, std::uint64_t announcedBytes) {
    std::filesystem::path folder = item.destination.parent_path();
    if (folder.empty()) folder = ".";
    const platform::Result<std::uint64_t> free = platform::freeSpace(folder);
    if (!free.ok()) return std::nullopt;
    const std::uint64_t needed = announcedBytes * item.freeSpaceFactor;
    if (free.value() >= needed) return std::nullopt;
    return "Not enough free space in " + folder.string() + ": " + std::to_string((needed + kMebibyte - 1) / kMebibyte) +
           " MB needed, " + std::to_string(free.value() / kMebibyte) + " MB free";
}

}  // namespace

// One run of the batch: the transfers in flight and the hosts they use.
struct DownloadBatch::Run {
    struct Host {
        bool multiplexed = false;
        bool versionKnown = false;  // an answer came: whether it multiplexes is known
        int inFlight = 0;
        // Everything received from the host while it multiplexes, and the
        // floor's window over it: its streams share one connection.
        std::uint64_t received = 0;
        Window window;
    };

    struct Transfer {
        Run* run = nullptr;
        std::size_t order = 0;  // place in the run's queue
        DownloadItem item;
        Placement placement;
        Host* host = nullptr;
        // Set for a resumable item, whose sink opens once the answer shows
        // how the file comes.
        std::optional<Resume> resume;
        std::unique_ptr<curl_slist, CurlSlistFree> headers;  // outlives `easy`
        detail::CurlEasy easy;
        std::optional<FileSink> sink;
        // Kept bytes the file continues (counted as done, never as received),
        // and the file's whole length then.
        std::uint64_t resumedAt = 0;
        std::optional<std::uint64_t> resumedLength;
        // Why the sink stopped taking bytes (a full disk, say).
        std::optional<platform::Error> writeError;
        // The item failed for bytes that are not the signed ones.
        bool notAsSigned = false;
        // The item failed because the kept bytes could not be continued
        // (the server's file is no longer the one they came from) or the
        // file they began did not match: fetched whole, from its first
        // byte, it may well succeed.
        bool wholeAgain = false;
        std::uint64_t received = 0;
        double fraction = 0;
        // The file's whole length, once the answer (or the item) names it.
        std::optional<std::uint64_t> length;
        bool versionKnown = false;
        bool spaceChecked = false;  // see DownloadItem::freeSpaceFactor
        Window window;              // the floor's window while the host does not multiplex
    };

    DownloadBatch& batch;
    TransferSession& session;
    CURLM* multi;
    std::map<std::string, Host> hosts;
    std::list<Transfer> inFlight;
    std::size_t started = 0;
    long bufferSize;
    bool failed = false;
    // Destinations fetched whole again after a resume that did not fit:
    // once each per run, so a server that keeps changing ends the run.
    std::set<std::filesystem::path> fetchedWholeAgain;

    Run(DownloadBatch& owner, TransferSession& shared)
        : batch(owner),
          session(shared),
          multi(shared.handles().multi.get()),
          // Large reads mean fewer write and progress calls per megabyte for
          // the few large files (the compatibility layer is gigabytes); many
          // small files side by side would only hold larger idle buffers.
          bufferSize(owner.queue.size() <= 4 ? 256L * 1024L : 64L * 1024L) {}

    ~Run() {
        for (Transfer& transfer : inFlight) curl_multi_remove_handle(multi, transfer.easy.get());
    }

    void fail(std::string text) {
        if (!failed) batch.errorText = std::move(text);
        failed = true;
    }

    // A signed length is a bound: no byte beyond it reaches the disk.
    static void limitToSigned(FileSink& sink, const DownloadItem& item) {
        if (item.expectedLength) sink.limitLength(*item.expectedLength);
    }

    static bool isSigned(const DownloadItem& item) {
        return !item.expectedSha256.empty() || item.expectedLength.has_value();
    }

    int slotsOf(const Host& host) const {
        return std::max(1, host.multiplexed ? batch.streamsPerConnection : batch.connectionsPerHost);
    }

    // Starts queued items, in order, while their host has a free slot. An
    // item that must wait (no slot, or earlier items still running) holds
    // back the ones behind it.
    void startWhatFits() {
        while (!failed && !batch.queue.empty()) {
            const DownloadItem& next = batch.queue.front();
            if (next.afterEarlierItems && !inFlight.empty()) return;
            Host& host = hosts[hostOf(next.url)];
            if (host.inFlight >= slotsOf(host)) return;
            DownloadItem item = std::move(batch.queue.front());
            batch.queue.pop_front();
            start(std::move(item), host);
        }
    }

    void start(DownloadItem item, Host& host) {
        platform::Result<Placement> placement = placementOf(item);
        if (!placement.ok()) return fail(placement.error().description);
        std::optional<FileSink> sink;
        std::optional<Resume> resume;
        if (item.partialFolder.empty()) {
            platform::Result<FileSink> opened =
                FileSink::open(placement.value().base, placement.value().relative, isMd5Hex(item.expectedMd5),
                               !item.expectedSha256.empty());
            if (!opened.ok()) return fail(opened.error().description);
            sink.emplace(std::move(opened).value());
            limitToSigned(*sink, item);
        } else {
            platform::Result<Resume> prepared = prepareResume(item, placement.value());
            if (!prepared.ok()) return fail(prepared.error().description);
            resume.emplace(std::move(prepared).value());
        }
        detail::CurlEasy easy(curl_easy_init());
        if (!easy) return fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));

        Transfer& transfer = inFlight.emplace_back();
        transfer.run = this;
        transfer.order = started++;
        transfer.item = std::move(item);
        transfer.length = transfer.item.expectedLength;
        transfer.placement = std::move(placement).value();
        transfer.host = &host;
        if (sink) transfer.sink.emplace(std::move(*sink));
        transfer.resume = std::move(resume);
        transfer.easy = std::move(easy);
        transfer.window = Window{Clock::now(), 0};
        if (host.inFlight == 0) host.window = Window{Clock::now(), host.received};
        ++host.inFlight;

        CURL* curl = transfer.easy.get();
        curl_easy_setopt(curl, CURLOPT_USERAGENT, detail::kLauncherUserAgent);
        curl_easy_setopt(curl, CURLOPT_URL, transfer.item.url.c_str());
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(curl, CURLOPT_PRIVATE, &transfer);
        const curl_write_callback onData = &Run::write;
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
        const curl_xferinfo_callback onProgress = &Run::progress;
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, bufferSize);
        // Until a host has answered, wait for its first connection to say
        // whether it multiplexes rather than opening a connection per
        // transfer at once. Over TLS only: plain http is never multiplexed
        // here. A host known to take one transfer per connection gets new
        // connections right away.
        const bool mayMultiplex = !host.versionKnown || host.multiplexed;
        if (mayMultiplex && transfer.item.url.rfind("https://", 0) == 0) curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
        // The speed floor is applied here, per connection; the connect limit
        // is libcurl's, and counts from now, as the transfer has its slot.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, batch.limits.connectSeconds);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, batch.limits.maxRedirects);
        detail::useSession(curl, session);
        if (transfer.resume && transfer.resume->from > 0) {
            // The rest of the kept file, but only while the server's file is
            // the one the kept bytes came from: else it sends the whole.
            const std::string range = std::to_string(transfer.resume->from) + "-";
            curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
            transfer.headers.reset(
                curl_slist_append(nullptr, ("If-Range: " + transfer.resume->record.validator).c_str()));
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer.headers.get());
        }
        if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
            --host.inFlight;
            inFlight.pop_back();
            fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        }
    }

    double inFlightFractions() const {
        double sum = 0;
        for (const Transfer& transfer : inFlight) sum += transfer.fraction;
        return sum;
    }

    // Bytes of the items in transfer that are done: received and resumed.
    std::uint64_t inFlightBytes() const {
        std::uint64_t sum = 0;
        for (const Transfer& transfer : inFlight) sum += transfer.received + transfer.resumedAt;
        return sum;
    }

    std::uint64_t inFlightResumed() const {
        std::uint64_t sum = 0;
        for (const Transfer& transfer : inFlight) sum += transfer.resumedAt;
        return sum;
    }

    Sizes sizes() const {
        Sizes sizes = batch.queuedSizes();
        for (const Transfer& transfer : inFlight) sizes.add(transfer.length);
        return sizes;
    }

    void report() {
        batch.currentBytes = inFlightBytes();
        batch.currentResumed_ = inFlightResumed();
        batch.reportProgress(inFlightFractions(), sizes());
    }

    // Opens a resumable item's sink once its answer has come: continues the
    // kept bytes on a 206 that starts where they end, keeps a whole file
    // that can be continued later, and takes any other whole as usual.
    platform::Status openSinkForAnswer(Transfer& transfer) {
        CURL* curl = transfer.easy.get();
        Resume& resume = *transfer.resume;
        const Placement& placement = transfer.placement;
        const bool md5 = isMd5Hex(transfer.item.expectedMd5);
        const bool sha256 = !transfer.item.expectedSha256.empty();
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 206) {
            const std::optional<ContentRange> range = parseContentRange(headerOf(curl, "Content-Range"));
            // A server may honour Range without If-Range: the part it sends
            // is then of whatever file it has now. Only the part that starts
            // where the kept bytes end, of a file of the recorded length and
            // validator, continues them; never are two files joined.
            const std::string validator = validatorOf(curl);
            const bool continues = resume.from != 0 && range && range->first == resume.from &&
                                   range->last + 1 == range->length && range->length == resume.record.length &&
                                   (validator.empty() || validator == resume.record.validator);
            // Kept bytes that another file took the place of: the whole new one comes next.
            if (!continues && resume.from != 0) transfer.wholeAgain = true;
            platform::Result<FileSink> sink = [&]() -> platform::Result<FileSink> {
                if (!continues) {
                    return platform::Error{std::make_error_code(std::errc::protocol_error),
                                           "The server sent a part of the file that does not continue the part "
                                           "already here (" +
                                               transfer.item.url + ")"};
                }
                return FileSink::openKept(placement.base, placement.relative, resume.folder.get(), resume.name,
                                          resume.from, md5, sha256);
            }();
            if (!sink.ok()) {
                // Useless to a later attempt, too.
                removeKeptPartial(resume.folder.get(), resume.name);
                return sink.error();
            }
            transfer.sink.emplace(std::move(sink).value());
            limitToSigned(*transfer.sink, transfer.item);
            transfer.resumedAt = resume.from;
            transfer.resumedLength = resume.record.length;
            if (transfer.item.alsoTo != nullptr) {
                platform::Status fed =
                    feedKeptBytes(resume.folder.get(), resume.name, resume.from, *transfer.item.alsoTo);
                // The feed's own time (a slow unpacker) is not the connection's.
                const Clock::time_point now = Clock::now();
                transfer.window = Window{now, transfer.received};
                transfer.host->window = Window{now, transfer.host->received};
                return fed;
            }
            return {};
        }

        curl_off_t announced = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        const std::string validator = validatorOf(curl);
        const bool keep = !validator.empty() && announced > 0 &&
                          static_cast<std::uint64_t>(announced) >= transfer.item.resumableFrom &&
                          transfer.item.url.find('\n') == std::string::npos;
        platform::Result<FileSink> sink = [&]() -> platform::Result<FileSink> {
            if (!keep) {
                // Nothing to continue from later: no kept bytes are left behind.
                removeKeptPartial(resume.folder.get(), resume.name);
                return FileSink::open(placement.base, placement.relative, md5, sha256);
            }
            if (!resume.folder.valid()) {
                platform::Result<platform::FileDescriptor> folder =
                    platform::openFolderBelow(resume.base, resume.relative, {.create = true, .replace = true});
                if (!folder.ok()) return folder.error();
                resume.folder = std::move(folder).value();
            }
            const PartialRecord record{transfer.item.url, validator, static_cast<std::uint64_t>(announced)};
            if (platform::Status written =
                    writePartialRecord(resume.folder.get(), resume.name, record, resume.shownFolder);
                !written.ok()) {
                return written.error();
            }
            return FileSink::openKept(placement.base, placement.relative, resume.folder.get(), resume.name, 0, md5,
                                      sha256);
        }();
        if (!sink.ok()) return sink.error();
        transfer.sink.emplace(std::move(sink).value());
        limitToSigned(*transfer.sink, transfer.item);
        return {};
    }

    // Checks a transfer libcurl is done with and puts its file in place;
    // the reason when it failed.
    std::optional<std::string> settle(Transfer& transfer, CURLcode result) {
        CURL* curl = transfer.easy.get();
        const std::string notAsSignedText =
            "The downloaded file does not match the expected SHA-256 and length (" + transfer.item.url + ")";
        if (transfer.writeError) {
            transfer.notAsSigned = transfer.writeError->is(FileSink::kLengthMismatch) && isSigned(transfer.item);
            return transfer.notAsSigned ? notAsSignedText : transfer.writeError->description;
        }
        if (result == CURLE_HTTP_RETURNED_ERROR) {
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            // The server cannot continue the kept bytes; the whole file is fetched again.
            if (status == 416 && transfer.resume) {
                removeKeptPartial(transfer.resume->folder.get(), transfer.resume->name);
                transfer.wholeAgain = transfer.resume->from != 0;
            }
        }
        // With CURLOPT_FAILONERROR an answer of 400 or more ends the transfer
        // before any of its body reaches the file.
        if (result != CURLE_OK) return detail::transferErrorText(curl, result, transfer.item.url, batch.limits);
        // An empty answer gets its (empty) file here.
        if (!transfer.sink) {
            if (platform::Status opened = openSinkForAnswer(transfer); !opened.ok()) return opened.error().description;
        }
        curl_off_t announced = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        FileSink::Expected expected{.length = transfer.item.expectedLength,
                                    .md5 = transfer.item.expectedMd5,
                                    .sha256 = transfer.item.expectedSha256};
        if (!expected.length) expected.length = transfer.resumedLength;
        if (!expected.length && announced >= 0) expected.length = static_cast<std::uint64_t>(announced);
        if (platform::Status committed = transfer.sink->commit(
                expected, transfer.item.flushedByCaller ? FileSink::Flush::ByCaller : FileSink::Flush::Now);
            !committed.ok()) {
            const bool notAsPublished =
                committed.error().is(FileSink::kDigestMismatch) || committed.error().is(FileSink::kLengthMismatch);
            // A validator need not change with its file (one made of the time
            // in seconds and the size does not for a file replaced within the
            // second): a resumed file that does not match is fetched whole
            // once more. Not where its bytes were also handed on: a feed
            // takes each byte once.
            transfer.wholeAgain = notAsPublished && transfer.resumedAt > 0 && transfer.item.alsoTo == nullptr;
            transfer.notAsSigned = isSigned(transfer.item) && notAsPublished;
            if (transfer.notAsSigned) return notAsSignedText;
            return committed.error().is(FileSink::kDigestMismatch)
                       ? "The downloaded file does not match the published digest (" + transfer.item.url + ")"
                       : committed.error().description;
        }
        return std::nullopt;
    }

    // A transfer libcurl is done with: checks it, puts its file in place,
    // counts it, lets it go.
    void finish(Transfer& transfer, CURLcode result) {
        curl_multi_remove_handle(multi, transfer.easy.get());
        --transfer.host->inFlight;
        // Failing the item stops the batch, so nothing queued behind it
        // (a caller's record of what is installed, say) is taken as done.
        if (std::optional<std::string> failure = settle(transfer, result)) {
            if (transfer.wholeAgain && !failed && fetchedWholeAgain.insert(transfer.item.destination).second) {
                // Nothing kept is left to continue: its next start asks for the whole file.
                if (transfer.resume) removeKeptPartial(transfer.resume->folder.get(), transfer.resume->name);
                batch.queue.push_front(std::move(transfer.item));
            } else {
                if (!failed && transfer.notAsSigned) batch.notAsSigned = true;
                fail(std::move(*failure));
            }
        } else {
            ++batch.completedCount;
            batch.completedBytes += transfer.received + transfer.resumedAt;
            batch.reusedBytes_ += transfer.resumedAt;
        }
        inFlight.remove_if([&](const Transfer& t) { return &t == &transfer; });
        report();
    }

    // A connection that receives less than the floor over its window fails
    // the batch. Streams of a multiplexing host share their connection's window.
    void checkSpeedFloor(Clock::time_point now) {
        const auto span = std::chrono::seconds(std::max(1L, batch.limits.floorSeconds));
        const auto floorBytes = static_cast<std::uint64_t>(std::max(0L, batch.limits.floorBytes));
        const auto tooSlow = [&](Window& window, std::uint64_t received) {
            if (now - window.start < span) return false;
            if (received - window.receivedAtStart < floorBytes) return true;
            window = Window{now, received};
            return false;
        };
        // The list is in start order, so the first transfer of a slow
        // multiplexing host is its oldest: it takes the failure.
        for (Transfer& transfer : inFlight) {
            Host& host = *transfer.host;
            if (host.multiplexed ? tooSlow(host.window, host.received) : tooSlow(transfer.window, transfer.received)) {
                return drop(transfer, "Less than " + std::to_string(floorBytes) + " bytes arrived in " +
                                          std::to_string(span.count()) + " s (" + transfer.item.url + ")");
            }
        }
    }

    // Ends a transfer that failed while libcurl was still at it.
    void drop(Transfer& transfer, std::string text) {
        curl_multi_remove_handle(multi, transfer.easy.get());
        --transfer.host->inFlight;
        inFlight.remove_if([&](const Transfer& t) { return &t == &transfer; });
        fail(std::move(text));
    }

    // Stops every transfer still running and puts its item back at the
    // front of the queue, in the order the items had.
    void stopTheRest() {
        std::vector<Transfer*> stopped;
        for (Transfer& transfer : inFlight) {
            curl_multi_remove_handle(multi, transfer.easy.get());
            stopped.push_back(&transfer);
        }
        std::sort(stopped.begin(), stopped.end(),
                  [](const Transfer* a, const Transfer* b) { return a->order > b->order; });
        for (Transfer* transfer : stopped) batch.queue.push_front(std::move(transfer->item));
        inFlight.clear();
        batch.currentBytes = 0;
        batch.currentResumed_ = 0;
    }

    bool all() {
        for (;;) {
            startWhatFits();
            if (failed || inFlight.empty()) break;

            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) fail(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
            bool finishedAny = false;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                void* transfer = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
                finish(*static_cast<Transfer*>(transfer), message->data.result);
                finishedAny = true;
            }
            if (!failed) checkSpeedFloor(Clock::now());
            if (failed) break;
            if (finishedAny) continue;  // slots are free: fill them first
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(kLongestPoll.count()), nullptr);
        }
        if (failed) {
            stopTheRest();
            return false;
        }
        return true;
    }

    // Why a transfer that ran out of memory in a callback failed: nothing
    // may be thrown through libcurl. Short enough to need no allocation.
    static platform::Error outOfMemory() {
        return platform::Error{std::make_error_code(std::errc::not_enough_memory), "out of memory"};
    }

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* target) {
        try {
            return take(data, size, count, static_cast<Transfer*>(target));
        } catch (const std::bad_alloc&) {
            static_cast<Transfer*>(target)->writeError = outOfMemory();
            return 0;
        }
    }

    // Takes the bytes of a transfer's answer: into its file, and its feed.
    static std::size_t take(char* data, std::size_t size, std::size_t count, Transfer* transfer) {
        if (size == 0 || count == 0) return 0;
        if (!transfer->spaceChecked && transfer->item.freeSpaceFactor != 0) {
            // Checked when the first bytes arrive: by then the answer that
            // carries the file (not a redirect on the way) has announced its
            // length, if it does, and nothing new has reached the disk.
            transfer->spaceChecked = true;
            curl_off_t announced = -1;
            curl_easy_getinfo(transfer->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (announced > 0) {
                if (auto shortage = spaceShortage(transfer->item, static_cast<std::uint64_t>(announced))) {
                    transfer->writeError =
                        platform::Error{std::make_error_code(std::errc::no_space_on_device), *shortage};
                    return 0;
                }
            }
        }
        if (!transfer->sink) {
            if (platform::Status opened = transfer->run->openSinkForAnswer(*transfer); !opened.ok()) {
                transfer->writeError = opened.error();
                return 0;
            }
        }
        // A short count makes libcurl end the transfer with CURLE_WRITE_ERROR;
        // the sink's reason (a full disk, say) is the one a player needs.
        if (platform::Status written = transfer->sink->write(data, size * count); !written.ok()) {
            transfer->writeError = written.error();
            return 0;
        }
        if (transfer->item.alsoTo != nullptr) transfer->item.alsoTo->feed(data, size * count);
        return size * count;
    }

    static int progress(void* target, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t /*uploadTotal*/,
                        curl_off_t /*uploadNow*/) {
        auto* transfer = static_cast<Transfer*>(target);
        try {
            return advance(transfer, downloadTotal, downloadNow);
        } catch (const std::bad_alloc&) {
            if (!transfer->writeError) transfer->writeError = outOfMemory();
            return 1;  // ends the transfer
        }
    }

    // The progress of a transfer: its host's protocol, its share and the floor's count.
    static int advance(Transfer* transfer, curl_off_t downloadTotal, curl_off_t downloadNow) {
        Run& run = *transfer->run;
        if (!transfer->versionKnown) {
            long version = 0;
            curl_easy_getinfo(transfer->easy.get(), CURLINFO_HTTP_VERSION, &version);
            if (version != 0) {
                transfer->versionKnown = true;
                transfer->host->versionKnown = true;
                if (version >= CURL_HTTP_VERSION_2_0 && !transfer->host->multiplexed) {
                    transfer->host->multiplexed = true;
                    transfer->host->window = Window{Clock::now(), transfer->host->received};
                }
            }
        }
        const auto now = static_cast<std::uint64_t>(std::max<curl_off_t>(0, downloadNow));
        // libcurl counts the answer; a resumed file is the kept bytes and the answer.
        const auto resumed = static_cast<curl_off_t>(transfer->resumedAt);
        const double fraction = downloadTotal <= 0 ? 0.0
                                                   : static_cast<double>(downloadNow + resumed) /
                                                         static_cast<double>(downloadTotal + resumed);
        if (downloadTotal > 0) {
            transfer->length = static_cast<std::uint64_t>(downloadTotal + resumed);
            if (run.batch.totalCount == 1) run.batch.currentLength = *transfer->length;
        }
        if (now == transfer->received && fraction == transfer->fraction) return 0;
        // A redirect starts the count again; only growth counts for the floor.
        if (now > transfer->received) transfer->host->received += now - transfer->received;
        transfer->received = now;
        transfer->fraction = std::clamp(fraction, 0.0, 1.0);
        run.report();
        return 0;
    }
};

void DownloadBatch::enqueue(DownloadItem item) { queue.push_back(std::move(item)); }

void DownloadBatch::countAsDone(std::int32_t files, std::uint64_t bytes) {
    doneBeforeCount_ += files;
    doneBeforeBytes_ += bytes;
}

bool DownloadBatch::run() {
    notAsSigned = false;
    completedCount = std::exchange(doneBeforeCount_, 0);
    completedBytes = std::exchange(doneBeforeBytes_, 0);
    currentBytes = 0;
    currentResumed_ = 0;
    currentLength = 0;
    totalCount = static_cast<std::int32_t>(queue.size()) + completedCount;
    reusedBytes_ = completedBytes;
    reportProgress(0.0, queuedSizes());

    std::optional<TransferSession> own;
    TransferSession* shared = session;
    if (shared == nullptr) shared = &own.emplace(caFile);
    if (!shared->ok()) return false;
    Run run(*this, *shared);
    return run.all();
}

DownloadBatch::Sizes DownloadBatch::queuedSizes() const {
    Sizes sizes{.knownBytes = completedBytes, .knownItems = completedCount, .unknownItems = 0};
    for (const DownloadItem& item : queue) sizes.add(item.expectedLength);
    return sizes;
}

void DownloadBatch::reportProgress(double inFlightFractions, const Sizes& sizes) const {
    if (progressHandler == nullptr) return;
    const std::uint64_t done = completedBytes + currentBytes;
    // The count is what this run received: files an earlier run left in
    // place and kept bytes that are continued are done, not downloaded.
    const std::uint64_t received = done - reusedBytes_ - currentResumed_;
    const std::string text = label + " (" + std::to_string(received >> 20) + " MB downloaded)";
    // The bar follows the bytes as far as the sizes are known: a size not yet
    // known counts as the average of those known. Without any, it follows the
    // items.
    const auto scale = static_cast<double>(kProgressScale);
    std::optional<std::uint64_t> total;
    double share = 0;
    if (totalCount == 0) {
        share = 1;  // an empty queue is all done: the whole scale rather than 0 of 0
    } else if (sizes.knownItems > 0 && sizes.knownBytes > 0) {
        auto whole = static_cast<double>(sizes.knownBytes);
        if (sizes.unknownItems == 0) {
            total = sizes.knownBytes;
        } else {
            whole += whole / sizes.knownItems * sizes.unknownItems;
        }
        share = static_cast<double>(done) / whole;
    } else {
        share = (static_cast<double>(completedCount) + inFlightFractions) / static_cast<double>(totalCount);
    }
    const auto current = static_cast<std::int32_t>(std::clamp(share, 0.0, 1.0) * scale);
    if (totalCount > 0) {
        // Files an earlier run left in place count as done, not as received.
        const TransferFigures figures{
            .bytesDone = done,
            .bytesTotal = total,
            .bytesReceived = received,
            .filesDone = completedCount,
            .filesTotal = totalCount,
        };
        progressHandler->setTransferFigures(figures);
    }
    progressHandler->setProgress(current, static_cast<int>(kProgressScale), text);
}

}  // namespace velmora::net
