#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>

namespace velmora::test {

// Runs `body` on a thread of its own that sees a fresh file system of
// `bytes` bytes (a tmpfs) mounted on `mountPoint`, an existing empty folder:
// a small disk that fills up for real, with the kernel's own "No space left
// on device". The mount lives in a mount namespace private to that thread
// (and to the child processes it starts), so nothing else on the machine
// sees it, and it goes away with the thread. False, with `body` not run,
// when this machine cannot make one (no privilege to mount).
bool runOnSmallDisk(const std::filesystem::path& mountPoint, std::size_t bytes, const std::function<void()>& body);

}  // namespace velmora::test
