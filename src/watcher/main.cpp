// velmora-game-watcher: starts the game and records how it ended, so that the
// launcher, which does not wait for a game to end, can tell the player about
// a crash the next time it opens.
//
//   velmora-game-watcher <record> <program> [<argument>...]
//
// <program> runs with this process's environment, working folder and
// descriptors (the launcher hands it the standard streams and the lock of the
// running game as descriptor 3). Once it has started, the watcher lets go of
// all of them: it keeps nothing of the game folder open or busy while it
// waits. When <program> ends, "exit N" or "signal N" replaces <record> (the
// watcher's own end follows: status 0 after a clean end, 1 otherwise). A
// program that cannot be started ends the watcher with status 127 and a line
// on standard error, with no record.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Replaces `record` with `text` in one step; a record written in part never
// takes the old one's place.
void writeRecord(const std::string& record, const std::string& text) {
    const std::string temporary = record + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !whole) {
        ::unlink(temporary.c_str());
        return;
    }
    if (::rename(temporary.c_str(), record.c_str()) != 0) ::unlink(temporary.c_str());
}

// Lets go of the standard streams, the handed lock and the working folder:
// the game has its own copies.
void letGo() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null >= 0) ::dup2(null, fd);
    }
    if (null > 2) ::close(null);
    ::close(3);
    if (::chdir("/") != 0) return;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: velmora-game-watcher <record> <program> [<argument>...]\n", stderr);
        return 2;
    }
    const std::string record = argv[1];
    pid_t pid = -1;
    if (const int rc = ::posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ); rc != 0) {
        std::fprintf(stderr, "Cannot start %s: %s\n", argv[2], std::strerror(rc));
        return 127;
    }
    letGo();
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, 0);
        if (done == pid && (WIFEXITED(status) || WIFSIGNALED(status))) break;
        if (done < 0 && errno != EINTR) return 1;
    }
    const bool bySignal = WIFSIGNALED(status);
    const int number = bySignal ? WTERMSIG(status) : WEXITSTATUS(status);
    writeRecord(record, (bySignal ? "signal " : "exit ") + std::to_string(number));
    return !bySignal && number == 0 ? 0 : 1;
}
