#include "support/small_disk.h"

#include <sched.h>
#include <sys/mount.h>

#include <string>
#include <thread>

namespace velmora::test {

bool runOnSmallDisk(const std::filesystem::path& mountPoint, std::size_t bytes, const std::function<void()>& body) {
    bool mounted = false;
    std::thread([&] {
        // A thread may leave the process's mount namespace on its own; the
        // mounts below are then invisible to every other thread.
        if (::unshare(CLONE_NEWNS) != 0) return;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
        const std::string options = "size=" + std::to_string(bytes);
        if (::mount("velmora-test", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) return;
        mounted = true;
        body();
    }).join();
    return mounted;
}

}  // namespace velmora::test
