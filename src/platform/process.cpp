#include "platform/process.h"

#include "platform/file_descriptor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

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

std::vector<char*> argumentVector(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                  std::vector<std::string>& storage) {
    storage.clear();
    storage.push_back(program.string());
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    return argv;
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

}  // namespace

Result<int> runAndWait(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       const std::filesystem::path& workingDirectory) {
    SpawnSetup setup;
    if (!setup.ok()) return startError(ENOMEM, program);
    short flags = 0;
    resetSignals(setup.attr(), flags);
    ::posix_spawnattr_setflags(setup.attr(), flags);
    if (int rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), workingDirectory.c_str()); rc != 0) {
        return startError(rc, program);
    }

    std::vector<std::string> storage;
    std::vector<char*> argv = argumentVector(program, arguments, storage);
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ); rc != 0) {
        return startError(rc, program);
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return makeErrnoError(errno, "Cannot wait for", program.string());
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

Result<int> startDetached(const DetachedProcess& process) {
    SpawnSetup setup;
    if (!setup.ok()) return startError(ENOMEM, process.program);

    short flags = 0;
    resetSignals(setup.attr(), flags);
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#endif
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // macOS: only the descriptors set up below are inherited
#endif
    ::posix_spawnattr_setflags(setup.attr(), flags);

    // The logs are opened here, in the parent, so that a log that cannot be
    // opened does not stop the game from starting: it writes to /dev/null.
    auto openLog = [](const std::filesystem::path& path) {
        int fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        return fd;
    };
    FileDescriptor out(openLog(process.standardOutput));
    FileDescriptor err(openLog(process.standardError));
    if (out.get() >= 0) ::posix_spawn_file_actions_adddup2(setup.actions(), out.get(), STDOUT_FILENO);
    if (err.get() >= 0) ::posix_spawn_file_actions_adddup2(setup.actions(), err.get(), STDERR_FILENO);
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    ::posix_spawn_file_actions_addinherit_np(setup.actions(), STDIN_FILENO);
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
#endif
    if (int rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), process.workingDirectory.c_str()); rc != 0) {
        return startError(rc, process.program);
    }

    // The inherited environment, with the process's own variables replacing
    // any of the same name.
    std::vector<std::string> environmentStorage;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string variable(*entry);
        const std::string name = variable.substr(0, variable.find('='));
        bool replaced = false;
        for (const auto& [key, value] : process.environment) replaced = replaced || key == name;
        if (!replaced) environmentStorage.push_back(variable);
    }
    for (const auto& [key, value] : process.environment) environmentStorage.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (std::string& s : environmentStorage) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> storage;
    std::vector<char*> argv = argumentVector(process.program, process.arguments, storage);
    pid_t pid = -1;
    if (int rc = ::posix_spawn(&pid, process.program.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
        rc != 0) {
        return startError(rc, process.program);
    }
    return static_cast<int>(pid);
}

}  // namespace velmora::platform
