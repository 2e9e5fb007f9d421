#pragma once

// A read-only static file server on 127.0.0.1: what a publisher needs to try
// the launcher against a local copy of the download server and the client
// repository. GET and HEAD only; nothing outside the served folder is ever
// reachable, whatever the request path or the links inside the folder say.
//
// Each connection has a thread of its own, up to kMaxConnections at once
// (well above the 16 a launcher opens per host), and no client can hold one
// for long without asking: a request's head must arrive whole within a
// deadline, and a kept-alive connection that asks nothing more is closed.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::mirror {

enum class Lookup { Found, NotFound, Forbidden };

struct ResolvedPath {
    Lookup lookup;
    std::filesystem::path file;  // set when Found
};

// Maps a decoded request path ("/a/b.txt") to a regular file below `root`.
// A ".." segment, a NUL byte, or a file or link that resolves outside `root`
// is Forbidden; a folder or a missing file is NotFound.
ResolvedPath resolveRequestPath(const std::filesystem::path& root, std::string_view requestPath);

// Connections served at once; one more waits in the system's queue until a
// connection ends.
inline constexpr std::size_t kMaxConnections = 256;
// A request with more ranges than this is answered with the whole file.
inline constexpr std::size_t kMaxRanges = 8;

struct Deadlines {
    // From the connection's start (or, kept alive, from a request's first
    // byte) until the request's head has arrived whole.
    std::chrono::milliseconds head{std::chrono::seconds(10)};
    // How long a kept-alive connection may wait before its next request.
    std::chrono::milliseconds idle{std::chrono::seconds(5)};
    // How long a client may take none of an answer's bytes.
    std::chrono::milliseconds send{std::chrono::seconds(30)};
};

class StaticFileServer {
public:
    // Told about every request before it is answered, on a server thread:
    // method, decoded path and the status it is about to get.
    using Observer = std::function<void(const std::string& method, const std::string& path, int status)>;

    explicit StaticFileServer(std::filesystem::path root);
    ~StaticFileServer();  // stops the server
    StaticFileServer(const StaticFileServer&) = delete;
    StaticFileServer& operator=(const StaticFileServer&) = delete;

    // Set before start() or listen(); not changed while serving.
    void setObserver(Observer observer);
    void setDeadlines(Deadlines deadlines);

    // Binds 127.0.0.1:`port` (0: the system picks one) and returns the port.
    platform::Result<int> bind(int port);
    // Serves on the calling thread until stop(): true when it served until
    // stopped. Needs bind() first.
    bool listen();
    // Serves on a background thread until stop() or destruction.
    void start();
    // Closes the listening socket and every connection; afterwards the port
    // refuses connections. Idempotent.
    void stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velmora::mirror
