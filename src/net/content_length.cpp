/*
 * Asks a list of URLs for their Content-Length with HEAD requests, in rounds of kLengthsAtOnce
 * that run side by side through the session's multi handle. headHandle builds each request with
 * the caller's limits and the session's shared state, and announcedLength reads a finished
 * request's status and length. fetchLengths fills one optional per URL, in the URLs' order, and
 * stops after the first round that settles the sum.
 */
#include "net/content_length.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "net/curl_easy.h"

namespace velmora::net {

namespace {

// Takes no body: a HEAD answer has none, and a server that sends one anyway
// gets it dropped.
std::size_t dropBody(char* /*data*/, std::size_t size, std::size_t count, void* /*target*/) { return size * count; }

// A HEAD request's handle for `url`; null when libcurl could not make one.
detail::CurlEasy headHandle(TransferSession& session, const std::string& url, const TransferLimits& limits) {
    detail::CurlEasy handle(curl_easy_init());
    // A null handle stays in its round: performAll skips it, and its result yields no length.
    if (!handle) return handle;
    CURL* curl = handle.get();
    const curl_write_callback onData = &dropBody;
    curl_easy_setopt(curl, CURLOPT_USERAGENT, detail::kLauncherUserAgent);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    // A status of 400 or more becomes a failed result, so no length is read from an error page.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    detail::applyLimits(curl, limits);
    // A limit on the whole request, so a server that never answers costs at most this long.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.versionTextSeconds);
    // Over HTTPS, where HTTP/2 can be agreed, a new request waits for a connection that can
    // multiplex instead of opening another one.
    if (url.starts_with("https://")) curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
    detail::useSession(curl, session);
    return handle;
}

// The length a finished HEAD request announced, if it succeeded.
std::optional<std::uint64_t> announcedLength(CURL* curl, CURLcode result) {
    if (curl == nullptr || result != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t length = -1;
    // Stays -1 when the answer carried no Content-Length.
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status < 200 || status > 299 || length < 0) return std::nullopt;
    return static_cast<std::uint64_t>(length);
}

}  // namespace

std::vector<std::optional<std::uint64_t>> fetchLengths(TransferSession& session, std::span<const std::string> urls,
                                                       std::uint64_t enough, const TransferLimits& limits) {
    std::vector<std::optional<std::uint64_t>> lengths(urls.size());
    std::uint64_t sum = 0;
    for (std::size_t first = 0; first < urls.size(); first += kLengthsAtOnce) {
        const std::size_t count = std::min(kLengthsAtOnce, urls.size() - first);
        std::vector<detail::CurlEasy> handles;
        std::vector<CURL*> easies;
        handles.reserve(count);
        easies.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // handles owns each easy handle until the round ends; easies passes the raw pointers,
            // null where creation failed.
            easies.push_back(handles.emplace_back(headHandle(session, urls[first + i], limits)).get());
        }
        const std::vector<CURLcode> results = detail::performAll(session, easies);
        bool settled = false;
        for (std::size_t i = 0; i < count; ++i) {
            lengths[first + i] = announcedLength(easies[i], results[i]);
            if (!lengths[first + i]) {
                settled = true;
                continue;
            }
            // A server's number: the sum saturates rather than wraps.
            sum = *lengths[first + i] > UINT64_MAX - sum ? UINT64_MAX : sum + *lengths[first + i];
        }
        // URLs of rounds that are not asked keep an empty entry.
        if (settled || sum > enough) break;
    }
    return lengths;
}

}  // namespace velmora::net
