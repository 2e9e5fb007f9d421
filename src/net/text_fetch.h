#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/transfer_limits.h"
#include "net/transfer_session.h"
#include "platform/error.h"

namespace velmora::net {

// Which of the small texts is fetched, and so which bounds hold.
enum class TextKind {
    // At most limits.versionTextBytes, all within limits.versionTextSeconds.
    VersionText,
    // At most limits.fileListBytes, with no deadline but the speed floor.
    FileList,
};

// GETs base + "/" + path with the updater's user agent, without following
// redirects, and returns the whole body of an answer of 200 to 299. Any
// other outcome fails with a description that names the URL: a transport
// failure, another status (an error page is never taken for the text), a
// body over the kind's cap, the deadline, the speed floor. Connect limit
// 5 s. TLS verified (against `caFile` when given).
platform::Result<std::string> fetchUrlText(const std::string& base, const std::string& path, TextKind kind,
                                           const std::string& caFile = {}, const TransferLimits& limits = {});
// The same through a run's shared connections (and the session's CA file).
platform::Result<std::string> fetchUrlText(TransferSession& session, const std::string& base, const std::string& path,
                                           TextKind kind, const TransferLimits& limits = {});

// GETs `url` following up to limits.maxRedirects redirects, with the bounds
// of a version text, and returns the body; fails as fetchUrlText does.
platform::Result<std::string> readUrl(const std::string& url, const std::string& caFile = {},
                                      const TransferLimits& limits = {});
platform::Result<std::string> readUrl(TransferSession& session, const std::string& url,
                                      const TransferLimits& limits = {});

// One text of fetchTexts, as fetchUrlText or readUrl would ask for it.
struct TextRequest {
    std::string url;
    const char* userAgent = nullptr;  // null: the launcher's own
    bool followRedirects = false;
    long connectSeconds = 0;  // 0: the limits' own
    std::size_t maxBytes = 0;
    long totalSeconds = 0;  // 0: no deadline
    // Asked with "Cache-Control: no-cache" and "Pragma: no-cache".
    bool pastCaches = false;
    // Sent as If-None-Match and If-Modified-Since when not empty.
    std::string ifNoneMatch = {};
    std::string ifModifiedSince = {};
};
// What fetchUrlText(session, base, path, kind, limits) asks for.
TextRequest clientTextRequest(const std::string& base, const std::string& path, TextKind kind,
                              const TransferLimits& limits = {});
// What readUrl(session, url, limits) asks for.
TextRequest urlTextRequest(const std::string& url, const TransferLimits& limits = {});

// `url` with `query` ("name=value") added to its query, before any fragment.
std::string withQuery(const std::string& url, const std::string& query);

// Asks for `request`'s text once more past the caches between here and the
// server: with the no-cache headers and `query` added to the URL (one that
// names the content expected, so that a cache keyed by the whole URL asks
// the origin, which ignores it). A server that refuses the query with an
// answer of 400 to 499 is asked once more without it, with the headers.
platform::Result<std::string> fetchTextPastCaches(TransferSession& session, TextRequest request,
                                                  const std::string& query, const TransferLimits& limits = {});

// A text as a conditional fetch keeps it: its bytes and the validators its
// server gave with them (each as sent; empty: none).
struct KnownText {
    std::string text;
    std::string etag;
    std::string lastModified;
    bool operator==(const KnownText&) const = default;
};
// What fetchKnownText found.
struct FetchedText {
    KnownText text;
    // The server answered 304: the text is the one known before.
    bool unchanged = false;
};
// Fetches `request` as fetchText does, but where `known` has validators it
// asks with If-None-Match and If-Modified-Since, so that a text that did not
// change costs the server a 304 and no body. A 304 gives `known` back; a 304
// to a request that named no validator fails as any other status would, and
// is never taken for an empty text.
platform::Result<FetchedText> fetchKnownText(TransferSession& session, const TextRequest& request,
                                             const std::optional<KnownText>& known, const TransferLimits& limits = {});

// Fetches one text through the session, as fetchTexts would.
platform::Result<std::string> fetchText(TransferSession& session, const TextRequest& request,
                                        const TransferLimits& limits = {});

// Fetches the texts side by side through the session (as streams of one
// connection where a host multiplexes, else a connection each) and returns
// each one's outcome, in the order asked, as fetching it alone would have.
std::vector<platform::Result<std::string>> fetchTexts(TransferSession& session, std::span<const TextRequest> requests,
                                                      const TransferLimits& limits = {});

// The same text asked of several mirrors: fetchTexts, where requests with
// the same number in `groups` (one per request) are one text's mirrors. Once
// one of a group has arrived whole (a successful answer within its bounds),
// the others of that group get `grace` more and are then given up, failing
// with "No answer within <grace> of another mirror's (<url>)". A group none of
// whose requests succeeds runs every one to its own end.
std::vector<platform::Result<std::string>> fetchMirrorTexts(TransferSession& session,
                                                            std::span<const TextRequest> requests,
                                                            std::span<const std::size_t> groups,
                                                            std::chrono::milliseconds grace,
                                                            const TransferLimits& limits = {});

}  // namespace velmora::net
