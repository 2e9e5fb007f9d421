/*
 * Runs a local HTTP or HTTPS server for tests on a background thread, where each path can be given
 * a route that shapes its answer: plain bodies, redirects, chunked, dripped, endless or cut-short
 * streams, range-aware files, cache-sensitive files, and gates that hold their body until another
 * path is asked for. A path without a route falls back to folders mirrored under URL prefixes, and
 * otherwise gets 404. Every GET is recorded under one mutex (counts, user agents, range and cache
 * headers, body bytes sent) for the test to query later. stop() sets the stopped flag and wakes
 * the condition variable so that stalled content providers return before the listener thread is
 * joined; the destructor calls it.
 */
#include "support/test_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace velmora::test {

namespace {

// Certificates made with the openssl command once per test process and
// removed when it exits. Two authorities: the trusted one (caFile()) and a
// second one that signs the certificate of UntrustedHttps servers.
class CertificateStoreImpl {
public:
    // One config file serves every step: -extensions picks ca_ext or server_ext from it. Each
    // openssl call throws on failure, so a store that exists holds all eight key and certificate
    // files.
    CertificateStoreImpl() {
        writeFile(dir_ / "openssl.cnf",
                  "[req]\n"
                  "distinguished_name = dn\n"
                  "prompt = no\n"
                  "[dn]\n"
                  "CN = unused\n"
                  "[ca_ext]\n"
                  "basicConstraints = critical, CA:TRUE\n"
                  "keyUsage = critical, keyCertSign, cRLSign\n"
                  "subjectKeyIdentifier = hash\n"
                  "[server_ext]\n"
                  "basicConstraints = CA:FALSE\n"
                  "keyUsage = critical, digitalSignature, keyEncipherment\n"
                  "extendedKeyUsage = serverAuth\n"
                  "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
                  "subjectKeyIdentifier = hash\n"
                  "authorityKeyIdentifier = keyid\n");
        // Each authority is made before its server certificate, because makeServer signs with the
        // authority's .pem and .key.
        makeAuthority("ca", "Velmora Test CA");
        makeServer("server", "ca");
        makeAuthority("other-ca", "Unrelated Test CA");
        makeServer("other-server", "other-ca");
    }

    std::filesystem::path file(const std::string& name) const { return dir_ / name; }

private:
    void openssl(const std::string& arguments) {
        // The log file is overwritten on each call and read back into the exception message, so a
        // failure shows openssl's own output.
        const std::string command = "openssl " + arguments + " >'" + (dir_ / "openssl.log").string() + "' 2>&1";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("test certificate: failed: " + command + "\n" + readFile(dir_ / "openssl.log"));
        }
    }

    // Single quotes make the shell take a path containing spaces as one word.
    std::string at(const std::string& name) const {
        std::string quoted = "'";
        quoted += (dir_ / name).string();
        quoted += '\'';
        return quoted;
    }

    void makeAuthority(const std::string& name, const std::string& commonName) {
        // A self-signed P-256 key and certificate valid for 3650 days, with no passphrase on the
        // key (-nodes) and marked as an authority by ca_ext.
        openssl("req -x509 -config " + at("openssl.cnf") + " -extensions ca_ext" +
                " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650" + " -subj '/CN=" + commonName +
                "' -keyout " + at(name + ".key") + " -out " + at(name + ".pem"));
    }

    void makeServer(const std::string& name, const std::string& authority) {
        openssl("req -new -config " + at("openssl.cnf") +
                " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1'" + " -keyout " +
                at(name + ".key") + " -out " + at(name + ".csr"));
        openssl("x509 -req -in " + at(name + ".csr") + " -CA " + at(authority + ".pem") + " -CAkey " +
                at(authority + ".key") + " -CAcreateserial -days 3650 -extfile " + at("openssl.cnf") +
                " -extensions server_ext -out " + at(name + ".pem"));
    }

    // As a TempDir, the folder and every generated file go away with the store.
    TempDir dir_;
};

// The function-local static is built on first use only and, by the language's rule, once even with
// concurrent callers; a process that starts only plain HTTP servers never runs openssl.
const CertificateStoreImpl& certificates() {
    static const CertificateStoreImpl store;
    return store;
}

// httplib hands every accepted connection to its task queue once, so counting
// enqueues counts connections.
class CountingTaskQueueImpl : public httplib::TaskQueue {
public:
    // Holds a reference to the Impl's counter, so the Impl must outlive the queue; the pool's
    // worker threads exist once this constructor returns.
    CountingTaskQueueImpl(std::atomic<int>& connections, std::size_t threads)
        : connections_(connections), pool_(threads) {}

    // The count is raised before the task is queued, so it already includes a connection whose
    // handling has not started.
    void enqueue(std::function<void()> task) override {
        ++connections_;
        pool_.enqueue(std::move(task));
    }
    void shutdown() override { pool_.shutdown(); }

private:
    std::atomic<int>& connections_;
    httplib::ThreadPool pool_;
};

enum class RouteKind { Body, Redirect, Chunked, Stall, Drop, Ranged, Drip, Endless, Gate, Cached };

// Each request copies its Route out under the lock; bodies sit behind shared_ptr so that copy is
// cheap and a provider lambda keeps its bytes alive even after the route is replaced or removed.
struct Route {
    RouteKind kind = RouteKind::Body;
    int status = 200;
    std::shared_ptr<const std::string> body;
    std::string location;
    // Piece size (Chunked, Drip) or bytes before the fault (Stall, Drop, Ranged; 0: none).
    std::size_t count = 0;
    // Ranged only.
    std::string etag{};
    std::string lastModified{};
    bool honoursRanges = true;
    bool ignoresIfRange = false;
    std::shared_ptr<const std::string> partsFrom{};  // Ranged: 206 parts are cut from these bytes
    bool stallParts = false;                         // Ranged: an answer cut by `count` stalls instead
    std::chrono::milliseconds interval{0};           // pause before each piece but the first (Drip)
    bool announcesLength = false;                    // Drip: with a Content-Length, not chunked
    std::string otherPath{};                         // the request a Gate waits for
    int otherRequestsBefore = 0;                     // requests for otherPath before the Gate was set
    bool refusesQueries = false;                     // Cached: a query gets 400
};

// The bytes asked for by "Range: bytes=N-" (no last byte) or
// "Range: bytes=N-M"; nothing for any other form.
struct AskedRange {
    std::size_t first = 0;
    std::optional<std::size_t> last;
};
// "bytes=10-" gives first 10 and no last byte, and "bytes=10-19" gives 10 and 19. "bytes=-5" fails
// because the dash follows the prefix directly, "bytes=5-3" fails because last is below first, and
// "bytes=0-1,4-5" fails because from_chars stops at the comma before the end.
std::optional<AskedRange> askedRange(const std::string& range) {
    constexpr std::string_view kPrefix = "bytes=";
    if (!range.starts_with(kPrefix)) return std::nullopt;
    const std::size_t dash = range.find('-', kPrefix.size());
    if (dash == std::string::npos || dash == kPrefix.size()) return std::nullopt;
    AskedRange asked;
    // from_chars must consume everything up to the dash, so "bytes=1a-" is refused.
    const auto [end, error] = std::from_chars(range.data() + kPrefix.size(), range.data() + dash, asked.first);
    if (error != std::errc() || end != range.data() + dash) return std::nullopt;
    if (dash + 1 == range.size()) return asked;
    std::size_t last = 0;
    const auto [lastEnd, lastError] = std::from_chars(range.data() + dash + 1, range.data() + range.size(), last);
    if (lastError != std::errc() || lastEnd != range.data() + range.size() || last < asked.first) return std::nullopt;
    asked.last = last;
    return asked;
}

// The body is always allocated, even when empty, so routes built here never carry a null body.
Route makeRoute(RouteKind kind, int status, std::string body, std::string location, std::size_t count) {
    return Route{kind, status, std::make_shared<const std::string>(std::move(body)), std::move(location), count};
}

// 24 pool threads serve concurrent connections; each provider write is capped at 256 KiB; and
// every wait is bounded by 60 s, so a stalled answer frees its worker even if stop() is never
// called.
constexpr std::size_t kWorkerThreads = 24;
constexpr std::size_t kStreamPiece = 256 * 1024;
constexpr auto kLongestStall = std::chrono::seconds(60);

// Refuses an empty or absolute path and any part that is "." or "..", so "a/../b" and "./a" are
// never joined onto a mirrored folder.
bool isSafeRelativePath(const std::filesystem::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    return std::none_of(relative.begin(), relative.end(),
                        [](const std::filesystem::path& part) { return part == ".." || part == "."; });
}

}  // namespace

// Every map, flag and route below is guarded by `mutex`; only `connections` and `workersStarted`
// are atomic, because the task queue and its factory touch them without taking the lock.
struct TestServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread listener;
    std::string base;
    int port = 0;

    mutable std::mutex mutex;
    // Waiters check their own predicates after waking, so a single condition variable can serve
    // stop, gate and pause waits.
    std::condition_variable stopping;  // also told of every request, for the gates
    bool stopped = false;
    std::map<std::string, Route> routes;
    // Kept sorted longest prefix first, so a more specific prefix wins: with "/a" and "/a/b",
    // "/a/b/c" is served from the "/a/b" folder.
    std::vector<std::pair<std::string, std::filesystem::path>> mirrors;  // longest prefix first
    std::map<std::string, int> requestsPerPath;
    std::map<std::string, int> headRequestsPerPath;
    bool headRefused = false;
    std::map<std::string, std::string> userAgents;
    std::map<std::string, std::vector<TestServer::RangeRequest>> rangeRequests;
    std::map<std::string, std::vector<TestServer::CacheRequest>> cacheRequests;
    std::map<std::string, std::uint64_t> bodyBytes;
    int totalRequests = 0;
    std::atomic<int> connections{0};
    std::atomic<bool> workersStarted{false};

    void handle(const httplib::Request& request, httplib::Response& response);
    void serveRanged(const httplib::Request& request, const Route& route, httplib::Response& response);
    bool serveFromMirror(const std::string& path, httplib::Response& response);
    // Waits until the server stops or the longest stall has passed.
    void waitForStop();
    // Waits until a request for `path` beyond the first `after` has come; false when the server
    // stopped or the longest stall passed first.
    bool waitForRequest(const std::string& path, int after);
    // Waits `interval`, or less when the server stops; true when it stopped.
    bool pauseUnlessStopped(std::chrono::milliseconds interval);
    void set(const std::string& path, Route route) {
        std::lock_guard lock(mutex);
        routes[path] = std::move(route);
    }
};

void TestServer::Impl::handle(const httplib::Request& request, httplib::Response& response) {
    // httplib would cut every answer down to a requested range by itself,
    // even one sent as 200; only the range file routes answer ranges, their
    // own way. The request is the server's own object, passed as const.
    const_cast<httplib::Request&>(request).ranges.clear();
    Route route;
    bool found = false;
    {
        std::lock_guard lock(mutex);
        // HEAD requests are counted in their own map and never in totalRequests or the other
        // records; while HEAD is refused they get 405 before any route is looked at.
        if (request.method == "HEAD") {
            ++headRequestsPerPath[request.path];
            if (headRefused) {
                response.status = 405;
                response.set_header("Allow", "GET");
                return;
            }
        } else {
            ++totalRequests;
            ++requestsPerPath[request.path];
            userAgents[request.path] = request.get_header_value("User-Agent");
            rangeRequests[request.path].push_back(
                {request.get_header_value("Range"), request.get_header_value("If-Range")});
            // Everything after the first '?' becomes the recorded query; a target with no '?'
            // records an empty one.
            const std::size_t question = request.target.find('?');
            cacheRequests[request.path].push_back(
                {question == std::string::npos ? std::string() : request.target.substr(question + 1),
                 request.get_header_value("Cache-Control"), request.get_header_value("Pragma")});
        }
        // The route is copied while the lock is held, so a test may replace or remove it
        // concurrently without affecting an answer already being built.
        if (auto it = routes.find(request.path); it != routes.end()) {
            route = it->second;
            found = true;
        }
    }
    // Notifying after the lock is released wakes any gate waiting in waitForRequest to recount
    // this path's requests.
    stopping.notify_all();
    if (!found) {
        if (!serveFromMirror(request.path, response)) {
            response.status = 404;
            response.set_content("Not Found", "text/plain");
        }
        return;
    }

    response.status = route.status;
    const auto body = route.body;
    switch (route.kind) {
        case RouteKind::Body:
            response.set_content(*body, "application/octet-stream");
            break;
        case RouteKind::Redirect:
            response.set_redirect(route.location, route.status);
            break;
        case RouteKind::Chunked: {
            // A zero piece size is raised to 1 so every provider call makes progress.
            const std::size_t piece = std::max<std::size_t>(route.count, 1);
            response.set_chunked_content_provider(
                "application/octet-stream", [body, piece](std::size_t offset, httplib::DataSink& sink) {
                    // The offset is the number of bytes already sent, so each call sends the next
                    // piece; a 10-byte body with piece 4 goes out as 4, 4, 2, and the following
                    // call ends the stream.
                    if (offset >= body->size()) {
                        sink.done();
                    } else {
                        sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                    }
                    return true;
                });
            break;
        }
        case RouteKind::Drip: {
            const std::size_t piece = std::max<std::size_t>(route.count, 1);
            const auto interval = route.interval;
            if (route.announcesLength) {
                response.set_content_provider(
                    body->size(), "application/octet-stream",
                    [this, body, piece, interval](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                        // Every piece except the first waits `interval`; returning false when the
                        // server stops in the meantime aborts the answer instead of finishing it.
                        if (offset > 0 && pauseUnlessStopped(interval)) return false;
                        // With a declared length, httplib passes the bytes still owed as `length`,
                        // so the last piece is cut to what remains.
                        return sink.write(body->data() + offset, std::min(piece, length));
                    });
                break;
            }
            response.set_chunked_content_provider(
                "application/octet-stream", [this, body, piece, interval](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    if (offset > 0 && pauseUnlessStopped(interval)) return false;
                    sink.write(body->data() + offset, std::min(piece, body->size() - offset));
                    return true;
                });
            break;
        }
        // Sends the whole piece on every call with no end; a zero-length pause only checks the
        // stopped flag, so the stream ends only when the server stops or the client leaves.
        case RouteKind::Endless:
            response.set_chunked_content_provider("application/octet-stream",
                                                  [this, body](std::size_t /*offset*/, httplib::DataSink& sink) {
                                                      if (pauseUnlessStopped(std::chrono::milliseconds(0))) {
                                                          return false;
                                                      }
                                                      return sink.write(body->data(), body->size());
                                                  });
            break;
        case RouteKind::Stall:
        case RouteKind::Drop: {
            // The limit never exceeds the body: with 1000 bytes and count 300, 300 bytes go out
            // and then the connection stalls or drops with 700 still owed; count 0 sends nothing,
            // and a count of at least the body size sends the whole body.
            const std::size_t limit = std::min(route.count, body->size());
            const bool stall = route.kind == RouteKind::Stall;
            response.set_content_provider(
                body->size(), "application/octet-stream",
                [this, body, limit, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    if (offset < limit) {
                        sink.write(body->data() + offset, std::min({length, limit - offset, kStreamPiece}));
                        return true;
                    }
                    // A stall holds the worker until stop() or until 60 s pass, then closes just
                    // as a drop does.
                    if (stall) waitForStop();
                    return false;  // closes the connection short of the announced length
                });
            break;
        }
        case RouteKind::Ranged:
            serveRanged(request, route, response);
            break;
        // Stale bytes sit in `body` and fresh ones in `partsFrom`; a request goes to the origin
        // when it carries a query or a Cache-Control header of exactly "no-cache", and the ETag
        // tells the client which copy it got.
        case RouteKind::Cached: {
            const bool query = request.target.find('?') != std::string::npos;
            if (query && route.refusesQueries) {
                response.status = 400;
                response.set_content("Bad Request", "text/plain");
                break;
            }
            const bool origin = query || request.get_header_value("Cache-Control") == "no-cache";
            response.set_header("ETag", origin ? "\"fresh\"" : "\"stale\"");
            // Stale answers and uncut fresh ones are sent whole; only a fresh answer with a
            // nonzero count is cut short.
            if (!origin || route.count == 0) {
                response.set_content(origin ? *route.partsFrom : *body, "application/octet-stream");
                break;
            }
            response.set_content_provider(
                route.partsFrom->size(), "application/octet-stream",
                [fresh = route.partsFrom, limit = route.count](std::size_t offset, std::size_t length,
                                                               httplib::DataSink& sink) {
                    if (offset >= limit) return false;  // closes the connection short of the announced length
                    sink.write(fresh->data() + offset, std::min({length, limit - offset, kStreamPiece}));
                    return true;
                });
            break;
        }
        case RouteKind::Gate:
            // On its first call the provider waits until `otherPath` has more requests than when
            // the gate was set; if the server stops or 60 s pass first, returning false closes the
            // connection without a body.
            response.set_content_provider(body->size(), "application/octet-stream",
                                          [this, body, other = route.otherPath, before = route.otherRequestsBefore](
                                              std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                              if (offset == 0 && !waitForRequest(other, before)) return false;
                                              sink.write(body->data() + offset,
                                                         std::min(length, body->size() - offset));
                                              return true;
                                          });
            break;
    }
}

// Order matters: validators are set first, a conditional request that matches gets 304 with no
// body, and only then is a Range considered.
void TestServer::Impl::serveRanged(const httplib::Request& request, const Route& route, httplib::Response& response) {
    auto body = route.body;
    if (!route.etag.empty()) response.set_header("ETag", route.etag);
    if (!route.lastModified.empty()) response.set_header("Last-Modified", route.lastModified);
    // A conditional request for the file as it is: 304, no body.
    const bool noneMatch = !route.etag.empty() && request.get_header_value("If-None-Match") == route.etag;
    const bool notModified = !request.has_header("If-None-Match") && !route.lastModified.empty() &&
                             request.get_header_value("If-Modified-Since") == route.lastModified;
    if (noneMatch || notModified) {
        response.status = 304;
        return;
    }
    std::size_t from = 0;
    std::size_t length = body->size();
    const std::optional<AskedRange> asked = askedRange(request.get_header_value("Range"));
    const std::string ifRange = request.get_header_value("If-Range");
    // A range is served only when If-Range is absent or names the current ETag or Last-Modified
    // value, or the route ignores it; otherwise the whole body is sent with the route's status.
    const bool unchanged = route.ignoresIfRange || !request.has_header("If-Range") ||
                           (!route.etag.empty() && ifRange == route.etag) ||
                           (!route.lastModified.empty() && ifRange == route.lastModified);
    if (route.honoursRanges && asked && unchanged) {
        // A first byte at or past the end gets 416: for a 100-byte body "bytes=100-" fails, and an
        // empty body refuses every range, so `size - 1` below is never reached with size 0.
        if (asked->first >= body->size()) {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(body->size()));
            return;
        }
        from = asked->first;
        // The last byte is clipped to the end: for 100 bytes, "bytes=90-200" gives last 99, length
        // 10 and "bytes 90-99/100".
        const std::size_t last = asked->last ? std::min(*asked->last, body->size() - 1) : body->size() - 1;
        length = last + 1 - from;
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(last) + "/" +
                                                 std::to_string(body->size()));
        // A server that lies in its parts: they are cut from other bytes.
        if (route.partsFrom && route.partsFrom->size() > last) body = route.partsFrom;
    }
    // The cut applies to 200 and 206 answers alike and is measured from the start of the answer:
    // count 0 sends all `length` bytes.
    const std::size_t limit = route.count == 0 ? length : std::min(route.count, length);
    response.set_content_provider(length, "application/octet-stream",
                                  [this, body, from, limit, stall = route.stallParts, path = request.path](
                                      std::size_t offset, std::size_t wanted, httplib::DataSink& sink) {
                                      if (offset >= limit) {
                                          if (stall) waitForStop();
                                          return false;  // closes the connection short of the announced length
                                      }
                                      const std::size_t piece = std::min({wanted, limit - offset, kStreamPiece});
                                      // Counted before the write: a client that has the
                                      // last byte may look at the count at once.
                                      {
                                          std::lock_guard lock(mutex);
                                          bodyBytes[path] += piece;
                                      }
                                      // Provider offsets start at 0 for the answer, so `from`
                                      // shifts them to the range's place in the body.
                                      if (!sink.write(body->data() + from + offset, piece)) {
                                          std::lock_guard lock(mutex);
                                          bodyBytes[path] -= piece;
                                      }
                                      return true;
                                  });
}

// With prefix "/m", "/m/a/b" maps to "a/b" below its folder, while "/mx/a" and "/m/" do not match.
// The first matching prefix settles the request even when its relative path is refused, so shorter
// prefixes are not tried.
bool TestServer::Impl::serveFromMirror(const std::string& path, httplib::Response& response) {
    std::filesystem::path file;
    {
        std::lock_guard lock(mutex);
        for (const auto& [prefix, folder] : mirrors) {
            if (path.size() > prefix.size() + 1 && path.compare(0, prefix.size(), prefix) == 0 &&
                path[prefix.size()] == '/') {
                const std::filesystem::path relative = path.substr(prefix.size() + 1);
                if (isSafeRelativePath(relative)) file = folder / relative;
                break;
            }
        }
    }
    std::error_code error;
    if (file.empty() || !std::filesystem::is_regular_file(file, error)) return false;
    const auto size = std::filesystem::file_size(file, error);
    // The stream is shared with the provider so it stays open across calls; each call seeks to the
    // offset it is given.
    auto stream = std::make_shared<std::ifstream>(file, std::ios::binary);
    if (error || !*stream) return false;

    response.status = 200;
    response.set_content_provider(static_cast<std::size_t>(size), "application/octet-stream",
                                  [stream](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      std::vector<char> buffer(std::min(length, kStreamPiece));
                                      stream->seekg(static_cast<std::streamoff>(offset));
                                      stream->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                                      const auto got = static_cast<std::size_t>(stream->gcount());
                                      // A read that yields nothing ends the answer early, for
                                      // example when the file has shrunk since its size was taken.
                                      if (got == 0) return false;
                                      sink.write(buffer.data(), got);
                                      return true;
                                  });
    return true;
}

void TestServer::Impl::waitForStop() {
    std::unique_lock lock(mutex);
    stopping.wait_for(lock, kLongestStall, [this] { return stopped; });
}

bool TestServer::Impl::waitForRequest(const std::string& path, int after) {
    std::unique_lock lock(mutex);
    const auto asked = [&] {
        const auto it = requestsPerPath.find(path);
        return it != requestsPerPath.end() && it->second > after;
    };
    // wait_for with a predicate returns the predicate's final value, so the result is true only
    // when the request came and the server is still running.
    return stopping.wait_for(lock, kLongestStall, [&] { return stopped || asked(); }) && !stopped;
}

// Returns true as soon as the server is stopped; with a zero interval it only checks the flag.
bool TestServer::Impl::pauseUnlessStopped(std::chrono::milliseconds interval) {
    std::unique_lock lock(mutex);
    return stopping.wait_for(lock, interval, [this] { return stopped; });
}

// Https uses the certificate signed by the trusted authority; any other TLS scheme uses the one
// signed by the unrelated authority, which clients trusting caFile() reject.
TestServer::TestServer(Scheme scheme) : impl_(std::make_unique<Impl>()) {
    if (scheme == Scheme::Http) {
        impl_->server = std::make_unique<httplib::Server>();
    } else {
        const std::string name = scheme == Scheme::Https ? "server" : "other-server";
        const auto& store = certificates();
        impl_->server =
            std::make_unique<httplib::SSLServer>(store.file(name + ".pem").c_str(), store.file(name + ".key").c_str());
    }
    httplib::Server& server = *impl_->server;
    if (!server.is_valid()) throw std::runtime_error("test server: could not set up TLS");

    // A raw pointer is enough for the lambdas, because impl_ lives as long as the TestServer and
    // stop() joins the listener before it can go away.
    Impl* impl = impl_.get();
    // httplib calls this factory when it starts listening; once the queue's constructor returns
    // its threads exist, which is what workersStarted records.
    server.new_task_queue = [impl] {
        auto* queue = new CountingTaskQueueImpl(impl->connections, kWorkerThreads);
        impl->workersStarted = true;
        return queue;
    };
    // Enough requests per connection for a whole batch to share one, and an
    // idle connection is let go soon enough that stopping never waits long.
    server.set_keep_alive_max_count(100000);
    server.set_keep_alive_timeout(2);
    // Headers and body go out in separate writes; without this, Nagle's
    // algorithm and the client's delayed ACK cost 40 ms per request.
    server.set_tcp_nodelay(true);
    // The pattern ".*" sends every GET path to handle, which decides between routes, mirrors and
    // 404.
    server.Get(".*", [impl](const httplib::Request& request, httplib::Response& response) {
        impl->handle(request, response);
    });

    // Binding to port 0 lets the system pick a free loopback port; a result of zero or less means
    // the bind failed.
    impl_->port = server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("test server: could not bind to 127.0.0.1");
    impl_->base =
        std::string(scheme == Scheme::Http ? "http" : "https") + "://127.0.0.1:" + std::to_string(impl_->port);
    impl_->listener = std::thread([&server] { server.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it. Wait for
    // the worker threads too: they are started after the loop counts as
    // running, and a test that forks while one of them allocates leaves its
    // child a locked allocator (with the sanitizers, the child hangs).
    if (!waitFor([&] { return server.is_running() && impl->workersStarted; }, std::chrono::seconds(10),
                 "the accept loop and its workers to run", std::chrono::milliseconds(1))) {
        // The listener must be joined before throwing: a joinable std::thread destroyed along with
        // impl_ would end the process.
        server.stop();
        impl_->listener.join();
        throw std::runtime_error("test server: the accept loop did not start");
    }
}

// stop() may already have been called: a second call sets the flag again and skips the join
// because the thread is no longer joinable.
TestServer::~TestServer() { stop(); }

// The flag is set and waiters are woken before the server stops, so providers stalled in
// waitForStop, waitForRequest or pauseUnlessStopped return at once instead of holding their
// workers for up to 60 s while the shutdown waits for them.
void TestServer::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopped = true;
    }
    impl_->stopping.notify_all();
    impl_->server->stop();
    if (impl_->listener.joinable()) impl_->listener.join();
}

std::string TestServer::baseUrl() const { return impl_->base; }

std::string TestServer::url(const std::string& path) const { return impl_->base + path; }

int TestServer::port() const { return impl_->port; }

// Static, so it works without a running server; the first call generates every certificate.
std::string TestServer::caFile() { return certificates().file("ca.pem").string(); }

void TestServer::setFile(const std::string& path, std::string body) { setStatus(path, 200, std::move(body)); }

void TestServer::setStatus(const std::string& path, int status, std::string body) {
    impl_->set(path, makeRoute(RouteKind::Body, status, std::move(body), {}, 0));
}

void TestServer::setRedirect(const std::string& path, const std::string& location, int status) {
    impl_->set(path, makeRoute(RouteKind::Redirect, status, {}, location, 0));
}

void TestServer::setChunked(const std::string& path, std::string body, std::size_t pieceSize) {
    impl_->set(path, makeRoute(RouteKind::Chunked, 200, std::move(body), {}, pieceSize));
}

void TestServer::setStall(const std::string& path, std::string body, std::size_t afterBytes) {
    impl_->set(path, makeRoute(RouteKind::Stall, 200, std::move(body), {}, afterBytes));
}

void TestServer::setDrop(const std::string& path, std::string body, std::size_t afterBytes) {
    impl_->set(path, makeRoute(RouteKind::Drop, 200, std::move(body), {}, afterBytes));
}

// dropAfter becomes the count, 0 meaning no cut; an empty partsFrom leaves the pointer null, so
// parts come from the body itself.
void TestServer::setRangeFile(const std::string& path, RangeFile file) {
    Route route = makeRoute(RouteKind::Ranged, 200, std::move(file.body), {}, file.dropAfter);
    route.etag = std::move(file.etag);
    route.lastModified = std::move(file.lastModified);
    route.honoursRanges = file.honoursRanges;
    route.ignoresIfRange = file.ignoresIfRange;
    route.stallParts = file.stallInsteadOfDrop;
    if (!file.partsFrom.empty()) route.partsFrom = std::make_shared<const std::string>(std::move(file.partsFrom));
    impl_->set(path, std::move(route));
}

void TestServer::setDrip(const std::string& path, std::string body, std::size_t pieceSize,
                         std::chrono::milliseconds interval, bool announceLength) {
    Route route = makeRoute(RouteKind::Drip, 200, std::move(body), {}, pieceSize);
    route.interval = interval;
    route.announcesLength = announceLength;
    impl_->set(path, std::move(route));
}

void TestServer::setEndless(const std::string& path, std::string piece) {
    impl_->set(path, makeRoute(RouteKind::Endless, 200, std::move(piece), {}, 0));
}

void TestServer::setGate(const std::string& path, std::string body, const std::string& otherPath) {
    Route route = makeRoute(RouteKind::Gate, 200, std::move(body), {}, 0);
    route.otherPath = otherPath;
    // Taking the count now means only later requests open the gate: with two earlier requests for
    // otherPath, the third one releases it.
    route.otherRequestsBefore = requestCount(otherPath);
    impl_->set(path, std::move(route));
}

void TestServer::setCachedFile(const std::string& path, std::string stale, std::string fresh, bool refusesQueries,
                               std::size_t freshDropAfter) {
    Route route = makeRoute(RouteKind::Cached, 200, std::move(stale), {}, freshDropAfter);
    route.partsFrom = std::make_shared<const std::string>(std::move(fresh));
    route.refusesQueries = refusesQueries;
    impl_->set(path, std::move(route));
}

void TestServer::removeRoute(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.erase(path);
}

void TestServer::serveDirectory(const std::string& urlPrefix, const std::filesystem::path& folder) {
    std::lock_guard lock(impl_->mutex);
    auto& mirrors = impl_->mirrors;
    // Any earlier mirror with the same prefix is replaced, then the list is sorted again by
    // descending prefix length.
    std::erase_if(mirrors, [&](const auto& mirror) { return mirror.first == urlPrefix; });
    mirrors.emplace_back(urlPrefix, folder);
    std::sort(mirrors.begin(), mirrors.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

int TestServer::requestCount(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->requestsPerPath.find(path);
    return it == impl_->requestsPerPath.end() ? 0 : it->second;
}

int TestServer::totalRequests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->totalRequests;
}

int TestServer::headRequests(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    // An empty path sums the HEAD requests over all paths.
    if (!path.empty()) {
        const auto it = impl_->headRequestsPerPath.find(path);
        return it == impl_->headRequestsPerPath.end() ? 0 : it->second;
    }
    int all = 0;
    for (const auto& [asked, count] : impl_->headRequestsPerPath) all += count;
    return all;
}

void TestServer::refuseHead(bool refused) {
    std::lock_guard lock(impl_->mutex);
    impl_->headRefused = refused;
}

// The atomic counter is read without taking the mutex.
int TestServer::connectionsAccepted() const { return impl_->connections.load(); }

std::string TestServer::lastUserAgent(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->userAgents.find(path);
    return it == impl_->userAgents.end() ? std::string() : it->second;
}

// A copy is returned, so the caller's vector does not change as later requests arrive.
std::vector<TestServer::CacheRequest> TestServer::cacheRequests(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->cacheRequests.find(path);
    return it == impl_->cacheRequests.end() ? std::vector<CacheRequest>() : it->second;
}

std::vector<TestServer::RangeRequest> TestServer::rangeRequests(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->rangeRequests.find(path);
    return it == impl_->rangeRequests.end() ? std::vector<RangeRequest>() : it->second;
}

std::uint64_t TestServer::bodyBytesSent(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->bodyBytes.find(path);
    return it == impl_->bodyBytes.end() ? 0 : it->second;
}

}  // namespace velmora::test
