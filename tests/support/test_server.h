#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

// An HTTP or HTTPS server on 127.0.0.1 with a port the system picks, running
// on background threads from construction until stop() or destruction.
//
// Routes can be set, replaced and removed at any time, also while requests
// are in flight (every method is thread-safe). A path is the request path as
// the server sees it: starting with "/", percent-decoded, without the query.
// A request for a path with no route gets 404 "Not Found".
//
// HTTPS servers use a certificate for 127.0.0.1 and localhost, signed by a
// certificate authority made once per test process; hand caFile() to the
// client. An UntrustedHttps server presents a certificate for the same names
// signed by another authority, so a client trusting caFile() must refuse it.
//
//     TestServer server(TestServer::Scheme::Https);
//     server.setFile("/download/version.txt", "abc");
//     fetch(server.url("/download/version.txt"), server.caFile());
//     EXPECT_EQ(server.requestCount("/download/version.txt"), 1);
class TestServer {
public:
    enum class Scheme { Http, Https, UntrustedHttps };

    explicit TestServer(Scheme scheme = Scheme::Http);
    ~TestServer();  // stops the server; stalled answers are cut off at once
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", no trailing "/".
    std::string baseUrl() const;
    // baseUrl() + path; `path` starts with "/".
    std::string url(const std::string& path) const;
    int port() const;
    // PEM file of the authority that signs the Https servers' certificates.
    // The same file for every server of the process; valid until it exits.
    static std::string caFile();

    // Closes the listening socket and every connection; afterwards the port
    // refuses connections. Idempotent.
    void stop();

    // 200 with `body` and a Content-Length.
    void setFile(const std::string& path, std::string body);
    // `status` (404, 500, ...) with `body` and a Content-Length.
    void setStatus(const std::string& path, int status, std::string body);
    // `status` (301, 302, 307, ...) with Location: `location`, taken as given
    // (a path like "/next" or a full URL). Chain them for a redirect chain.
    void setRedirect(const std::string& path, const std::string& location, int status = 302);
    // 200 with `body` sent chunked (no Content-Length), `pieceSize` bytes per chunk.
    void setChunked(const std::string& path, std::string body, std::size_t pieceSize = 1024);
    // 200 announcing `body`'s full length, sending its first `afterBytes`
    // bytes, then nothing more while keeping the connection open, until the
    // server stops (or 60 s pass, after which the connection is closed).
    void setStall(const std::string& path, std::string body, std::size_t afterBytes);
    // 200 announcing `body`'s full length, sending its first `afterBytes`
    // bytes, then closing the connection.
    void setDrop(const std::string& path, std::string body, std::size_t afterBytes);
    // A file as a download server that supports resuming serves it: 200 with
    // the whole body, its length and the validators given. A request with
    // "Range: bytes=N-" (N inside the body) gets 206 with the rest and its
    // Content-Range ("bytes=N-M": bytes N to M, cut at the end of the body) when its If-Range is the current ETag or
    // Last-Modified, or when it has none; any other If-Range gets 200 with the whole body (the file changed), unless
    // the file `ignoresIfRange`. N at or past the end gets 416. Set the route again to change the file between
    // requests. A request whose If-None-Match is the ETag (or, without one, whose If-Modified-Since is the
    // Last-Modified) gets 304 without a body.
    struct RangeFile {
        std::string body;
        std::string etag{};               // sent as it is, quotes included; empty: none
        std::string lastModified{};       // sent as it is; empty: none
        bool honoursRanges = true;        // false: every request gets 200 with the whole body
        bool ignoresIfRange = false;      // true: a range is answered whatever the If-Range
        std::size_t dropAfter = 0;        // not 0: an answer closes the connection after this many body bytes
        std::string partsFrom{};          // not empty: 206 parts are cut from these bytes instead (a lying server)
        bool stallInsteadOfDrop = false;  // with dropAfter: the answer stalls there until the server stops
    };
    void setRangeFile(const std::string& path, RangeFile file);
    // 200 with `body` sent chunked (no Content-Length), `pieceSize` bytes at a
    // time with a pause of `interval` before each piece after the first: a
    // slow link. The server's stop cuts the pauses short. With
    // `announceLength`, the answer has a Content-Length instead (a slow
    // mirror of an ordinary server).
    void setDrip(const std::string& path, std::string body, std::size_t pieceSize, std::chrono::milliseconds interval,
                 bool announceLength = false);
    // 200 sent chunked, `piece` repeated for as long as the client reads: a
    // body without an end. Ends when the client hangs up or the server stops.
    void setEndless(const std::string& path, std::string piece);
    // 200 with `body`, answered only once a new request for `otherPath` has
    // come (one after this call, before or after this path's): a client that
    // asks for the two one after the other waits in vain, until the server
    // stops or 60 s pass, when the connection is closed without an answer.
    void setGate(const std::string& path, std::string body, const std::string& otherPath);
    // A file behind a cache that still holds an earlier copy of it: a request
    // with a query or with "Cache-Control: no-cache" reaches the origin and
    // gets `fresh`, any other `stale` (each 200 with its length and the ETag
    // "fresh" or "stale", quotes included). With `refusesQueries`, a request
    // with a query gets 400 instead. With `freshDropAfter`, the origin's
    // answer closes the connection after that many bytes.
    void setCachedFile(const std::string& path, std::string stale, std::string fresh, bool refusesQueries = false,
                       std::size_t freshDropAfter = 0);
    void removeRoute(const std::string& path);

    // Serves every file below `folder` as a static mirror: a request for
    // `urlPrefix` + "/" + relative path answers with that file's bytes
    // (streamed from disk, so large files are fine), or 404. `urlPrefix` starts
    // with "/" and has no trailing "/" ("" serves the folder at the root).
    // Routes set with the methods above take precedence.
    void serveDirectory(const std::string& urlPrefix, const std::filesystem::path& folder);

    // Requests received for `path` (any route, including unknown paths),
    // and over all paths; HEAD requests are counted apart, by headRequests().
    int requestCount(const std::string& path) const;
    int totalRequests() const;
    // HEAD requests received for `path`; "" counts those for every path.
    int headRequests(const std::string& path = {}) const;
    // Every HEAD request is answered with 405 "Method Not Allowed" (as by a
    // server that knows only GET), or again as a GET would be.
    void refuseHead(bool refused = true);
    // TCP connections accepted so far: with keep-alive, several requests share one.
    int connectionsAccepted() const;
    // The User-Agent header of the latest request for `path`; empty if none came.
    std::string lastUserAgent(const std::string& path) const;
    // The Range and If-Range headers of every request for `path`, in order
    // (empty where a request had none).
    struct RangeRequest {
        std::string range;
        std::string ifRange;
        bool operator==(const RangeRequest&) const = default;
    };
    std::vector<RangeRequest> rangeRequests(const std::string& path) const;
    // The query ("" when none) and the Cache-Control and Pragma headers of
    // every request for `path`, in order.
    struct CacheRequest {
        std::string query;
        std::string cacheControl;
        std::string pragma;
        bool operator==(const CacheRequest&) const = default;
    };
    std::vector<CacheRequest> cacheRequests(const std::string& path) const;
    // Body bytes sent for `path` by a range file route, over all its answers.
    std::uint64_t bodyBytesSent(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::test
