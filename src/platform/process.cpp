#include "platform/process.h"

#include "platform/file_descriptor.h"
#include "platform/system_calls.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

// Not every C library declares it.
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace velmora::platform {

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every way out.
class SpawnSetup {
public:
    SpawnSetup() {
        attrOk_ = ::posix_spawnattr_init(&attr_) == 0;
        actionsOk_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    }
    ~SpawnSetup() {
        if (actionsOk_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attrOk_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ok() const { return attrOk_ && actionsOk_; }
    posix_spawnattr_t* attr() { return &attr_; }
    posix_spawn_file_actions_t* actions() { return &actions_; }

private:
    posix_spawnattr_t attr_{};
    posix_spawn_file_actions_t actions_{};
    bool attrOk_ = false;
    bool actionsOk_ = false;
};

// Pointers to the texts of `storage`, ended by a null pointer, as exec takes them.
std::vector<char*> pointerVector(std::vector<std::string>& storage) {
    std::vector<char*> pointers;
    pointers.reserve(storage.size() + 1);
    for (std::string& s : storage) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> argumentTexts(const std::filesystem::path& program,
                                       const std::vector<std::string>& arguments) {
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    return texts;
}

// Restores the default handling of the signals a child should see normally,
// whatever the parent (a GUI toolkit, a test runner) did with them.
void resetSignals(posix_spawnattr_t* attr, short& flags) {
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigdefault(attr, &defaults);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(attr, &none);
    flags |= POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
}

Error startError(int error, const std::filesystem::path& program) {
    return makeErrnoError(error, "Cannot start", program.string());
}

// A log the child writes to, opened here in the parent so that a log that
// cannot be opened does not stop the child from starting: it gets /dev/null.
FileDescriptor openLog(const std::filesystem::path& path) {
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return FileDescriptor(fd);
}

// Makes `fd` the child's kHandedDescriptor. The file action works on a
// copy above that number, kept in `copy` until the spawn: a dup2 onto the
// same number would leave it close-on-exec. 0 or an errno value.
int handOver(posix_spawn_file_actions_t* actions, int fd, FileDescriptor& copy) {
    copy = FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, kHandedDescriptor + 1));
    if (!copy.valid()) return errno;
    return ::posix_spawn_file_actions_adddup2(actions, copy.get(), kHandedDescriptor);
}

const std::string& entryName(const std::string& name) { return name; }
const std::string& entryName(const std::pair<std::string, std::string>& variable) { return variable.first; }

short detachedFlags() {
    short flags = 0;
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#endif
    return flags;
}

// Starts `program` in `workingDirectory` with the inherited environment and
// standard streams only; `errorFd` and `inputFd`, when not negative, become
// its standard error and input.
Result<pid_t> spawnChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::filesystem::path& workingDirectory, int errorFd, int inputFd = -1,
                         int outputFd = -1) {
    SpawnSetup setup;
    if (!setup.ok()) return startError(ENOMEM, program);
    short flags = 0;
    resetSignals(setup.attr(), flags);
    if (int rc = sys::spawnInFolder(setup.actions(), workingDirectory.c_str()); rc != 0) {
        return startError(rc, program);
    }
    if (errorFd >= 0) {
        if (int rc = ::posix_spawn_file_actions_adddup2(setup.actions(), errorFd, STDERR_FILENO); rc != 0) {
            return startError(rc, program);
        }
    }
    if (inputFd >= 0) {
        if (int rc = ::posix_spawn_file_actions_adddup2(setup.actions(), inputFd, STDIN_FILENO); rc != 0) {
            return startError(rc, program);
        }
    }
    if (outputFd >= 0) {
        if (int rc = ::posix_spawn_file_actions_adddup2(setup.actions(), outputFd, STDOUT_FILENO); rc != 0) {
            return startError(rc, program);
        }
    }
    // Standard input, output and error as set up above; no other descriptor
    // of the caller reaches the child, whether or not it was opened
    // close-on-exec (a library's socket, say).
    sys::keepOnlyDescriptors(setup.actions(), flags, {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
    ::posix_spawnattr_setflags(setup.attr(), flags);

    std::vector<std::string> argumentStorage = argumentTexts(program, arguments);
    std::vector<char*> argv = pointerVector(argumentStorage);
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ); rc != 0) {
        return startError(rc, program);
    }
    return pid;
}

int exitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

// The child's exit status, or -1 while it runs (with WNOHANG in `options`).
Result<int> waitFor(pid_t pid, const std::filesystem::path& program, int options) {
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, options);
        if (done > 0) return exitStatus(status);
        if (done == 0) return -1;
        if (errno != EINTR) return makeErrnoError(errno, "Cannot wait for", program.string());
    }
}

// Appends to `tail` and drops its front so that at most `keep` bytes stay.
void keepTail(std::string& tail, const char* data, std::size_t size, std::size_t keep) {
    tail.append(data, size);
    if (tail.size() > keep) tail.erase(0, tail.size() - keep);
}

}  // namespace

Result<int> runAndWait(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       const std::filesystem::path& workingDirectory) {
    Result<pid_t> pid = spawnChild(program, arguments, workingDirectory, -1);
    if (!pid.ok()) return pid.error();
    return waitFor(pid.value(), program, 0);
}

Result<ProcessOutcome> runAndCapture(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                     const std::filesystem::path& workingDirectory, std::size_t keepBytes) {
    Result<FedProcess> child = FedProcess::start(program, arguments, workingDirectory, keepBytes);
    if (!child.ok()) return child.error();
    return child.value().finish();
}

Result<FedProcess> FedProcess::start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                     const std::filesystem::path& workingDirectory, std::size_t keepBytes) {
    return startThrough({}, program, arguments, workingDirectory, keepBytes);
}

Result<FedProcess> FedProcess::startThrough(const Command& filter, const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments,
                                            const std::filesystem::path& workingDirectory, std::size_t keepBytes) {
    std::array<int, 2> errorEnds{-1, -1};
    if (sys::makePipe(errorEnds.data()) != 0) return startError(errno, program);
    FileDescriptor errorRead(errorEnds[0]);
    FileDescriptor errorWrite(errorEnds[1]);
    // A socket rather than a pipe: writing to one whose reader has gone
    // fails with EPIPE (sys::sendNoSignal) instead of raising SIGPIPE.
    std::array<int, 2> inputEnds{-1, -1};
    if (sys::makeSocketPair(inputEnds.data()) != 0) {
        return startError(errno, program);
    }
    FileDescriptor inputWrite(inputEnds[0]);
    FileDescriptor inputRead(inputEnds[1]);
    ::shutdown(inputWrite.get(), SHUT_RD);
    // Room for a few of a download's pieces, so that writer and reader are
    // not woken for every few kilobytes.
    const int room = 1 << 20;
    ::setsockopt(inputWrite.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    // With a filter, it reads the socket and `program` reads a pipe from it.
    pid_t filterPid = -1;
    FileDescriptor filterErrors(-1);
    if (!filter.program.empty()) {
        std::array<int, 2> passEnds{-1, -1};
        std::array<int, 2> filterErrorEnds{-1, -1};
        if (sys::makePipe(passEnds.data()) != 0) return startError(errno, filter.program);
        FileDescriptor passRead(passEnds[0]);
        FileDescriptor passWrite(passEnds[1]);
        if (sys::makePipe(filterErrorEnds.data()) != 0) return startError(errno, filter.program);
        filterErrors = FileDescriptor(filterErrorEnds[0]);
        const FileDescriptor filterErrorWrite(filterErrorEnds[1]);
        Result<pid_t> started = spawnChild(filter.program, filter.arguments, workingDirectory, filterErrorWrite.get(),
                                           inputRead.get(), passWrite.get());
        if (!started.ok()) return started.error();
        filterPid = started.value();
        inputRead = std::move(passRead);
    }
    Result<pid_t> pid = spawnChild(program, arguments, workingDirectory, errorWrite.get(), inputRead.get());
    if (!pid.ok()) {
        if (filterPid > 0) {
            ::kill(filterPid, SIGKILL);
            (void)waitFor(filterPid, filter.program, 0);
        }
        return pid.error();
    }
    errorWrite.close();
    inputRead.close();
    ::fcntl(errorRead.get(), F_SETFL, ::fcntl(errorRead.get(), F_GETFL) | O_NONBLOCK);
    ::fcntl(inputWrite.get(), F_SETFL, ::fcntl(inputWrite.get(), F_GETFL) | O_NONBLOCK);
    FedProcess child(pid.value(), std::move(inputWrite), std::move(errorRead), program, keepBytes);
    child.filterPid_ = filterPid;
    child.filterErrors_ = std::move(filterErrors);
    return child;
}

FedProcess::FedProcess(int pid, FileDescriptor input, FileDescriptor errorOutput, std::filesystem::path program,
                       std::size_t keepBytes)
    : pid_(pid),
      input_(std::move(input)),
      errorOutput_(std::move(errorOutput)),
      program_(std::move(program)),
      keepBytes_(keepBytes) {}

FedProcess::FedProcess(FedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      filterPid_(std::exchange(other.filterPid_, -1)),
      filterErrors_(std::move(other.filterErrors_)),
      input_(std::move(other.input_)),
      errorOutput_(std::move(other.errorOutput_)),
      program_(std::move(other.program_)),
      exitStatus_(other.exitStatus_),
      keepBytes_(other.keepBytes_),
      errorTail_(std::move(other.errorTail_)) {}

FedProcess::~FedProcess() {
    // Its input ends first, so that nothing it started waits for more.
    if (input_.valid()) input_.close();
    if (pid_ > 0 && exitStatus_ < 0) {
        ::kill(pid_, SIGKILL);
        (void)waitFor(pid_, program_, 0);
    }
    if (filterPid_ > 0) {
        ::kill(filterPid_, SIGKILL);
        (void)waitFor(filterPid_, program_, 0);
    }
}

Result<int> FedProcess::finishFilter(int status) {
    const pid_t filter = std::exchange(filterPid_, -1);
    if (filter <= 0) return status;
    // Its input has ended, and so has its reader: it ends too.
    Result<int> filtered = waitFor(filter, program_, 0);
    if (!filtered.ok()) return filtered.error();
    drainErrors();
    // What it said (a few lines at most) is there to read now that it has ended.
    std::string said;
    std::array<char, 4096> buffer{};
    for (ssize_t n = 0; (n = ::read(filterErrors_.get(), buffer.data(), buffer.size())) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        keepTail(said, buffer.data(), static_cast<std::size_t>(n), keepBytes_);
    }
    filterErrors_.close();
    if (filtered.value() == 0) return status;
    if (!errorTail_.empty() && errorTail_.back() != '\n') errorTail_ += '\n';
    keepTail(errorTail_, said.data(), said.size(), keepBytes_);
    return status != 0 ? status : filtered.value();
}

// Reads what is there; at the end of the stream the descriptor is closed.
void FedProcess::drainErrors() {
    std::array<char, 4096> buffer{};
    while (errorOutput_.valid()) {
        const ssize_t n = ::read(errorOutput_.get(), buffer.data(), buffer.size());
        if (n > 0) {
            keepTail(errorTail_, buffer.data(), static_cast<std::size_t>(n), keepBytes_);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        errorOutput_.close();
    }
}

Status FedProcess::feed(const char* data, std::size_t size) {
    while (size > 0) {
        if (!input_.valid() || pid_ <= 0 || exitStatus_ >= 0) {
            return makeErrnoError(EPIPE, "Cannot write to", program_.string());
        }
        const ssize_t sent = sys::sendNoSignal(input_.get(), data, size);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno != EAGAIN) return makeErrnoError(errno, "Cannot write to", program_.string());
        // Busy: wait until it reads again, keeping its standard error
        // drained meanwhile; a child that ended takes nothing more.
        std::array<pollfd, 2> watch{pollfd{.fd = input_.get(), .events = POLLOUT, .revents = 0},
                                    pollfd{.fd = errorOutput_.get(), .events = POLLIN, .revents = 0}};
        if (::poll(watch.data(), watch.size(), 100) < 0 && errno != EINTR) {
            return makeErrnoError(errno, "Cannot write to", program_.string());
        }
        if (watch[1].revents != 0) drainErrors();
        Result<int> status = waitFor(pid_, program_, WNOHANG);
        if (!status.ok()) return status.error();
        if (status.value() >= 0) {
            exitStatus_ = status.value();
            return makeErrnoError(EPIPE, "Cannot write to", program_.string());
        }
    }
    return {};
}

Result<ProcessOutcome> FedProcess::finish() {
    if (input_.valid()) input_.close();
    const pid_t pid = std::exchange(pid_, -1);
    if (pid <= 0) return makeErrnoError(ECHILD, "Cannot wait for", program_.string());
    ProcessOutcome outcome;
    for (;;) {
        if (exitStatus_ >= 0) {
            drainErrors();
            outcome.status = exitStatus_;
            break;
        }
        // The stream ending is not the child ending, nor the other way round:
        // watch both, and once the child is gone take what is left and stop.
        Result<int> status = waitFor(pid, program_, WNOHANG);
        if (!status.ok()) return status.error();
        if (status.value() >= 0) {
            drainErrors();
            outcome.status = status.value();
            break;
        }
        if (!errorOutput_.valid()) {
            Result<int> ended = waitFor(pid, program_, 0);
            if (!ended.ok()) return ended.error();
            outcome.status = ended.value();
            break;
        }
        pollfd watch{.fd = errorOutput_.get(), .events = POLLIN, .revents = 0};
        if (::poll(&watch, 1, 100) > 0) drainErrors();
    }
    Result<int> status = finishFilter(outcome.status);
    if (!status.ok()) return status.error();
    outcome.status = status.value();
    if (errorOutput_.valid()) errorOutput_.close();
    outcome.standardErrorTail = std::move(errorTail_);
    return outcome;
}

std::string lastLines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> lines;
    std::size_t end = text.size();
    while (end > 0 && lines.size() < count) {
        const std::size_t cut = text.find_last_of("\r\n", end - 1);
        const std::size_t from = cut == std::string_view::npos ? 0 : cut + 1;
        const std::string_view line = text.substr(from, end - from);
        if (line.find_first_not_of(" \t\v\f") != std::string_view::npos) lines.push_back(line);
        end = cut == std::string_view::npos ? 0 : cut;
    }
    // Found from the end: put them back in their order.
    std::reverse(lines.begin(), lines.end());
    std::string joined;
    for (const std::string_view line : lines) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    return joined;
}

std::vector<std::string> mergedEnvironment(const std::vector<std::pair<std::string, std::string>>& overrides,
                                           const std::vector<std::string>& removed) {
    const auto named = [](const auto& names, const std::string& name) {
        return std::any_of(names.begin(), names.end(), [&](const auto& entry) { return entryName(entry) == name; });
    };
    std::vector<std::string> merged;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        const std::string name = variable.substr(0, variable.find('='));
        if (!named(overrides, name) && !named(removed, name)) merged.push_back(variable);
    }
    for (const auto& [name, value] : overrides) {
        std::string variable = name;
        variable += '=';
        variable += value;
        merged.push_back(std::move(variable));
    }
    return merged;
}

namespace {

// Starts `program` with `arguments` through the set-up's file actions and
// attributes, in the caller's environment with `environment` set on top and
// `removed` left out: the process id.
Result<int> spawn(SpawnSetup& setup, const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::vector<std::pair<std::string, std::string>>& environment,
                  const std::vector<std::string>& removed) {
    std::vector<std::string> environmentStorage = mergedEnvironment(environment, removed);
    std::vector<char*> envp = pointerVector(environmentStorage);
    std::vector<std::string> argumentStorage = argumentTexts(program, arguments);
    std::vector<char*> argv = pointerVector(argumentStorage);
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
        rc != 0) {
        return startError(rc, program);
    }
    return static_cast<int>(pid);
}

}  // namespace

Result<int> startDetached(const DetachedProcess& process) {
    SpawnSetup setup;
    if (!setup.ok()) return startError(ENOMEM, process.program);

    short flags = detachedFlags();
    resetSignals(setup.attr(), flags);

    const FileDescriptor out = openLog(process.standardOutput);
    const FileDescriptor err = openLog(process.standardError);
    if (out.get() >= 0) ::posix_spawn_file_actions_adddup2(setup.actions(), out.get(), STDOUT_FILENO);
    if (err.get() >= 0) ::posix_spawn_file_actions_adddup2(setup.actions(), err.get(), STDERR_FILENO);
    if (int rc = sys::spawnInFolder(setup.actions(), process.workingDirectory.c_str()); rc != 0) {
        return startError(rc, process.program);
    }
    FileDescriptor handed(-1);
    if (process.handedDescriptor >= 0) {
        if (int rc = handOver(setup.actions(), process.handedDescriptor, handed); rc != 0) {
            return startError(rc, process.program);
        }
    }
    // Standard input stays the caller's, output and error go to the logs;
    // no other descriptor of the caller reaches the child but the handed one.
    if (handed.valid()) {
        sys::keepOnlyDescriptors(setup.actions(), flags, {STDIN_FILENO, kHandedDescriptor});
    } else {
        sys::keepOnlyDescriptors(setup.actions(), flags, {STDIN_FILENO});
    }
    ::posix_spawnattr_setflags(setup.attr(), flags);

    return spawn(setup, process.program, process.arguments, process.environment, process.removedEnvironment);
}

Result<std::optional<ChildEnd>> waitForChild(int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFSIGNALED(status))
                return std::optional<ChildEnd>(ChildEnd{.bySignal = true, .number = WTERMSIG(status)});
            if (WIFEXITED(status)) return std::optional<ChildEnd>(ChildEnd{.number = WEXITSTATUS(status)});
            continue;  // stopped or continued: not an end
        }
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return makeErrnoError(errno, "Cannot wait for process", std::to_string(pid));
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<ChildEnd>();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Result<ProcessGroup> ProcessGroup::start(const GroupedProcess& process) {
    SpawnSetup setup;
    if (!setup.ok()) return startError(ENOMEM, process.program);
    short flags = POSIX_SPAWN_SETPGROUP;
    resetSignals(setup.attr(), flags);

    int logFd = process.log.empty()
                    ? -1
                    : ::open(process.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (logFd < 0) logFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const FileDescriptor log(logFd);
    if (log.get() >= 0) {
        ::posix_spawn_file_actions_adddup2(setup.actions(), log.get(), STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(setup.actions(), log.get(), STDERR_FILENO);
    }
    ::posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (int rc = sys::spawnInFolder(setup.actions(), process.workingDirectory.c_str()); rc != 0) {
        return startError(rc, process.program);
    }
    FileDescriptor handed(-1);
    if (process.handedDescriptor >= 0) {
        if (int rc = handOver(setup.actions(), process.handedDescriptor, handed); rc != 0) {
            return startError(rc, process.program);
        }
    }
    // Standard input from /dev/null, output and error to the log; no other
    // descriptor of the caller reaches the child but the handed one.
    if (handed.valid()) {
        sys::keepOnlyDescriptors(setup.actions(), flags,
                                 {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, kHandedDescriptor});
    } else {
        sys::keepOnlyDescriptors(setup.actions(), flags, {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
    }
    ::posix_spawnattr_setflags(setup.attr(), flags);
    ::posix_spawnattr_setpgroup(setup.attr(), 0);

    Result<int> pid = spawn(setup, process.program, process.arguments, process.environment, process.removedEnvironment);
    if (!pid.ok()) return pid.error();
    return ProcessGroup(pid.value(), process.program);
}

ProcessGroup::ProcessGroup(ProcessGroup&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), program_(std::move(other.program_)), ended_(other.ended_) {}

ProcessGroup::~ProcessGroup() { end(); }

Result<std::optional<ChildEnd>> ProcessGroup::wait(std::chrono::milliseconds limit) {
    if (ended_) return ended_;
    if (pid_ <= 0) return makeErrnoError(ECHILD, "Cannot wait for", program_.string());
    Result<std::optional<ChildEnd>> waited = waitForChild(pid_, limit);
    if (waited.ok() && waited.value()) ended_ = waited.value();
    return waited;
}

void ProcessGroup::end() {
    if (pid_ <= 0) return;
    // What the leader started may still run after it ended.
    ::killpg(pid_, SIGKILL);
    if (!ended_) (void)waitForChild(pid_, std::chrono::seconds(10));
    pid_ = -1;
}

std::filesystem::path helperProgram(std::string_view name) {
    const std::string self = sys::thisProgramPath();
    if (self.empty()) return {};
    const std::filesystem::path folder = std::filesystem::path(self).parent_path();
    for (const std::filesystem::path& candidate :
         {folder / name, folder.parent_path() / "libexec" / "velmora-launcher" / name}) {
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

std::string fileTail(const std::filesystem::path& path, std::size_t maxBytes) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t from = size > maxBytes ? size - maxBytes : 0;
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    std::size_t got = 0;
    while (got < tail.size()) {
        const ssize_t n = ::pread(file.get(), tail.data() + got, tail.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    tail.resize(got);
    return tail;
}

}  // namespace velmora::platform
