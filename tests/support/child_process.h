#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace velmora::test {

// Where a test needs a fault that root does not get by itself: a full disk
// or an ordinary user's permissions. The body runs in a forked child, so the
// mount and the dropped privileges end with it; only the child's thread
// exists there, so the body must not wait for the parent's other threads
// (a TestServer in the parent keeps serving).
struct ChildSetup {
    // A private mount namespace with a tmpfs of `tmpfsBytes` mounted over
    // `tmpfsAt` (an existing folder). Nothing stays mounted after the child.
    std::filesystem::path tmpfsAt{};
    std::size_t tmpfsBytes = 0;
    // Runs the body as uid and gid 65534 (nobody).
    bool asNobody = false;
};

// Runs `body` in the child and returns the text it returned. When the setup
// itself fails, or the child dies, the text starts with "child: ".
std::string runInChild(const ChildSetup& setup, const std::function<std::string()>& body);

// The uid the child runs as with `asNobody`; give it the folders it must reach.
inline constexpr unsigned kNobody = 65534;

}  // namespace velmora::test
