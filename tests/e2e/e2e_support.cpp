#include "e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client/client_manifest.h"
#include "manifest/manifest_authoring.h"
#include "net/content_digest.h"
#include "platform/process.h"
#include "support/stub_loader.h"
#include "support/temp_dir.h"

namespace velmora::e2e {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

namespace {

// Path of the client repository below the mirror root; repository() is the root plus this, and the
// raw base URL is the server address plus this.
constexpr const char* kRawPath = "/velmora/velmora-online-game-client/main";
// The branch archive is written to this same path below the mirror root, so the URL and the file
// match.
constexpr const char* kArchivePath = "/velmora/velmora-online-game-client/archive/refs/heads/main.tar.gz";

// Throws when tar cannot be run or exits non-zero, so callers can go on without checking.
void runTar(const std::vector<std::string>& arguments, const fs::path& workingDirectory) {
    auto status = platform::runAndWait("/usr/bin/tar", arguments, workingDirectory);
    if (!status || status.value() != 0) {
        throw std::runtime_error("tar failed in " + workingDirectory.string());
    }
}

// Appends the seed until the text is long enough, then cuts it to size; seed "ab" with size 5
// gives "ababa".
std::string repeatToSize(const std::string& seed, std::size_t size) {
    std::string text;
    while (text.size() < size) text += seed;
    text.resize(size);
    return text;
}

}  // namespace

// The count includes Game.exe, so a count of 1 or less yields only it, and a count of 4 adds just
// the three special names. Each other file's size is 40 + (i % 13) * 97 bytes; for i = 3 that is
// 331.
FileTree makeClientFiles(int count, const std::string& flavour) {
    FileTree files;
    files["system64/Game.exe"] = "MZ stand-in game " + flavour;
    // Names that only arrive intact when the launcher encodes them in the
    // URL and the mirror decodes them.
    const std::vector<std::string> special = {"data/names/\xC3\xBCmlaut#1.txt", "data/names/100%.txt",
                                              "data/names/what?.txt"};
    // Stops on the map's size, not on i, because Game.exe is already in the tree before any loop
    // step.
    for (int i = 0; static_cast<int>(files.size()) < count; ++i) {
        std::string path;
        if (i < static_cast<int>(special.size())) {
            path = special[static_cast<std::size_t>(i)];
        } else {
            char name[64];
            // The i % 7 spreads files over seven folders; i = 9 gives data/group02/file0009.dat.
            std::snprintf(name, sizeof name, "data/group%02d/file%04d.dat", i % 7, i);
            path = name;
        }
        files[path] = repeatToSize(flavour + ":" + path + ";", 40 + static_cast<std::size_t>(i % 13) * 97);
    }
    return files;
}

// Creates the layer folder, the repository folder and the archive's parent before serving. Binding
// port 0 takes any free port, and a failed bind throws.
Mirror::Mirror(fs::path root) : root_(std::move(root)) {
    fs::create_directories(root_ / "download" / "macos");
    fs::create_directories(root_.string() + kRawPath);
    fs::create_directories(fs::path(root_.string() + kArchivePath).parent_path());
    server_ = std::make_unique<mirror::StaticFileServer>(root_);
    // HEAD requests go only to headRequests_ and never reach the hook. For the rest, the hook is
    // copied under the lock and called after it is released, so it runs without holding mutex_.
    server_->setObserver([this](const std::string& method, const std::string& path, int) {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex_);
            if (method == "HEAD") {
                headRequests_.push_back(path);
                return;
            }
            requests_.push_back(path);
            hook = hook_;
        }
        if (hook) hook(path);
    });
    auto port = server_->bind(0);
    if (!port) throw std::runtime_error(port.error().description);
    port_ = port.value();
    server_->start();
}

Mirror::~Mirror() { stop(); }

std::string Mirror::compatServer() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Mirror::clientRawBase() const { return compatServer() + kRawPath; }
std::string Mirror::clientArchiveUrl() const { return compatServer() + kArchivePath; }
std::string Mirror::clientRawPath() const { return kRawPath; }
std::string Mirror::archivePath() const { return kArchivePath; }
fs::path Mirror::repository() const { return root_.string() + kRawPath; }

void Mirror::publishCompatLayer(const std::string& version, const std::string& loaderScript, const fs::path& stubRecord,
                                std::size_t bulkBytes, const FileTree& tools) {
    // Staging sits beside the root rather than inside it, so it is never served, and it is wiped
    // on each call.
    const fs::path staging = root_.string() + "-layer";
    fs::remove_all(staging);
    const fs::path loader = staging / "wine" / "bin" / "wine64";
    // An empty script installs the stub loader that writes stubRecord; any other script becomes an
    // executable loader.
    if (loaderScript.empty()) {
        test::writeStubLoader(loader, stubRecord);
    } else {
        writeFile(loader, loaderScript);
        fs::permissions(loader, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
    for (const auto& [name, script] : tools) {
        writeFile(staging / "wine" / "bin" / name, script);
        fs::permissions(staging / "wine" / "bin" / name, fs::perms::owner_all | fs::perms::group_read |
                                                             fs::perms::group_exec | fs::perms::others_read |
                                                             fs::perms::others_exec);
    }
    writeFile(staging / "wine" / "VERSION", version);
    if (bulkBytes > 0) writeFile(staging / "wine" / "lib" / "bulk.bin", repeatToSize("wine " + version, bulkBytes));

    const fs::path macos = root_ / "download" / "macos";
    // The archive is built under a .new name and renamed into place, so a request during
    // publishing finds the old or the new archive whole. The version text is written only after
    // the rename.
    runTar({"cJf", (macos / "VO_CompatLayer.tar.xz.new").string(), "wine"}, staging);
    fs::rename(macos / "VO_CompatLayer.tar.xz.new", macos / "VO_CompatLayer.tar.xz");
    writeFile(macos / "VO_CompatLayerVersion.txt", version);
}

void Mirror::publishClient(const FileTree& files) {
    const fs::path repo = repository();
    // The whole repository is removed first, so files dropped from the tree also vanish from the
    // mirror and its manifest.
    fs::remove_all(repo);
    fs::create_directories(repo);
    for (const auto& [path, content] : files) writeFile(repo / path, content);
    auto written = publisher::writeManifest(repo);
    if (!written) throw std::runtime_error(written.error().description);

    // The branch archive holds the repository, state files included, below
    // the one top folder the launcher expects.
    const fs::path archive = root_.string() + kArchivePath;
    // Run from the repository's parent, so entries begin with main/, which the transform renames
    // to the top folder the launcher expects.
    runTar({"czf", archive.string() + ".new", "--transform", "s,^main,velmora-online-game-client-main,", "main"},
           repo.parent_path());
    fs::rename(archive.string() + ".new", archive);
}

// Returns a copy taken under the lock, so the caller can read it while the server keeps recording.
std::vector<std::string> Mirror::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> Mirror::headRequests() const {
    std::lock_guard lock(mutex_);
    return headRequests_;
}

void Mirror::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    headRequests_.clear();
}

void Mirror::setRequestHook(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void Mirror::stop() {
    if (server_) server_->stop();
}

// Stdin reads /dev/null, and stdout and stderr are truncated into fixed file names, so two
// launchers given the same output folder overwrite each other's output.
LauncherProcess::LauncherProcess(const std::vector<std::string>& arguments, const fs::path& outputFolder,
                                 const std::vector<std::pair<std::string, std::string>>& extraEnvironment)
    : stdoutFile_(outputFolder / "launcher-stdout.txt"), stderrFile_(outputFolder / "launcher-stderr.txt") {
    std::vector<std::string> environment =
        platform::mergedEnvironment(extraEnvironment, {"DISPLAY", "WAYLAND_DISPLAY"});

    std::vector<std::string> argv = {VELMORA_LAUNCHER_CLI};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argvPointers;
    // The pointers point into argv's strings, which stay alive until posix_spawn has returned.
    for (std::string& a : argv) argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    for (std::string& e : environment) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // posix_spawn returns its error number instead of setting errno, which is why that number goes
    // to strerror.
    const int error = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
}

// A launcher that was never waited for is killed and reaped; wait sets pid_ to -1 so this does
// nothing afterwards.
LauncherProcess::~LauncherProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Polls every 500 µs without blocking. killAt is asked on each pass, so the kill time may change
// while the launcher runs. Killed is set only when that time, not the overall deadline, caused the
// kill.
RunResult LauncherProcess::wait(std::chrono::seconds limit,
                                const std::function<std::optional<std::chrono::steady_clock::time_point>()>& killAt) {
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool signalled = false;
    while (true) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        const auto now = std::chrono::steady_clock::now();
        const auto at = killAt ? killAt() : std::nullopt;
        // The signalled flag keeps SIGKILL from being sent more than once while waiting for the
        // child to be reaped.
        if (!signalled && ((at && now >= *at) || now >= deadline)) {
            ::kill(pid_, SIGKILL);
            signalled = true;
            result.killed = at.has_value() && now >= *at;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    pid_ = -1;
    // A child that exited on its own, even after a kill was sent, counts as not killed; a child
    // ended by a signal leaves exitCode as RunResult sets it.
    if (WIFEXITED(status)) {
        result.killed = false;
        result.exitCode = WEXITSTATUS(status);
    }
    std::istringstream lines(readFile(stdoutFile_));
    for (std::string line; std::getline(lines, line);) result.stdoutLines.push_back(line);
    result.stderrText = readFile(stderrFile_);
    return result;
}

// These arguments point straight at the mirror; tests going through a proxy build their own.
std::vector<std::string> launcherArguments(const fs::path& gameFolder, const Mirror& mirror) {
    return {"--game-folder",     gameFolder.string(),    "--compat-server",      mirror.compatServer(),
            "--client-raw-base", mirror.clientRawBase(), "--client-archive-url", mirror.clientArchiveUrl()};
}

RunResult runLauncher(const fs::path& gameFolder, const Mirror& mirror, const fs::path& outputFolder,
                      const fs::path& stubRecord) {
    // Removes the stub record first, so a record left by an earlier run cannot pass for this one.
    fs::remove(stubRecord);
    LauncherProcess launcher(launcherArguments(gameFolder, mirror), outputFolder);
    RunResult result = launcher.wait(std::chrono::seconds(120));
    if (result.exitCode == 0) test::readStubRecord(stubRecord);
    return result;
}

std::vector<std::string> stepLines(const std::vector<std::string>& stdoutLines) {
    std::vector<std::string> steps;
    for (const std::string& line : stdoutLines) {
        // rfind with position 0 only tests the prefix, so lines starting with "Updating " are
        // dropped and all others are kept in order.
        if (line.rfind("Updating ", 0) != 0) steps.push_back(line);
    }
    return steps;
}

// Maps each relative path to "<folder>" or to the MD5 of the file's content, so comparing two
// snapshots shows added, removed or changed entries.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).string();
        if (entry.is_directory()) {
            entries[relative] = "<folder>";
        } else {
            entries[relative] = net::md5Hex(readFile(entry.path()));
        }
    }
    return entries;
}

std::vector<std::string> filesNotMatching(const fs::path& clientFolder, const std::string& manifestText) {
    std::vector<std::string> problems;
    const client::ClientManifest manifest = client::parseClientManifest(std::string_view(manifestText));
    // Reporting an empty manifest keeps an empty result from passing when nothing was checked.
    if (manifest.empty()) problems.push_back("the published manifest is empty");
    for (const auto& [path, digest] : manifest) {
        const fs::path file = client::clientFileLocalPath(clientFolder.string(), path);
        auto installed = net::md5HexOfFile(file);
        if (!installed) {
            problems.push_back(std::string(path) + ": " + installed.error().description);
        } else if (installed.value() != digest) {
            problems.push_back(std::string(path) + ": MD5 " + installed.value() + ", published " + std::string(digest));
        }
    }
    // Sorted so that the result does not depend on the manifest's order and compares directly with
    // an expected list.
    std::sort(problems.begin(), problems.end());
    return problems;
}

}  // namespace velmora::e2e
