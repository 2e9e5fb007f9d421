#include "mirror/static_file_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/file_ops.h"

namespace velmora::mirror {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// The descriptor `fd`, closed in programs this one starts, with `flags`
// (O_NONBLOCK) added to its status: the portable spelling of SOCK_CLOEXEC
// and pipe2, which not every system has. Returns `fd`.
int closedOnExec(int fd, int flags = 0) {
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (flags != 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | flags);
    }
    return fd;
}

// A client that went away must not end the process with SIGPIPE.
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

void noSignalOnBrokenPipe([[maybe_unused]] int socket) {
#ifdef SO_NOSIGPIPE
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &yes, sizeof yes);
#endif
}

// A request's head larger than this is refused (431) and the connection closed.
constexpr std::size_t kMaxHeadBytes = std::size_t{16} * 1024;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Whether the comma-separated `list` holds `token` (in any case).
bool listHas(std::string_view list, std::string_view token) {
    for (;;) {
        const std::size_t comma = list.find(',');
        if (equalsIgnoringCase(trimmed(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" decoded; a '%' without two hex digits after it stays as it is.
std::string percentDecoded(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

struct Request {
    std::string method;
    std::string path;  // decoded, without the query
    bool keepAlive = false;
    bool hasBody = false;  // never read: the connection closes after the answer
    std::optional<std::string> range;
    std::optional<std::string> ifRange;
};

// Parses a request's head (its lines before the empty one); nothing when it
// is not a request this server understands.
std::optional<Request> parseHead(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 1);
    }
    if (lines.empty()) return std::nullopt;

    const std::string_view requestLine = lines.front();
    const std::size_t firstSpace = requestLine.find(' ');
    const std::size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == 0 || lastSpace == firstSpace) return std::nullopt;
    const std::string_view version = requestLine.substr(lastSpace + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
    std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    // The absolute form ("http://host/path") names the same path.
    if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
        const std::size_t pathStart = target.find('/', scheme + 3);
        target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
    }
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target.front() != '/') return std::nullopt;

    Request request;
    request.method = std::string(requestLine.substr(0, firstSpace));
    request.path = percentDecoded(target);
    std::string_view connection;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        // A folded line (starting with a blank) or a name with blanks is malformed.
        if (colon == std::string_view::npos || colon == 0 ||
            line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Connection")) {
            connection = value;
        } else if (equalsIgnoringCase(name, "Range")) {
            request.range = std::string(value);
        } else if (equalsIgnoringCase(name, "If-Range")) {
            request.ifRange = std::string(value);
        } else if (equalsIgnoringCase(name, "Transfer-Encoding") ||
                   (equalsIgnoringCase(name, "Content-Length") && value != "0")) {
            request.hasBody = true;
        }
    }
    request.keepAlive = version == "HTTP/1.1" ? !listHas(connection, "close") : listHas(connection, "keep-alive");
    return request;
}

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

enum class RangeAnswer { Whole, Parts, Unsatisfiable };

bool parseNumber(std::string_view text, std::uint64_t& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// What a Range header asks of a file of `size` bytes: the parts to send
// (in the order asked), the whole file, or nothing it holds (416).
//
// A header that cannot be parsed, or whose ranges overlap or number more than
// kMaxRanges, is answered as if it were not there: 200 and the whole file,
// as common servers answer such requests. That is always a correct answer (a
// client that asks for parts must accept the whole), it costs no more than a
// plain GET, and it does not tell a confused client that its ranges lie
// beyond the file, which 416 means. Overlapping or very many ranges are how
// one request asks for the same bytes many times over; honest clients ask
// for one range, or a few disjoint ones.
RangeAnswer rangesOf(std::string_view header, std::uint64_t size, std::vector<ByteRange>& parts) {
    parts.clear();
    const std::string_view unit = "bytes=";
    if (header.size() < unit.size() || !equalsIgnoringCase(header.substr(0, unit.size()), unit)) {
        return RangeAnswer::Whole;
    }
    header.remove_prefix(unit.size());
    std::size_t asked = 0;
    for (;;) {
        const std::size_t comma = header.find(',');
        const std::string_view item = trimmed(header.substr(0, comma));
        if (!item.empty()) {
            if (++asked > kMaxRanges) return RangeAnswer::Whole;
            const std::size_t dash = item.find('-');
            if (dash == std::string_view::npos) return RangeAnswer::Whole;
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            if (dash == 0) {  // the last N bytes
                if (!parseNumber(item.substr(1), last)) return RangeAnswer::Whole;
                if (last > 0 && size > 0) parts.push_back({size - std::min(last, size), size - 1});
            } else {
                if (!parseNumber(item.substr(0, dash), first)) return RangeAnswer::Whole;
                const std::string_view end = item.substr(dash + 1);
                if (end.empty()) {
                    last = UINT64_MAX;
                } else if (!parseNumber(end, last) || last < first) {
                    return RangeAnswer::Whole;
                }
                if (first < size) parts.push_back({first, std::min(last, size - 1)});
            }
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    if (asked == 0) return RangeAnswer::Whole;
    if (parts.empty()) return RangeAnswer::Unsatisfiable;
    std::vector<ByteRange> sorted = parts;
    std::sort(sorted.begin(), sorted.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].first <= sorted[i - 1].last) return RangeAnswer::Whole;
    }
    return RangeAnswer::Parts;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 206:
            return "Partial Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Error";
    }
}

std::string byteRangeText(const ByteRange& range, std::uint64_t size) {
    return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size);
}

// One client connection: reads request heads and writes answers, within
// the deadlines.
class Connection {
public:
    Connection(int socket, const Deadlines& deadlines) : socket_(socket), deadlines_(deadlines) {}

    enum class Head { Complete, Closed, TimedOut, TooLarge };

    // Reads the next request's head into `head`. The first request has
    // deadlines.head from `readyAt`; a later one deadlines.idle to begin and
    // deadlines.head from its first byte.
    Head readHead(bool first, Clock::time_point readyAt, std::string& head) {
        std::optional<Clock::time_point> started;
        if (first || !pending_.empty()) started = first ? readyAt : Clock::now();
        for (;;) {
            // Empty lines before a request are allowed (and skipped).
            const std::size_t start = pending_.find_first_not_of("\r\n");
            pending_.erase(0, start == std::string::npos ? pending_.size() : start);
            const std::size_t crlf = pending_.find("\n\r\n");
            const std::size_t lf = pending_.find("\n\n");
            const std::size_t end = std::min(crlf, lf);
            if (end != std::string::npos) {
                head = pending_.substr(0, end + 1);
                pending_.erase(0, end + (end == crlf ? 3 : 2));
                return Head::Complete;
            }
            if (pending_.size() > kMaxHeadBytes) return Head::TooLarge;

            const Clock::time_point deadline = started ? *started + deadlines_.head : readyAt + deadlines_.idle;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Head::TimedOut;
            pollfd ready{.fd = socket_, .events = POLLIN, .revents = 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
            if (polled < 0 && errno != EINTR) return Head::Closed;
            if (polled <= 0) continue;
            std::array<char, 4096> buffer{};
            const ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
            if (n == 0) return Head::Closed;
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return Head::Closed;
            }
            if (!started) started = Clock::now();
            pending_.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }

    // Sends all of `data`, waiting at most deadlines.send for the client to
    // take any of it.
    bool send(std::string_view data) {
        while (!data.empty()) {
            pollfd ready{.fd = socket_, .events = POLLOUT, .revents = 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(deadlines_.send.count()));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0) return false;
            const ssize_t n = ::send(socket_, data.data(), data.size(), kSendFlags);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return false;
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Sends `length` bytes of `file` from `offset` on.
    bool sendFile(int file, std::uint64_t offset, std::uint64_t length) {
        std::vector<char> buffer(std::min<std::uint64_t>(length, std::uint64_t{64} * 1024));
        while (length > 0) {
            const ssize_t n =
                platform::readAt(file, buffer.data(), std::min<std::uint64_t>(length, buffer.size()), offset);
            if (n <= 0) return false;  // failed, or the file shrank while it was served
            if (!send({buffer.data(), static_cast<std::size_t>(n)})) return false;
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::uint64_t>(n);
        }
        return true;
    }

private:
    int socket_;
    const Deadlines& deadlines_;
    std::string pending_;  // received bytes not yet taken as a request
};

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
    Deadlines deadlines;

    // A connection's thread; the socket is closed only once it has ended
    // (by the thread that accepts), so a shutdown never hits another one.
    struct Client {
        platform::FileDescriptor socket;
        std::thread thread;
        std::atomic<bool> done{false};
        explicit Client(int fd) : socket(fd) {}
    };

    std::mutex mutex;
    std::condition_variable ended;
    platform::FileDescriptor listening{-1};
    // Written to wake the accepting thread: a stop, or a connection ended.
    platform::FileDescriptor wakeRead{-1};
    platform::FileDescriptor wakeWrite{-1};
    bool stopping = false;
    bool running = false;
    std::thread thread;

    void wake() const {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite.get(), &byte, 1);  // full: it is awake anyway
    }

    // Accepts until stopped; then ends every connection and waits for them.
    bool run() {
        {
            std::lock_guard lock(mutex);
            if (stopping) return true;
            if (!listening.valid()) return false;
            running = true;
        }
        std::list<Client> clients;
        bool failed = false;
        for (;;) {
            clients.remove_if([](Client& client) {
                if (!client.done) return false;
                client.thread.join();
                return true;
            });
            // At the limit, a new connection waits in the system's queue.
            const bool full = clients.size() >= kMaxConnections;
            std::array<pollfd, 2> ready = {pollfd{.fd = wakeRead.get(), .events = POLLIN, .revents = 0},
                                           pollfd{.fd = full ? -1 : listening.get(), .events = POLLIN, .revents = 0}};
            if (::poll(ready.data(), ready.size(), -1) < 0 && errno != EINTR) {
                failed = true;
                break;
            }
            if (ready[0].revents & POLLIN) {
                std::array<char, 256> drained{};
                while (::read(wakeRead.get(), drained.data(), drained.size()) > 0) {
                }
                std::lock_guard lock(mutex);
                if (stopping) break;
            }
            if (!(ready[1].revents & POLLIN)) continue;
            // Non-blocking: a send waits in poll(), within its deadline,
            // never in the call for a client that takes nothing.
            const int socket = closedOnExec(::accept(listening.get(), nullptr, nullptr), O_NONBLOCK);
            if (socket < 0) {
                // Out of descriptors or memory: connections ending free some.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                continue;
            }
            noSignalOnBrokenPipe(socket);
            Client& client = clients.emplace_back(socket);
            client.thread = std::thread([this, &client] {
                serve(client.socket.get());
                client.done = true;
                wake();
            });
        }
        {
            std::lock_guard lock(mutex);
            listening = platform::FileDescriptor(-1);
        }
        for (Client& client : clients) ::shutdown(client.socket.get(), SHUT_RDWR);
        for (Client& client : clients) client.thread.join();
        clients.clear();
        {
            std::lock_guard lock(mutex);
            running = false;
        }
        ended.notify_all();
        return !failed;
    }

    void serve(int socket) const {
        Connection connection(socket, deadlines);
        Clock::time_point readyAt = Clock::now();
        for (bool first = true;; first = false) {
            std::string head;
            const Connection::Head outcome = connection.readHead(first, readyAt, head);
            if (outcome == Connection::Head::TooLarge) {
                sendError(connection, 431, false);
                return;
            }
            if (outcome != Connection::Head::Complete) return;
            const std::optional<Request> request = parseHead(head);
            if (!request) {
                sendError(connection, 400, false);
                return;
            }
            if (!answer(connection, *request)) return;
            readyAt = Clock::now();
        }
    }

    static bool sendError(Connection& connection, int status, bool keepAlive, bool withBody = true,
                          const std::string& extraHeaders = {}) {
        const std::string body = std::string(reasonPhrase(status)) + "\n";
        std::string head =
            "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
            extraHeaders;
        if (!keepAlive) head += "Connection: close\r\n";
        head += "\r\n";
        if (withBody) head += body;
        return connection.send(head) && keepAlive;
    }

    // Answers one request; true when the connection stays open for the next.
    bool answer(Connection& connection, const Request& request) const {
        const bool keepAlive = request.keepAlive && !request.hasBody;
        const bool head = request.method == "HEAD";
        if (request.method != "GET" && !head) {
            if (observer) observer(request.method, request.path, 405);
            return sendError(connection, 405, keepAlive, true, "Allow: GET, HEAD\r\n");
        }

        ResolvedPath resolved = resolveRequestPath(root, request.path);
        platform::FileDescriptor file(-1);
        struct stat info {};
        if (resolved.lookup == Lookup::Found) {
            file = platform::FileDescriptor(::open(resolved.file.c_str(), O_RDONLY | O_CLOEXEC));
            if (!file.valid() || ::fstat(file.get(), &info) != 0) resolved.lookup = Lookup::NotFound;
        }
        if (resolved.lookup != Lookup::Found) {
            const int status = resolved.lookup == Lookup::Forbidden ? 403 : 404;
            if (observer) observer(request.method, request.path, status);
            return sendError(connection, status, keepAlive, !head);
        }

        const auto size = static_cast<std::uint64_t>(info.st_size);
        const std::string tag = entityTag(info);
        const std::string lastModified = httpDate(info.st_mtim.tv_sec);
        const std::string type = contentType(resolved.file);
        // A range of a file that has changed since the client's copy would
        // splice two versions together: then the whole file goes out (200).
        std::vector<ByteRange> parts;
        RangeAnswer ranges = RangeAnswer::Whole;
        if (request.range && (!request.ifRange || ifRangeHolds(*request.ifRange, tag, lastModified, info))) {
            ranges = rangesOf(*request.range, size, parts);
        }
        const int status = ranges == RangeAnswer::Whole ? 200 : ranges == RangeAnswer::Parts ? 206 : 416;
        if (observer) observer(request.method, request.path, status);

        std::string answerHead = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) +
                                 "\r\nAccept-Ranges: bytes\r\nETag: " + tag + "\r\n";
        if (!lastModified.empty()) answerHead += "Last-Modified: " + lastModified + "\r\n";
        if (!keepAlive) answerHead += "Connection: close\r\n";
        // Each part of a multipart answer: the text before its bytes.
        std::vector<std::string> partHeads;
        std::string boundary;
        std::uint64_t length = 0;
        if (ranges == RangeAnswer::Unsatisfiable) {
            answerHead += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
        } else if (ranges == RangeAnswer::Whole) {
            answerHead += "Content-Type: " + type + "\r\n";
            length = size;
        } else if (parts.size() == 1) {
            answerHead += "Content-Type: " + type + "\r\nContent-Range: " + byteRangeText(parts.front(), size) + "\r\n";
            length = parts.front().last - parts.front().first + 1;
        } else {
            char text[17];
            std::snprintf(text, sizeof text, "%016llx",
                          static_cast<unsigned long long>(std::random_device{}()) << 32 | std::random_device{}());
            boundary = std::string("velmora-") + text;
            answerHead += "Content-Type: multipart/byteranges; boundary=" + boundary + "\r\n";
            for (const ByteRange& part : parts) {
                std::string& partHead = partHeads.emplace_back(partHeads.empty() ? "--" : "\r\n--");
                partHead += boundary;
                partHead += "\r\nContent-Type: ";
                partHead += type;
                partHead += "\r\nContent-Range: ";
                partHead += byteRangeText(part, size);
                partHead += "\r\n\r\n";
                length += partHeads.back().size() + (part.last - part.first + 1);
            }
            length += 6 + boundary.size() + 2;  // "\r\n--" boundary "--\r\n"
        }
        answerHead += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
        if (!connection.send(answerHead)) return false;
        if (head || ranges == RangeAnswer::Unsatisfiable) return keepAlive;

        if (ranges == RangeAnswer::Whole) return connection.sendFile(file.get(), 0, size) && keepAlive;
        if (parts.size() == 1) {
            return connection.sendFile(file.get(), parts.front().first, length) && keepAlive;
        }
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (!connection.send(partHeads[i]) ||
                !connection.sendFile(file.get(), parts[i].first, parts[i].last - parts[i].first + 1)) {
                return false;
            }
        }
        return connection.send("\r\n--" + boundary + "--\r\n") && keepAlive;
    }
};

StaticFileServer::StaticFileServer(fs::path root) : state_(std::make_unique<State>()) {
    state_->root = std::move(root);
    int wake[2] = {-1, -1};
    if (::pipe(wake) == 0) {
        state_->wakeRead = platform::FileDescriptor(closedOnExec(wake[0], O_NONBLOCK));
        state_->wakeWrite = platform::FileDescriptor(closedOnExec(wake[1], O_NONBLOCK));
    }
}

StaticFileServer::~StaticFileServer() { stop(); }

void StaticFileServer::setObserver(Observer observer) { state_->observer = std::move(observer); }

void StaticFileServer::setDeadlines(Deadlines deadlines) { state_->deadlines = deadlines; }

platform::Result<int> StaticFileServer::bind(int port) {
    const std::string address = "127.0.0.1:" + std::to_string(port);
    if (!state_->wakeRead.valid()) return platform::makeErrnoError(EMFILE, "Cannot listen on", address);
    platform::FileDescriptor socket(closedOnExec(::socket(AF_INET, SOCK_STREAM, 0)));
    if (!socket.valid()) return platform::makeErrnoError(errno, "Cannot listen on", address);
    // Only SO_REUSEADDR, never SO_REUSEPORT, which would let a second mirror
    // share the port and answer half the requests.
    const int yes = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t whereSize = sizeof where;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(socket.get(), SOMAXCONN) != 0 ||
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&where), &whereSize) != 0) {
        return platform::makeErrnoError(errno, "Cannot listen on", address);
    }
    std::lock_guard lock(state_->mutex);
    state_->listening = std::move(socket);
    return static_cast<int>(ntohs(where.sin_port));
}

bool StaticFileServer::listen() { return state_->run(); }

void StaticFileServer::start() {
    if (state_->thread.joinable()) return;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->listening.valid() || state_->stopping) return;
    }
    // Accepting starts at once: the socket listens already, so a connection
    // made before the thread runs waits in the queue.
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

void StaticFileServer::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    if (state_->wakeWrite.valid()) state_->wake();
    if (state_->thread.joinable()) state_->thread.join();
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [this] { return !state_->running; });
    state_->listening = platform::FileDescriptor(-1);
}

}  // namespace velmora::mirror
