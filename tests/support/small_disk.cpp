/*
 * Gives a body a private, size-limited file system by running it on a fresh thread. That thread
 * unshares its mount namespace and mounts a tmpfs, or a loop-mounted XFS image, before running the
 * body. The thread is joined before either function returns. sharedBytes walks a file's FIEMAP
 * extents and totals the ones flagged as shared, for example to measure reflink sharing.
 */
#include "support/small_disk.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_descriptor.h"

namespace velmora::test {

bool runOnSmallDisk(const std::filesystem::path& mountPoint, std::size_t bytes, const std::function<void()>& body) {
    // Written only on the thread and read after join(), which orders the two.
    bool mounted = false;
    std::thread([&] {
        // A thread may leave the process's mount namespace on its own; the
        // mounts below are then invisible to every other thread.
        if (::unshare(CLONE_NEWNS) != 0) return;
        // Making every mount recursively private stops the mounts below from propagating back into
        // the namespace the process started with.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        const std::string options = "size=" + std::to_string(bytes);
        // The source name is only a label for tmpfs. For example, bytes = 1048576 gives the option
        // "size=1048576".
        if (::mount("velmora-test", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) return;
        mounted = true;
        // body runs on this thread, so it, and any process it starts, sees the mount.
        body();
    }).join();
    return mounted;
}

namespace {

// `path` in single quotes for the shell.
std::string quoted(const std::filesystem::path& path) {
    std::string text = "'";
    // Each quote closes the quoted string, adds an escaped quote and reopens it: a'b becomes
    // 'a'\''b'.
    for (const char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

}  // namespace

std::string runOnXfsDisk(const std::filesystem::path& mountPoint, const std::filesystem::path& image,
                         std::uint64_t bytes, bool reflink, const std::function<void()>& body) {
    if (::geteuid() != 0) return "mounting a loop device needs root";
    // The fallback checks /usr/sbin, which may not be on the PATH of a non-root shell.
    if (std::system("command -v mkfs.xfs >/dev/null 2>&1 || test -x /usr/sbin/mkfs.xfs") != 0) {
        return "mkfs.xfs is not installed (xfsprogs)";
    }
    {
        // The scope closes the descriptor before mkfs runs. ftruncate makes a sparse file of the
        // full size.
        const platform::FileDescriptor file(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!file.valid() || ::ftruncate(file.get(), static_cast<off_t>(bytes)) != 0) return "cannot make the image";
    }
    // -f lets mkfs overwrite the image, and reflink=1 or reflink=0 turns block sharing on or off.
    const std::string make = "PATH=$PATH:/usr/sbin mkfs.xfs -q -f -m reflink=" + std::string(reflink ? "1 " : "0 ") +
                             quoted(image) + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return "mkfs.xfs failed";
    std::string reason;
    std::thread([&] {
        // The mount is private to this thread and the processes it starts.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            reason = "no private mount namespace here";
            return;
        }
        // std::system forks from this thread, so mount runs inside the private namespace.
        const std::string mount = "mount -o loop " + quoted(image) + " " + quoted(mountPoint) + " >/dev/null 2>&1";
        if (std::system(mount.c_str()) != 0) {
            reason = "a loop device cannot be mounted here";
            return;
        }
        body();
        (void)std::system(("umount " + quoted(mountPoint) + " >/dev/null 2>&1").c_str());
    }).join();
    // Reached whether or not the mount worked, so the image does not outlive a run that got this
    // far.
    std::filesystem::remove(image);
    return reason;
}

std::uint64_t sharedBytes(const std::filesystem::path& file) {
    const platform::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return 0;
    constexpr std::size_t kExtents = 256;
    // Room for the fiemap header plus 256 extent records per ioctl.
    std::vector<unsigned char> buffer(sizeof(fiemap) + kExtents * sizeof(fiemap_extent));
    auto* map = reinterpret_cast<fiemap*>(buffer.data());
    std::uint64_t shared = 0;
    for (std::uint64_t start = 0;;) {
        // Zeroing clears the previous batch and the reserved fields before each call.
        std::fill(buffer.begin(), buffer.end(), 0);
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        // FIEMAP_FLAG_SYNC writes dirty data out first, so delayed allocations show up as extents.
        map->fm_flags = FIEMAP_FLAG_SYNC;
        map->fm_extent_count = kExtents;
        // If the ioctl fails or maps no extents (an empty file, or only holes left), the total so
        // far is returned.
        if (::ioctl(fd.get(), FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return shared;
        for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
            const fiemap_extent& extent = map->fm_extents[i];
            if ((extent.fe_flags & FIEMAP_EXTENT_SHARED) != 0) shared += extent.fe_length;
            // The next batch starts after the last extent seen, so files with more than 256
            // extents are read in several rounds.
            start = extent.fe_logical + extent.fe_length;
            if ((extent.fe_flags & FIEMAP_EXTENT_LAST) != 0) return shared;
        }
    }
}

}  // namespace velmora::test
