#pragma once

// Shared by the transfer functions of this folder; not part of the library's
// interface.

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "net/transfer_limits.h"
#include "net/transfer_session.h"

static_assert(LIBCURL_VERSION_NUM >= 0x075500, "CURLOPT_PROTOCOLS_STR needs libcurl 7.85 or newer");

namespace velmora::net::detail {

// The user agent of the launcher's own downloads.
inline constexpr const char* kLauncherUserAgent = "Mozilla/5.0 VelmoraDovavi";

struct CurlEasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlMultiCleanup {
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
using CurlMulti = std::unique_ptr<CURLM, CurlMultiCleanup>;

struct CurlShareCleanup {
    void operator()(CURLSH* handle) const { curl_share_cleanup(handle); }
};
using CurlShare = std::unique_ptr<CURLSH, CurlShareCleanup>;

// Every transfer, and every redirect it follows, is plain HTTP or HTTPS: a
// URL or Location header naming file://, ftp:// and the like is refused.
inline void restrictToHttp(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

// Peer and host name are verified (libcurl's defaults, set here so that no
// caller can lose them); `caFile`, when given, replaces the system's store.
inline void verifyPeer(CURL* handle, const std::string& caFile) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
}

// A connection not made within the limit fails, and so does a transfer that
// falls below the speed floor or is sent round more redirects than allowed
// (redirects are followed only when the caller turns that on).
inline void applyLimits(CURL* handle, const TransferLimits& limits) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
    // libcurl fails a transfer whose speed stays below the limit for the
    // whole time; its speed is an average over the last few seconds, so this
    // is the floor's bytes spread over its time, rounded up.
    const long seconds = limits.floorSeconds > 0 ? limits.floorSeconds : 1;
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, (limits.floorBytes + seconds - 1) / seconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, seconds);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, limits.maxRedirects);
}

// Why a transfer of `url` ended with `result`, in words a player can act
// on; the URL asked for is named where the reason depends on the server.
inline std::string transferErrorText(CURL* handle, CURLcode result, const std::string& url,
                                     const TransferLimits& limits) {
    switch (result) {
        case CURLE_HTTP_RETURNED_ERROR: {
            long status = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            return "The requested URL returned error: " + std::to_string(status) + " (" + url + ")";
        }
        case CURLE_TOO_MANY_REDIRECTS:
            return "More than " + std::to_string(limits.maxRedirects) + " redirects (" + url + ")";
        case CURLE_OPERATION_TIMEDOUT: {
            // A request that was sent (on a new or a reused connection) fell
            // below the floor; one that never was timed out connecting.
            curl_off_t sent = 0;
            long status = 0;
            curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &sent);
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            if (sent == 0 && status == 0) return std::string(curl_easy_strerror(result)) + " (" + url + ")";
            return "Less than " + std::to_string(limits.floorBytes) + " bytes arrived in " +
                   std::to_string(limits.floorSeconds) + " s (" + url + ")";
        }
        default:
            return curl_easy_strerror(result);
    }
}

// libcurl's global set-up, done once for the process whichever transfer
// comes first.
void initCurlOnce();

// Points `easy` at the session's shared state and applies what holds for
// every transfer: peer verification against the session's CA file, http and
// https only.
void useSession(CURL* easy, TransferSession& session);

// Whether `easy` may take `bytes` of its answer now (from its write
// callback). False: the player paused or the speed limit is used up; the
// transfer is held (the callback returns CURL_WRITEFUNC_PAUSE, libcurl keeps
// the bytes) until releaseHeld() lets it go on.
bool admit(TransferSession& session, CURL* easy, std::size_t bytes);
// Lets held transfers go on, the longest held first, as far as the pause and
// the limit allow. Gives how long the loop may wait for the network before
// it should call again, at most `longest`.
std::chrono::milliseconds releaseHeld(TransferSession& session, std::chrono::milliseconds longest);
bool isHeld(const TransferSession& session, CURL* easy);
// When a transfer of the session was last held back by the speed limit; a
// speed measured since then is the limit's, not the server's.
std::chrono::steady_clock::time_point lastHeldByLimit(const TransferSession& session);
// Whether the player has paused the session's transfers.
bool pausedNow(const TransferSession& session);
// Takes `easy` off the session's multi handle (and its held transfers).
void removeFromMulti(TransferSession& session, CURL* easy);

// Notices time in which a transfer loop did not run: the process was
// stopped (Ctrl-Z) or the machine slept. steady_clock goes on through a
// stop, so a turn of the loop that took far longer than its longest wait
// for the network is such a gap. Time in it counts against no floor and
// no deadline.
class GapWatch {
public:
    using Clock = std::chrono::steady_clock;
    explicit GapWatch(Clock::duration longestTurn) : longestTurn_(longestTurn) {}
    // Whether time was lost since the previous call (or the construction).
    bool passed(Clock::time_point now) {
        const bool gap = now - last_ > longestTurn_ + kSlack;
        last_ = now;
        return gap;
    }

private:
    static constexpr std::chrono::seconds kSlack{1};
    Clock::duration longestTurn_;
    Clock::time_point last_ = Clock::now();
};

}  // namespace velmora::net::detail

namespace velmora::net {

// Declared in this order so that the multi handle, and with it the
// connections, is cleaned up before the share object their TLS sessions
// live in.
struct TransferSession::Handles {
    detail::CurlShare share;
    detail::CurlMulti multi;
    // The mirrors (scheme://host:port) an answer of the run came from over
    // HTTP/2: a batch may start as many streams on them as it likes at once
    // instead of waiting for its own first answer to learn it.
    std::set<std::string> multiplexing;
    // The pause and the speed limit's account: the transfers held back, in
    // the order they were; the bytes the limit allows before the next one
    // is held (below 0: a chunk larger than what was left was taken), and
    // when that was last topped up.
    struct Pace {
        std::deque<CURL*> held;
        double allowance = 0;
        std::uint64_t limit = 0;
        std::chrono::steady_clock::time_point toppedUp{};
        std::chrono::steady_clock::time_point heldByLimit{};
    };
    Pace pace;
};

namespace detail {
// Notes the mirror of the finished transfer `easy` when it spoke HTTP/2.
void noteMultiplexing(TransferSession& session, CURL* easy);

// Runs the transfers set up on `easies` side by side to their ends through
// the session's multi handle and returns libcurl's result for each, in order.
// A null entry is skipped (its result is CURLE_FAILED_INIT). For requests
// without a body (HEAD): no pause, speed limit or stopped-time handling.
std::vector<CURLcode> performAll(TransferSession& session, std::span<CURL* const> easies);
}  // namespace detail

}  // namespace velmora::net
