/*
 * Test helpers for waiting under a deadline, writing a whole buffer, and running a forked child.
 * waitFor re-checks a predicate until it holds or the time runs out. ChildProcess forks and gives
 * the child the write end of a close-on-exec pipe, keeping the read end in output_. Once the child
 * is reaped its wait status goes into status_, so ended(), wait(), kill() and the destructor reap
 * it at most once. kill() on a group signals the negative pid, then polls /proc through groupAlive
 * until no live member of the group is left.
 */
#include "support/fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace velmora::test {

namespace {

// Whether any process of the group `group` is still alive (not yet a zombie).
bool groupAlive(pid_t group) {
    // Building the iterator with an error_code means an unreadable /proc leaves the loop empty, so
    // the result is false instead of an exception.
    std::error_code ec;
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only names made up entirely of digits are process directories, so entries such as "self"
        // are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Fields after the command's closing parenthesis: state, ppid, pgrp.
        const auto close = stat.rfind(')');
        // The search is for the last ')' so that a command name holding ')' or spaces cannot shift
        // the fields. For example, "9 (a) b) S 1 9" gives state S, ppid 1 and pgrp 9. A process
        // that vanished before its stat was read gives an empty string and is skipped here.
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        long processGroup = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &processGroup) == 3 &&
            processGroup == group && state != 'Z' && state != 'X') {
            // Zombie (Z) and dead (X) entries are not counted, because they no longer run.
            return true;
        }
    }
    return false;
}

}  // namespace

::testing::AssertionResult waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                                   std::string_view reason, std::chrono::milliseconds interval) {
    // The steady clock keeps changes to wall time from shortening or stretching the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is checked before the deadline, so a condition that already holds succeeds
    // even with a limit of 0. The total wait can overrun by up to one interval.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure() << "gave up after " << limit.count() << " ms waiting for " << reason;
        }
        std::this_thread::sleep_for(interval);
    }
    return ::testing::AssertionSuccess();
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A write may be partial; the loop moves past the n bytes written. EINTR is retried, and a
        // result of 0 counts as failure so the loop cannot spin.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

ChildProcess::ChildProcess(const std::function<int(int outputFd)>& body, bool ownGroup) : ownGroup_(ownGroup) {
    int channel[2];
    // Close-on-exec: a program the body starts must not hold the channel open.
    if (::pipe2(channel, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        if (ownGroup) ::setpgid(0, 0);
        ::close(channel[0]);
        // The value body returns becomes the exit status. _exit skips the atexit handlers and
        // static destructors copied from the test process.
        const int code = body(channel[1]);
        ::close(channel[1]);
        ::_exit(code);
    }
    // Both sides set the group, so that it exists before either goes on.
    if (pid_ > 0 && ownGroup) ::setpgid(pid_, pid_);
    ::close(channel[1]);
    // The parent has closed its write end, so read() sees end-of-file once every holder of the
    // child's write end has closed it.
    output_ = channel[0];
}

ChildProcess::~ChildProcess() {
    // A child that is still unreaped is killed and reaped here, so no zombie outlives the object.
    if (started() && !status_) kill(SIGKILL);
    if (output_ >= 0) ::close(output_);
}

std::string ChildProcess::output(std::chrono::milliseconds limit) {
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (output_ >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(SIGKILL);
            break;
        }
        pollfd ready{.fd = output_, .events = POLLIN, .revents = 0};
        // Each poll lasts at most 1000 ms before the deadline is checked again. For example, 2500
        // ms left gives polls of 1000, 1000 and 500 ms.
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (polled < 0 && errno != EINTR) break;
        // A time-out (0) or EINTR goes back to the deadline check.
        if (polled <= 0) continue;
        const ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 means end-of-file: every writer has closed the pipe.
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

bool ChildProcess::ended() {
    if (status_) return true;
    int status = 0;
    // WNOHANG returns 0 while the child still runs, and -1 on error; both give false.
    if (!started() || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = status;
    return true;
}

void ChildProcess::kill(int signal) {
    if (!started()) return;
    ::kill(ownGroup_ ? -pid_ : pid_, signal);
    // wait() reaps the child and fills status_, so the destructor will not kill it again.
    wait();
    // A killed tar may still be on its way out; let it stop writing first.
    if (ownGroup_) (void)waitFor([&] { return !groupAlive(pid_); }, std::chrono::seconds(5), "the group to end");
}

int ChildProcess::wait() {
    // Returns the cached status, or -1 for a child that never started.
    if (status_ || !started()) return status_.value_or(-1);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    return status;
}

}  // namespace velmora::test
