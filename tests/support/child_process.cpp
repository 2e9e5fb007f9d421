/*
 * Runs a test body in a forked child after optional setup, and turns how the child ended into text
 * for the parent. The child first mounts a tmpfs in its own mount namespace and/or drops to the
 * nobody user, then runs the body and writes its text to the output descriptor. The parent reads
 * that output, waits, and turns fork failure, SIGKILL or a failing exit into a "child: " message.
 */
#include "support/child_process.h"

#include "support/fixtures.h"

#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::test {

namespace {

std::string setUp(const ChildSetup& setup) {
    if (!setup.tmpfsAt.empty()) {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("child: unshare: ") + std::strerror(errno);
        // Makes every mount private first, so the tmpfs mounted next stays inside the child's
        // namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("child: private mounts: ") + std::strerror(errno);
        }
        const std::string options = "size=" + std::to_string(setup.tmpfsBytes) + ",mode=0755";
        if (::mount("tmpfs", setup.tmpfsAt.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            return std::string("child: mount tmpfs: ") + std::strerror(errno);
        }
    }
    if (setup.asNobody) {
        // Supplementary groups and gid are dropped before the uid, because once the uid is nobody
        // the child may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            return std::string("child: drop privileges: ") + std::strerror(errno);
        }
    }
    return {};
}

}  // namespace

std::string runInChild(const ChildSetup& setup, const std::function<std::string()>& body) {
    ChildProcess child([&](int output) {
        std::string result = setUp(setup);
        if (result.empty()) result = body();
        // A failed write exits with 1, so the parent reports a dead child rather than returning
        // partial text.
        return writeAll(output, result) ? 0 : 1;
    });
    if (!child.started()) return "child: fork failed";
    std::string result = child.output();
    const int status = child.wait();
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        return "child: killed by SIGKILL (it gave no answer in time)";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child: died (status " + std::to_string(status) + ")";
    return result;
}

}  // namespace velmora::test
