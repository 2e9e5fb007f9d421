// A TCP relay on loopback that adds a fixed delay in each direction, for
// measuring downloads as if the server were a round trip away.
//
//   latency_proxy --to HOST:PORT --delay-ms N [--port P] [--rate BYTES-PER-SECOND]
//
// It listens on 127.0.0.1 (port P, or one the system picks) and prints the
// port on the first line of its standard output. Every accepted connection
// is relayed to HOST:PORT. Each chunk read from either side is held for N ms
// before it is written to the other side, in order. A new connection's first
// bytes from the client are held for three times N ms: on loopback the TCP
// handshake costs nothing, so the round trip it costs on a real network
// (SYN, SYN-ACK) is added to the first one-way trip. A half close is relayed
// after the delay as well. At most 4 MiB wait in each direction of a
// connection; reading stops while that much is held, as a TCP window would
// stop the sender.
//
// With --rate, everything sent towards the clients, all connections
// together, is held to that many bytes a second (a server's uplink, or a
// mirror that drips): a shared budget that fills at the rate and holds at
// most a tenth of a second's worth (at least 4 KiB).
//
// One thread, epoll, non-blocking sockets. It runs until it is killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 256 * 1024;
constexpr std::size_t kMostHeldBytes = 4 * 1024 * 1024;

struct Options {
    std::string host = "127.0.0.1";
    int targetPort = 0;
    int listenPort = 0;
    std::chrono::milliseconds delay{0};
    double rate = 0;  // bytes a second towards the clients; 0: unlimited
};

struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the sender closed its side
    std::size_t written = 0;
};

// One direction of a relayed connection.
struct Pipe {
    int from = -1;
    int to = -1;
    std::deque<Chunk> held;
    std::size_t heldBytes = 0;
    bool readEnded = false;   // the sender closed or failed; nothing more is read
    bool writeEnded = false;  // the close was passed on
};

struct Connection {
    int client = -1;
    int upstream = -1;
    Clock::time_point accepted;
    bool upstreamConnected = false;
    bool failed = false;
    Pipe up;    // client -> upstream
    Pipe down;  // upstream -> client
    std::uint32_t clientEvents = 0;
    std::uint32_t upstreamEvents = 0;

    ~Connection() {
        if (client >= 0) ::close(client);
        if (upstream >= 0) ::close(upstream);
    }
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "latency_proxy: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void usage(const char* problem) {
    std::fprintf(
        stderr,
        "latency_proxy: %s\nUsage: latency_proxy --to HOST:PORT --delay-ms N [--port P] [--rate BYTES-PER-SECOND]\n",
        problem);
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (i + 1 >= argc) usage("every option needs a value");
        const std::string value = argv[++i];
        if (option == "--to") {
            const auto colon = value.rfind(':');
            if (colon == std::string::npos) usage("--to wants HOST:PORT");
            options.host = value.substr(0, colon);
            options.targetPort = std::atoi(value.c_str() + colon + 1);
        } else if (option == "--delay-ms") {
            options.delay = std::chrono::milliseconds(std::atol(value.c_str()));
        } else if (option == "--rate") {
            options.rate = std::atof(value.c_str());
            if (options.rate < 0) usage("--rate wants bytes a second");
        } else if (option == "--port") {
            options.listenPort = std::atoi(value.c_str());
        } else {
            usage("unknown option");
        }
    }
    if (options.targetPort <= 0) usage("--to is missing");
    return options;
}

void setNonBlocking(int fd) {
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) die("fcntl");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class Proxy {
public:
    explicit Proxy(Options options) : options_(std::move(options)) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) die("epoll_create1");

        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(options_.host.c_str(), std::to_string(options_.targetPort).c_str(), &hints, &found) != 0 ||
            found == nullptr) {
            usage("cannot resolve the target host");
        }
        std::memcpy(&target_, found->ai_addr, sizeof target_);
        ::freeaddrinfo(found);

        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener_ < 0) die("socket");
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(options_.listenPort));
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
        if (::listen(listener_, 512) != 0) die("listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        std::printf("%d\n", ntohs(address.sin_port));
        std::fflush(stdout);

        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &event) != 0) die("epoll_ctl");
    }

    void run() {
        std::vector<epoll_event> events(256);
        for (;;) {
            const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeoutMs());
            if (count < 0 && errno != EINTR) die("epoll_wait");
            for (int i = 0; i < count; ++i) {
                if (events[i].data.ptr == nullptr) {
                    acceptAll();
                    continue;
                }
                auto* connection = static_cast<Connection*>(events[i].data.ptr);
                if (!connection->upstreamConnected && (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
                    checkConnected(*connection);
                }
            }
            const auto now = Clock::now();
            refill(now);
            for (auto it = connections_.begin(); it != connections_.end();) {
                Connection& connection = **it;
                pump(connection, now);
                if (finished(connection)) {
                    it = connections_.erase(it);
                } else {
                    updateInterest(connection);
                    ++it;
                }
            }
        }
    }

private:
    bool limited() const { return options_.rate > 0; }

    double mostBudget() const { return std::max(options_.rate / 10, 4096.0); }

    void refill(Clock::time_point now) {
        if (!limited()) return;
        const double seconds = std::chrono::duration<double>(now - refilled_).count();
        budget_ = std::min(mostBudget(), budget_ + seconds * options_.rate);
        refilled_ = now;
    }

    // Whether the rate lets bytes go towards the clients now.
    bool mayWriteDown() const { return !limited() || budget_ >= 1; }

    // Milliseconds until the next held chunk is due, rounded up; -1 for none.
    int timeoutMs() const {
        std::optional<Clock::time_point> next;
        for (const auto& connection : connections_) {
            for (const Pipe* pipe : {&connection->up, &connection->down}) {
                if (pipe->held.empty() || (pipe == &connection->up && !connection->upstreamConnected)) continue;
                auto due = pipe->held.front().due;
                if (pipe == &connection->down && !mayWriteDown()) {
                    // Waits until the budget holds a useful amount again.
                    const double wanted = std::min(1024.0, mostBudget()) - budget_;
                    due = std::max(due, refilled_ + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(wanted / options_.rate)));
                }
                if (!next || due < *next) next = due;
            }
        }
        if (!next) return -1;
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(*next - Clock::now()).count();
        return wait <= 0 ? 0 : static_cast<int>((wait + 999) / 1000);
    }

    void acceptAll() {
        for (;;) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
                die("accept4");
            }
            auto connection = std::make_unique<Connection>();
            connection->client = client;
            connection->accepted = Clock::now();
            setNonBlocking(client);
            connection->upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (connection->upstream < 0) die("socket");
            setNonBlocking(connection->upstream);
            if (::connect(connection->upstream, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) == 0) {
                connection->upstreamConnected = true;
            } else if (errno != EINPROGRESS) {
                continue;  // the client sees its connection closed
            }
            connection->up.from = client;
            connection->up.to = connection->upstream;
            connection->down.from = connection->upstream;
            connection->down.to = client;
            register_(*connection, connection->client, EPOLLIN);
            register_(*connection, connection->upstream, EPOLLIN | EPOLLOUT);
            connection->clientEvents = EPOLLIN;
            connection->upstreamEvents = EPOLLIN | EPOLLOUT;
            connections_.push_back(std::move(connection));
        }
    }

    void register_(Connection& connection, int fd, std::uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = &connection;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) die("epoll_ctl");
    }

    void checkConnected(Connection& connection) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(connection.upstream, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == 0) {
            connection.upstreamConnected = true;
        } else if (error != EINPROGRESS) {
            connection.failed = true;
        }
    }

    // When bytes read now from `pipe` may reach its other side.
    Clock::time_point dueTime(const Connection& connection, const Pipe& pipe, Clock::time_point now) const {
        if (&pipe == &connection.up) {
            // The client could not have sent before its handshake's round trip.
            return std::max(now, connection.accepted + 2 * options_.delay) + options_.delay;
        }
        return now + options_.delay;
    }

    void readFrom(Connection& connection, Pipe& pipe, Clock::time_point now) {
        while (!pipe.readEnded && pipe.heldBytes < kMostHeldBytes) {
            const ssize_t n = ::read(pipe.from, buffer_.data(), buffer_.size());
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) return;
                if (errno == ENOTCONN && &pipe == &connection.down && !connection.upstreamConnected) return;
                connection.failed = true;
                return;
            }
            std::string bytes(buffer_.data(), static_cast<std::size_t>(n));
            if (n == 0) pipe.readEnded = true;
            pipe.heldBytes += bytes.size();
            pipe.held.push_back(Chunk{.due = dueTime(connection, pipe, now), .bytes = std::move(bytes), .written = 0});
        }
    }

    void writeDue(Connection& connection, Pipe& pipe, Clock::time_point now) {
        if (&pipe == &connection.up && !connection.upstreamConnected) return;
        while (!pipe.held.empty() && pipe.held.front().due <= now) {
            Chunk& chunk = pipe.held.front();
            if (chunk.bytes.empty()) {
                ::shutdown(pipe.to, SHUT_WR);
                pipe.writeEnded = true;
                pipe.held.pop_front();
                continue;
            }
            std::size_t length = chunk.bytes.size() - chunk.written;
            const bool metered = limited() && &pipe == &connection.down;
            if (metered) {
                if (budget_ < 1) return;
                length = std::min(length, static_cast<std::size_t>(budget_));
            }
            const ssize_t n = ::send(pipe.to, chunk.bytes.data() + chunk.written, length, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) return;
                connection.failed = true;
                return;
            }
            if (metered) budget_ -= static_cast<double>(n);
            chunk.written += static_cast<std::size_t>(n);
            pipe.heldBytes -= static_cast<std::size_t>(n);
            if (chunk.written == chunk.bytes.size()) pipe.held.pop_front();
        }
    }

    void pump(Connection& connection, Clock::time_point now) {
        if (connection.failed) return;
        readFrom(connection, connection.up, now);
        if (connection.upstreamConnected) readFrom(connection, connection.down, now);
        writeDue(connection, connection.up, now);
        writeDue(connection, connection.down, now);
    }

    static bool finished(const Connection& connection) {
        return connection.failed || (connection.up.writeEnded && connection.down.writeEnded);
    }

    // Reads only while there is room; waits for writability only while a
    // due chunk could not be written whole (or the connect is pending).
    void updateInterest(Connection& connection) {
        const auto now = Clock::now();
        const auto wants = [&](const Pipe& reading, const Pipe& writing, bool connecting) {
            std::uint32_t events = 0;
            if (!reading.readEnded && reading.heldBytes < kMostHeldBytes) events |= EPOLLIN;
            const bool starved = &writing == &connection.down && !mayWriteDown();
            if (connecting || (!starved && !writing.held.empty() && writing.held.front().due <= now))
                events |= EPOLLOUT;
            return events;
        };
        const std::uint32_t clientWants = wants(connection.up, connection.down, false);
        const std::uint32_t upstreamWants = wants(connection.down, connection.up, !connection.upstreamConnected);
        modify(connection, connection.client, connection.clientEvents, clientWants);
        modify(connection, connection.upstream, connection.upstreamEvents, upstreamWants);
    }

    void modify(Connection& connection, int fd, std::uint32_t& current, std::uint32_t wanted) {
        if (current == wanted) return;
        epoll_event event{};
        event.events = wanted;
        event.data.ptr = &connection;
        if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0) die("epoll_ctl");
        current = wanted;
    }

    Options options_;
    int epoll_ = -1;
    int listener_ = -1;
    sockaddr_in target_{};
    std::list<std::unique_ptr<Connection>> connections_;
    std::vector<char> buffer_ = std::vector<char>(kReadSize);
    double budget_ = 0;
    Clock::time_point refilled_ = Clock::now();
};

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    Proxy proxy(parseOptions(argc, argv));
    proxy.run();
}
