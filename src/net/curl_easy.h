#pragma once

// Shared by the transfer functions of this folder; not part of the library's
// interface.

#include <curl/curl.h>

#include <memory>
#include <string>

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
// stays below the lowest speed for the given time.
inline void applyLimits(CURL* handle, const TransferLimits& limits) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
}

// libcurl's global set-up, done once for the process whichever transfer
// comes first.
void initCurlOnce();

// Points `easy` at the session's shared state and applies what holds for
// every transfer: peer verification against the session's CA file, http and
// https only.
void useSession(CURL* easy, TransferSession& session);

// Runs one transfer set up on `easy` to its end through the session's
// multi handle and returns libcurl's result for it.
CURLcode perform(TransferSession& session, CURL* easy);

}  // namespace velmora::net::detail

namespace velmora::net {

// Declared in this order so that the multi handle, and with it the
// connections, is cleaned up before the share object their TLS sessions
// live in.
struct TransferSession::Handles {
    detail::CurlShare share;
    detail::CurlMulti multi;
};

}  // namespace velmora::net
