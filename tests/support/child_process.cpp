#include "support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::test {

namespace {

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string setUp(const ChildSetup& setup) {
    if (!setup.tmpfsAt.empty()) {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("child: unshare: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("child: private mounts: ") + std::strerror(errno);
        }
        const std::string options = "size=" + std::to_string(setup.tmpfsBytes) + ",mode=0755";
        if (::mount("tmpfs", setup.tmpfsAt.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            return std::string("child: mount tmpfs: ") + std::strerror(errno);
        }
    }
    if (setup.asNobody) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            return std::string("child: drop privileges: ") + std::strerror(errno);
        }
    }
    return {};
}

}  // namespace

std::string runInChild(const ChildSetup& setup, const std::function<std::string()>& body) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return "child: pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "child: fork failed";
    if (pid == 0) {
        ::close(channel[0]);
        std::string result = setUp(setup);
        if (result.empty()) result = body();
        _exit(writeAll(channel[1], result) ? 0 : 1);
    }
    ::close(channel[1]);
    std::string result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child: died (status " + std::to_string(status) + ")";
    return result;
}

}  // namespace velmora::test
