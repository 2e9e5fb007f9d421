#include "mirror/static_file_server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "platform/file_stream.h"

namespace velmora::mirror {

namespace fs = std::filesystem;

namespace {

// Whether `path` is `root` or lies below it; both are canonical.
bool isWithin(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

std::string contentType(const fs::path& file) {
    const std::string extension = file.extension().string();
    if (extension == ".txt") return "text/plain; charset=utf-8";
    if (extension == ".xz") return "application/x-xz";
    if (extension == ".gz") return "application/gzip";
    return "application/octet-stream";
}

// A strong validator for the file as it is now: any change of its length,
// its modification time (to the nanosecond) or its inode (a file replaced
// by renaming) gives another.
std::string entityTag(const struct stat& info) {
    char tag[96];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx.%lx-%llx\"", static_cast<unsigned long long>(info.st_size),
                  static_cast<unsigned long long>(info.st_mtim.tv_sec), static_cast<long>(info.st_mtim.tv_nsec),
                  static_cast<unsigned long long>(info.st_ino));
    return tag;
}

// The modification time as an HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::time_t when) {
    std::tm utc{};
    char text[64] = {};
    if (::gmtime_r(&when, &utc) == nullptr) return {};
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[static_cast<std::size_t>(utc.tm_wday)], utc.tm_mday,
                  kMonths[static_cast<std::size_t>(utc.tm_mon)], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

// Whether a Range request's If-Range still names the file: its entity tag
// exactly (a weak tag never matches), or its Last-Modified date, which
// counts only when the file has not changed within the last second (a date
// is to the second only).
bool ifRangeHolds(const std::string& ifRange, const std::string& tag, const std::string& lastModified,
                  const struct stat& info) {
    if (ifRange.starts_with("\"")) return ifRange == tag;
    if (ifRange.starts_with("W/")) return false;
    return ifRange == lastModified && std::time(nullptr) > info.st_mtim.tv_sec;
}

}  // namespace

ResolvedPath resolveRequestPath(const fs::path& root, std::string_view requestPath) {
    if (requestPath.empty() || requestPath.front() != '/' || requestPath.find('\0') != std::string_view::npos) {
        return {Lookup::Forbidden, {}};
    }
    fs::path candidate = root;
    std::size_t start = 1;
    while (start <= requestPath.size()) {
        std::size_t end = requestPath.find('/', start);
        if (end == std::string_view::npos) end = requestPath.size();
        const std::string_view segment = requestPath.substr(start, end - start);
        if (segment == "..") return {Lookup::Forbidden, {}};
        if (!segment.empty() && segment != ".") candidate /= fs::path(std::string(segment));
        start = end + 1;
    }

    std::error_code ec;
    const fs::path canonicalRoot = fs::canonical(root, ec);
    if (ec) return {Lookup::NotFound, {}};
    const fs::path target = fs::canonical(candidate, ec);
    if (ec) return {Lookup::NotFound, {}};
    // A link inside the folder may point anywhere; what counts is where it leads.
    if (!isWithin(target, canonicalRoot)) return {Lookup::Forbidden, {}};
    if (!fs::is_regular_file(target, ec)) return {Lookup::NotFound, {}};
    return {Lookup::Found, target};
}

struct StaticFileServer::State {
    fs::path root;
    Observer observer;
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> listenEnded{false};
    bool bound = false;

    void answer(const httplib::Request& request, httplib::Response& response) {
        ResolvedPath resolved = resolveRequestPath(root, request.path);
        std::shared_ptr<std::FILE> file;
        struct stat info {};
        if (resolved.lookup == Lookup::Found) {
            file.reset(std::fopen(resolved.file.c_str(), "rb"), platform::FileClose{});
            if (!file || ::fstat(::fileno(file.get()), &info) != 0) resolved.lookup = Lookup::NotFound;
        }
        const int status = resolved.lookup == Lookup::Found ? 200 : resolved.lookup == Lookup::Forbidden ? 403 : 404;
        if (observer) observer(request.method, request.path, status);

        response.status = status;
        if (status == 403) {
            response.set_content("Forbidden\n", "text/plain; charset=utf-8");
            return;
        }
        if (status == 404) {
            response.set_content("Not Found\n", "text/plain; charset=utf-8");
            return;
        }
        const std::string tag = entityTag(info);
        const std::string lastModified = httpDate(info.st_mtim.tv_sec);
        response.set_header("ETag", tag);
        if (!lastModified.empty()) response.set_header("Last-Modified", lastModified);
        // A range of a file that has changed since the client's copy would
        // splice two versions together: then the whole file goes out (200).
        if (request.has_header("Range") && request.has_header("If-Range") &&
            !ifRangeHolds(request.get_header_value("If-Range"), tag, lastModified, info)) {
            // The library applies the parsed ranges after this handler; the
            // request object is the server's own, handed over as const.
            const_cast<httplib::Request&>(request).ranges.clear();
        }
        // The library cuts the body to the ranges as they stand, so they are
        // checked and bounded here first: a range that starts beyond the
        // file is 416, one that ends beyond it ends at its last byte. It
        // keeps the status set here: a part must not go out as if it were
        // the whole file.
        auto& ranges = const_cast<httplib::Request&>(request).ranges;
        const auto size = static_cast<std::ptrdiff_t>(info.st_size);
        for (auto& [first, last] : ranges) {
            const bool suffix = first < 0;
            if ((suffix && last <= 0) || (!suffix && (first >= size || (last >= 0 && last < first)))) {
                response.status = 416;
                response.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            if (suffix) {
                first = std::max<std::ptrdiff_t>(0, size - last);
                last = size - 1;
            } else if (last < 0 || last >= size) {
                last = size - 1;
            }
        }
        if (!ranges.empty()) response.status = 206;
        response.set_content_provider(static_cast<std::size_t>(info.st_size), contentType(resolved.file),
                                      [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          std::array<char, 64 * 1024> buffer{};
                                          if (::fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
                                              return false;
                                          const std::size_t n =
                                              std::fread(buffer.data(), 1, std::min(length, buffer.size()), file.get());
                                          if (n == 0) return false;  // the file shrank while it was served
                                          return sink.write(buffer.data(), n);
                                      });
    }

    void refuse(const httplib::Request& request, httplib::Response& response) {
        if (observer) observer(request.method, request.path, 405);
        response.status = 405;
        response.set_header("Allow", "GET, HEAD");
        response.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
    }
};

StaticFileServer::StaticFileServer(fs::path root) : state_(std::make_unique<State>()) {
    state_->root = std::move(root);
    State* state = state_.get();
    // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which
    // would let a second mirror share the port and answer half the requests.
    state->server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    state->server.Get(".*", [state](const httplib::Request& q, httplib::Response& r) { state->answer(q, r); });
    const auto refuse = [state](const httplib::Request& q, httplib::Response& r) { state->refuse(q, r); };
    state->server.Post(".*", refuse);
    state->server.Put(".*", refuse);
    state->server.Patch(".*", refuse);
    state->server.Delete(".*", refuse);
    state->server.Options(".*", refuse);
}

StaticFileServer::~StaticFileServer() { stop(); }

void StaticFileServer::setObserver(Observer observer) { state_->observer = std::move(observer); }

platform::Result<int> StaticFileServer::bind(int port) {
    errno = 0;
    const int bound = port == 0 ? state_->server.bind_to_any_port("127.0.0.1")
                                : (state_->server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        return platform::makeErrnoError(errno != 0 ? errno : EADDRINUSE, "Cannot listen on",
                                        "127.0.0.1:" + std::to_string(port));
    }
    state_->bound = true;
    return bound;
}

bool StaticFileServer::listen() { return state_->bound && state_->server.listen_after_bind(); }

void StaticFileServer::start() {
    if (!state_->bound || state_->thread.joinable()) return;
    state_->thread = std::thread([state = state_.get()] {
        state->server.listen_after_bind();
        state->listenEnded = true;
    });
    // stop() only takes effect on a running server; wait until it runs so
    // that a stop() right after start() cannot be lost.
    while (!state_->server.is_running() && !state_->listenEnded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void StaticFileServer::stop() {
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace velmora::mirror
