#include "net/text_fetch.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>

#include "net/curl_easy.h"

namespace velmora::net {

namespace {

constexpr const char* kUpdaterUserAgent = "r4k#updater";
constexpr long kClientTextConnectSeconds = 5;

// The body so far, and whether it outgrew its cap.
struct TextSink {
    TransferSession* session = nullptr;
    CURL* curl = nullptr;
    std::string text;
    std::size_t maxBytes = 0;
    bool tooLarge = false;
    bool outOfMemory = false;
};

std::size_t appendToText(char* data, std::size_t size, std::size_t count, void* target) {
    auto* sink = static_cast<TextSink*>(target);
    const std::size_t bytes = size * count;
    if (!detail::admit(*sink->session, sink->curl, bytes)) return CURL_WRITEFUNC_PAUSE;
    if (bytes > sink->maxBytes - sink->text.size()) {
        // A short count ends the transfer; nothing more is held in memory.
        sink->tooLarge = true;
        return 0;
    }
    // Nothing may be thrown through libcurl: running out of memory ends the
    // transfer with a short count, and the text's failure says so.
    try {
        if (sink->text.empty()) {
            // A length announced within the cap is held in one piece from the
            // start: a large file list is not copied over and over as it grows.
            curl_off_t announced = -1;
            curl_easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (announced > 0 && static_cast<std::uint64_t>(announced) <= sink->maxBytes) {
                sink->text.reserve(static_cast<std::size_t>(announced));
            }
        }
        sink->text.append(data, bytes);
    } catch (const std::bad_alloc&) {
        sink->outOfMemory = true;
        return 0;
    }
    return bytes;
}

platform::Error fetchError(std::errc code, std::string description) {
    return platform::Error{std::make_error_code(code), std::move(description)};
}

// One text in transfer: its handle, where its body goes, and libcurl's words
// when it fails. Not moved once set up: libcurl holds pointers into it.
struct CurlSlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct TextTransfer {
    TextRequest request;
    std::unique_ptr<curl_slist, CurlSlistFree> headers;  // outlives `handle`
    detail::CurlEasy handle;
    TextSink sink;
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};
};

// Sets up `transfer`'s handle; false when libcurl could not make one.
bool prepare(TextTransfer& transfer, TransferSession& session, const TransferLimits& limits) {
    const TextRequest& request = transfer.request;
    transfer.handle.reset(curl_easy_init());
    if (!transfer.handle) return false;
    CURL* curl = transfer.handle.get();

    transfer.sink =
        TextSink{.session = &session, .curl = curl, .text = {}, .maxBytes = request.maxBytes, .tooLarge = false};
    const curl_write_callback onData = &appendToText;
    curl_easy_setopt(curl, CURLOPT_USERAGENT,
                     request.userAgent != nullptr ? request.userAgent : detail::kLauncherUserAgent);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer.sink);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, transfer.errorBuffer.data());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    detail::applyLimits(curl, limits);
    if (request.connectSeconds > 0) {
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, std::min(request.connectSeconds, limits.connectSeconds));
    }
    // An announced length over the cap fails before the body comes.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
    if (request.totalSeconds > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.totalSeconds);
    // Texts asked for together from one host that multiplexes share its
    // first connection rather than each opening one.
    if (request.url.rfind("https://", 0) == 0) curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
    if (request.pastCaches) {
        for (const char* header : {"Cache-Control: no-cache", "Pragma: no-cache"}) {
            curl_slist* list = curl_slist_append(transfer.headers.get(), header);
            if (list == nullptr) return false;
            if (!transfer.headers) transfer.headers.reset(list);
        }
    }
    for (const auto& [name, value] : {std::pair{"If-None-Match: ", &request.ifNoneMatch},
                                      std::pair{"If-Modified-Since: ", &request.ifModifiedSince}}) {
        if (value->empty()) continue;
        curl_slist* list = curl_slist_append(transfer.headers.get(), (name + *value).c_str());
        if (list == nullptr) return false;
        // The first header starts the list; later ones join it.
        if (!transfer.headers) transfer.headers.reset(list);
    }
    if (transfer.headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer.headers.get());
    detail::useSession(curl, session);
    return true;
}

// The text, or why there is none, once libcurl is done with `transfer`.
platform::Result<std::string> conclude(TextTransfer& transfer, CURLcode result, const TransferLimits& limits) {
    const TextRequest& request = transfer.request;
    CURL* curl = transfer.handle.get();
    if (transfer.sink.outOfMemory) {
        transfer.sink.text = std::string();  // what arrived goes back before the reason is worded
        return fetchError(std::errc::not_enough_memory, "out of memory (" + request.url + ")");
    }
    if (transfer.sink.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        return fetchError(std::errc::file_too_large, "The answer is larger than " + std::to_string(request.maxBytes) +
                                                         " bytes (" + request.url + ")");
    }
    // libcurl words its own deadline so; the floor and the connect limit,
    // which end a transfer with the same code, otherwise.
    if (result == CURLE_OPERATION_TIMEDOUT && request.totalSeconds > 0 &&
        std::string_view(transfer.errorBuffer.data()).starts_with("Operation timed out")) {
        return fetchError(std::errc::timed_out,
                          "Not complete within " + std::to_string(request.totalSeconds) + " s (" + request.url + ")");
    }
    if (result != CURLE_OK) {
        std::string reason = detail::transferErrorText(curl, result, request.url, limits);
        if (reason.find(request.url) == std::string::npos) reason += " (" + request.url + ")";
        return fetchError(std::errc::io_error, std::move(reason));
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        // A redirect that is not followed: its body is not the text either.
        return fetchError(std::errc::protocol_error, "The requested URL answered with status " +
                                                         std::to_string(status) + " (" + request.url + ")");
    }
    return std::move(transfer.sink.text);
}

}  // namespace

TextRequest clientTextRequest(const std::string& base, const std::string& path, TextKind kind,
                              const TransferLimits& limits) {
    const bool version = kind == TextKind::VersionText;
    return TextRequest{.url = base + "/" + path,
                       .userAgent = kUpdaterUserAgent,
                       .followRedirects = false,
                       .connectSeconds = kClientTextConnectSeconds,
                       .maxBytes = version ? limits.versionTextBytes : limits.fileListBytes,
                       .totalSeconds = version ? limits.versionTextSeconds : 0};
}

TextRequest urlTextRequest(const std::string& url, const TransferLimits& limits) {
    return TextRequest{.url = url,
                       .userAgent = detail::kLauncherUserAgent,
                       .followRedirects = true,
                       .connectSeconds = 0,
                       .maxBytes = limits.versionTextBytes,
                       .totalSeconds = limits.versionTextSeconds};
}

std::string withQuery(const std::string& url, const std::string& query) {
    const std::size_t fragment = url.find('#');
    const std::string head = url.substr(0, fragment);
    const char joint = head.find('?') == std::string::npos ? '?' : '&';
    return head + joint + query + (fragment == std::string::npos ? std::string() : url.substr(fragment));
}

platform::Result<std::string> fetchTextPastCaches(TransferSession& session, TextRequest request,
                                                  const std::string& query, const TransferLimits& limits) {
    request.pastCaches = true;
    const std::string plainUrl = request.url;
    request.url = withQuery(plainUrl, query);
    platform::Result<std::string> text = fetchText(session, request, limits);
    if (text.ok() || !text.error().description.starts_with("The requested URL returned error: 4")) return text;
    request.url = plainUrl;
    return fetchText(session, request, limits);
}

platform::Result<std::string> fetchText(TransferSession& session, const TextRequest& request,
                                        const TransferLimits& limits) {
    std::vector<platform::Result<std::string>> fetched = fetchTexts(session, std::span(&request, 1), limits);
    return std::move(fetched.front());
}

namespace {

// Whether `transfer`, ended by libcurl with `result`, brought its text.
bool arrivedWhole(TextTransfer& transfer, CURLcode result) {
    if (result != CURLE_OK || transfer.sink.tooLarge || transfer.sink.outOfMemory) return false;
    long status = 0;
    curl_easy_getinfo(transfer.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
}

std::string graceText(std::chrono::milliseconds grace) {
    if (grace.count() % 1000 == 0) return std::to_string(grace.count() / 1000) + " s";
    return std::to_string(grace.count()) + " ms";
}

}  // namespace

namespace {

// Texts fetched side by side, where those of one group are one text's
// mirrors: once one of a group has arrived whole, the others of it get
// `grace` more and are then given up.
class MirrorTextRace {
public:
    using Clock = std::chrono::steady_clock;

    MirrorTextRace(TransferSession& session, std::span<const TextRequest> requests, std::span<const std::size_t> groups,
                   std::chrono::milliseconds grace, const TransferLimits& limits)
        : session_(session),
          limits_(limits),
          grace_(grace),
          count_(requests.size()),
          started_(count_, false),
          running_(count_, false),
          late_(count_, false),
          interrupted_(count_, false),
          results_(count_, CURLE_FAILED_INIT),
          groupOf_(count_),
          multi_(session.ok() ? session.handles().multi.get() : nullptr) {
        // A request without a group number is a group of its own.
        for (std::size_t i = 0; i < count_; ++i) groupOf_[i] = i < groups.size() ? groups[i] : count_ + i;
        groupEnds_.resize(count_ == 0 ? 0 : *std::max_element(groupOf_.begin(), groupOf_.end()) + 1);
        for (std::size_t i = 0; i < count_; ++i) {
            auto& transfer = transfers_.emplace_back(std::make_unique<TextTransfer>());
            transfer->request = requests[i];
            started_[i] = prepare(*transfer, session, limits);
            if (!started_[i]) continue;
            if (multi_ == nullptr) {
                results_[i] = CURLE_OUT_OF_MEMORY;
            } else if (curl_multi_add_handle(multi_, transfer->handle.get()) == CURLM_OK) {
                running_[i] = true;
                ++active_;
            }
        }
    }

    MirrorTextRace(const MirrorTextRace&) = delete;
    MirrorTextRace& operator=(const MirrorTextRace&) = delete;
    ~MirrorTextRace() { stopRunning(); }

    // Runs the transfers until each has ended or was given up.
    void run() {
        detail::GapWatch gaps(kLongestWait);
        while (active_ > 0 || !waiting_.empty()) {
            // Everything in flight lives through a pause; what failed in
            // one starts again once it is over.
            if (detail::pausedNow(session_)) {
                interruptAll();
            } else {
                restartWaiting();
            }
            (void)detail::releaseHeld(session_, kLongestWait);
            int stillRunning = 0;
            if (curl_multi_perform(multi_, &stillRunning) != CURLM_OK) break;
            if (gaps.passed(Clock::now())) interruptAll();
            takeFinished();
            const std::optional<Clock::time_point> nextEnd = giveUpLate(Clock::now());
            if (waiting_.empty() && (active_ == 0 || stillRunning == 0)) break;
            // Asked after the transfers ran, as those held again meanwhile
            // wake the loop only through this wait.
            auto waitMs = static_cast<int>(detail::releaseHeld(session_, kLongestWait).count());
            if (nextEnd) {
                const auto untilEnd = std::chrono::ceil<std::chrono::milliseconds>(*nextEnd - Clock::now()).count();
                waitMs = static_cast<int>(std::clamp<long long>(untilEnd, 1, waitMs));
            }
            curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
        }
        stopRunning();
    }

    // The transfer of request `i`, and what libcurl said at its end.
    TextTransfer& transfer(std::size_t i) { return *transfers_[i]; }
    CURLcode result(std::size_t i) const { return results_[i]; }

    // Each text, or why it is not here, in the order asked.
    std::vector<platform::Result<std::string>> texts() {
        std::vector<platform::Result<std::string>> texts;
        texts.reserve(count_);
        for (std::size_t i = 0; i < count_; ++i) {
            const std::string& url = transfers_[i]->request.url;
            if (!started_[i]) {
                texts.emplace_back(fetchError(std::errc::not_enough_memory, "Cannot start a transfer (" + url + ")"));
            } else if (late_[i]) {
                texts.emplace_back(fetchError(std::errc::timed_out, "No answer within " + graceText(grace_) +
                                                                        " of another mirror's (" + url + ")"));
            } else {
                texts.push_back(conclude(*transfers_[i], results_[i], limits_));
            }
        }
        return texts;
    }

private:
    // The longest wait for the network: a pause and the speed limit are
    // looked at this often.
    static constexpr std::chrono::milliseconds kLongestWait{250};

    void stopRunning() {
        for (std::size_t i = 0; i < count_; ++i) {
            if (running_[i]) detail::removeFromMulti(session_, transfers_[i]->handle.get());
            running_[i] = false;
        }
        waiting_.clear();
    }

    void interruptAll() {
        for (std::size_t i = 0; i < count_; ++i) {
            if (running_[i]) interrupted_[i] = true;
        }
    }

    // Whether the transfer `i`, ended with `result`, failed as a pause or a
    // gap can make it fail (a deadline, the floor, a connection the server
    // dropped meanwhile) and lived through one: it starts again, once.
    bool startsAgain(std::size_t i, CURLcode result) const {
        const TextSink& sink = transfers_[i]->sink;
        return interrupted_[i] && result != CURLE_OK && result != CURLE_HTTP_RETURNED_ERROR &&
               result != CURLE_FILESIZE_EXCEEDED && result != CURLE_OUT_OF_MEMORY && !sink.tooLarge &&
               !sink.outOfMemory;
    }

    // Starts the transfers that failed in a pause or a gap again, afresh.
    void restartWaiting() {
        for (const std::size_t i : waiting_) {
            TextTransfer& transfer = *transfers_[i];
            transfer.sink.text.clear();
            transfer.errorBuffer.fill('\0');
            interrupted_[i] = false;
            if (curl_multi_add_handle(multi_, transfer.handle.get()) == CURLM_OK) {
                running_[i] = true;
                ++active_;
            } else {
                results_[i] = CURLE_OUT_OF_MEMORY;
            }
        }
        waiting_.clear();
    }

    // The transfers libcurl is done with; the first of a group to arrive
    // whole starts its grace.
    void takeFinished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            for (std::size_t i = 0; i < count_; ++i) {
                if (!running_[i] || transfers_[i]->handle.get() != message->easy_handle) continue;
                const CURLcode result = message->data.result;
                detail::removeFromMulti(session_, message->easy_handle);
                running_[i] = false;
                --active_;
                if (startsAgain(i, result)) {
                    waiting_.push_back(i);
                    continue;
                }
                results_[i] = result;
                if (results_[i] == CURLE_OK) detail::noteMultiplexing(session_, message->easy_handle);
                std::optional<Clock::time_point>& groupEnd = groupEnds_[groupOf_[i]];
                if (!groupEnd && arrivedWhole(*transfers_[i], results_[i])) groupEnd = Clock::now() + grace_;
            }
        }
    }

    // The mirrors of a group whose text is here get no longer than the
    // grace: those past it are given up. The next end of a grace, if any.
    std::optional<Clock::time_point> giveUpLate(Clock::time_point now) {
        std::optional<Clock::time_point> nextEnd;
        for (std::size_t i = 0; i < count_; ++i) {
            if (!running_[i]) continue;
            const std::optional<Clock::time_point>& groupEnd = groupEnds_[groupOf_[i]];
            if (!groupEnd) continue;
            if (*groupEnd <= now) {
                detail::removeFromMulti(session_, transfers_[i]->handle.get());
                running_[i] = false;
                late_[i] = true;
                --active_;
            } else if (!nextEnd || *groupEnd < *nextEnd) {
                nextEnd = *groupEnd;
            }
        }
        return nextEnd;
    }

    TransferSession& session_;
    const TransferLimits& limits_;
    const std::chrono::milliseconds grace_;
    const std::size_t count_;
    std::vector<std::unique_ptr<TextTransfer>> transfers_;
    std::vector<bool> started_;
    std::vector<bool> running_;
    std::vector<bool> late_;
    // Lived through a pause or a gap since it (last) started.
    std::vector<bool> interrupted_;
    // Failed in a pause or a gap: started again once the pause is over.
    std::vector<std::size_t> waiting_;
    std::vector<CURLcode> results_;
    std::vector<std::size_t> groupOf_;
    // When each group's wait for its slower mirrors ends, once one arrived.
    std::vector<std::optional<Clock::time_point>> groupEnds_;
    CURLM* multi_;
    std::size_t active_ = 0;
};

}  // namespace

std::vector<platform::Result<std::string>> fetchMirrorTexts(TransferSession& session,
                                                            std::span<const TextRequest> requests,
                                                            std::span<const std::size_t> groups,
                                                            std::chrono::milliseconds grace,
                                                            const TransferLimits& limits) {
    MirrorTextRace race(session, requests, groups, grace, limits);
    race.run();
    return race.texts();
}

namespace {

// A validator from a server as it may be sent back: 1 to 256 visible ASCII
// characters or spaces (no line break can reach the request).
bool sendable(std::string_view value) {
    if (value.empty() || value.size() > 256) return false;
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::string headerOf(CURL* handle, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) return {};
    return sendable(header->value) ? std::string(header->value) : std::string();
}

}  // namespace

platform::Result<FetchedText> fetchKnownText(TransferSession& session, const TextRequest& request,
                                             const std::optional<KnownText>& known, const TransferLimits& limits) {
    TextRequest asked = request;
    if (known) {
        if (sendable(known->etag)) asked.ifNoneMatch = known->etag;
        if (sendable(known->lastModified)) asked.ifModifiedSince = known->lastModified;
    }
    const bool conditional = !asked.ifNoneMatch.empty() || !asked.ifModifiedSince.empty();
    MirrorTextRace race(session, std::span(&asked, 1), {}, std::chrono::milliseconds(0), limits);
    race.run();
    TextTransfer& transfer = race.transfer(0);
    long status = 0;
    if (transfer.handle) curl_easy_getinfo(transfer.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (conditional && race.result(0) == CURLE_OK && status == 304)
        return FetchedText{.text = *known, .unchanged = true};
    platform::Result<std::string> text = std::move(race.texts().front());
    if (!text.ok()) return text.error();
    CURL* curl = transfer.handle.get();
    return FetchedText{.text = KnownText{.text = std::move(text).value(),
                                         .etag = headerOf(curl, "ETag"),
                                         .lastModified = headerOf(curl, "Last-Modified")},
                       .unchanged = false};
}

std::vector<platform::Result<std::string>> fetchTexts(TransferSession& session, std::span<const TextRequest> requests,
                                                      const TransferLimits& limits) {
    // Each text a group of its own: every one runs to its end.
    return fetchMirrorTexts(session, requests, {}, std::chrono::milliseconds(0), limits);
}

platform::Result<std::string> fetchUrlText(const std::string& base, const std::string& path, TextKind kind,
                                           const std::string& caFile, const TransferLimits& limits) {
    TransferSession session(caFile);
    return fetchText(session, clientTextRequest(base, path, kind, limits), limits);
}

platform::Result<std::string> fetchUrlText(TransferSession& session, const std::string& base, const std::string& path,
                                           TextKind kind, const TransferLimits& limits) {
    return fetchText(session, clientTextRequest(base, path, kind, limits), limits);
}

platform::Result<std::string> readUrl(const std::string& url, const std::string& caFile, const TransferLimits& limits) {
    TransferSession session(caFile);
    return fetchText(session, urlTextRequest(url, limits), limits);
}

platform::Result<std::string> readUrl(TransferSession& session, const std::string& url, const TransferLimits& limits) {
    return fetchText(session, urlTextRequest(url, limits), limits);
}

}  // namespace velmora::net
