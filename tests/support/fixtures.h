#pragma once

// What several suites need and each used to write for itself: waiting with a
// deadline, a forked child that a test can kill, and builders of published
// content.

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "client/endpoints.h"
#include "net/content_digest.h"
#include "support/test_server.h"

namespace velmora::test {

// Polls `condition` until it holds or `limit` has passed. On time-out the
// result says what was awaited (`reason`) and for how long, so a caller can
// EXPECT or ASSERT it, or ignore a time-out it can live with.
::testing::AssertionResult waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                                   std::string_view reason,
                                   std::chrono::milliseconds interval = std::chrono::milliseconds(5));

// A forked copy of the test process running `body`, for runs that are
// killed part-way or that need a namespace of their own. The child exits with
// what `body` returns; what it writes to the descriptor it is given reaches
// output(). Destroying a child that still runs kills (its group) and reaps it.
class ChildProcess {
public:
    // With `ownGroup` the child leads a new process group, and kill() reaches
    // every process it started (a tar, say) as a machine going down would.
    explicit ChildProcess(const std::function<int(int outputFd)>& body, bool ownGroup = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Everything the child wrote, read until it closed its end (or ended).
    // A child still writing or silent after `limit` is killed (SIGKILL), and
    // what came until then is returned.
    std::string output(std::chrono::milliseconds limit = std::chrono::minutes(2));
    // Whether the child has ended; reaps it when it has.
    bool ended();
    // Sends `signal` to the child, or to its whole group, and reaps the child.
    // With a group, also waits (up to 5 s) until every member is gone.
    void kill(int signal = SIGKILL);
    // Reaps the child; its wait status (as waitpid gives it).
    int wait();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    bool ownGroup_ = false;
    std::optional<int> status_;
};

// Writes all of `bytes` to `fd`; false when a write fails.
bool writeAll(int fd, std::string_view bytes);

// Bytes that are not all alike and include zeros, so truncation and
// reordering show.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7) % 251);
    return bytes;
}

// `size` bytes that look random, the same for the same `seed`.
inline std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// One line of a published manifest for a file holding `content`.
inline std::string manifestLine(const std::string& path, std::string_view content, std::string_view lineEnd = "\n") {
    return path + "\t" + net::md5Hex(path) + "\t" + net::md5Hex(content) + std::string(lineEnd);
}

// Endpoints on a loopback mirror: the layer at its root, the client's raw
// files below "/raw", the branch archive at "/archive/main.tar.gz".
inline client::Endpoints mirrorEndpoints(const TestServer& server) {
    return client::Endpoints{.compatServer = server.baseUrl(),
                             .clientRawBaseUrl = server.url("/raw"),
                             .clientArchiveUrl = server.url("/archive/main.tar.gz"),
                             .caFile = {},
                             .limits = {}};
}

}  // namespace velmora::test
