#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace velmora::test {

// Runs `body` on a thread of its own that sees a fresh file system of
// `bytes` bytes (a tmpfs) mounted on `mountPoint`, an existing empty folder:
// a small disk that fills up for real, with the kernel's own "No space left
// on device". The mount lives in a mount namespace private to that thread
// (and to the child processes it starts), so nothing else on the machine
// sees it, and it goes away with the thread. False, with `body` not run,
// when this machine cannot make one (no privilege to mount).
bool runOnSmallDisk(const std::filesystem::path& mountPoint, std::size_t bytes, const std::function<void()>& body);

// Like runOnSmallDisk(), with an XFS file system on a loop device instead of
// a tmpfs: a sparse image of `bytes` bytes (XFS needs 300 MiB at least) at
// `image`, made with block sharing (reflinks) on or off, mounted on
// `mountPoint` for `body` and unmounted after it. Returns why it could not
// (no mkfs.xfs, no privilege to mount a loop device), empty when `body` ran.
std::string runOnXfsDisk(const std::filesystem::path& mountPoint, const std::filesystem::path& image,
                         std::uint64_t bytes, bool reflink, const std::function<void()>& body);

// The bytes of `file` whose blocks it shares with another file (the extents
// FIEMAP flags as shared).
std::uint64_t sharedBytes(const std::filesystem::path& file);

}  // namespace velmora::test
