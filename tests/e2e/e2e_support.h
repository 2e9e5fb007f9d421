#pragma once

// What the end-to-end tests share: a local mirror (download server and
// client repository) served by the real mirror code on 127.0.0.1, and the
// console front-end run as a real child process.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mirror/static_file_server.h"

namespace velmora::e2e {

// Relative path (with "/") -> content.
using FileTree = std::map<std::string, std::string>;

// `count` small client files in a few nested folders, plus system64/Game.exe.
FileTree makeClientFiles(int count, const std::string& flavour = "v1");

// A mirror below `root`, serving at once on a port the system picks:
//   /download/macos/VO_CompatLayerVersion.txt and VO_CompatLayer.tar.xz
//   /velmora/velmora-online-game-client/main/...         the repository's raw files
//   /velmora/velmora-online-game-client/archive/refs/heads/main.tar.gz
class Mirror {
public:
    explicit Mirror(std::filesystem::path root);
    ~Mirror();

    std::string compatServer() const;
    std::string clientRawBase() const;
    std::string clientArchiveUrl() const;
    std::string clientRawPath() const;  // the URL path of clientRawBase()
    std::string archivePath() const;    // the URL path of clientArchiveUrl()

    // Publishes a compatibility layer: `wine/bin/wine64` is `loaderScript`
    // (when empty, a stub loader that records into `stubRecord`), beside
    // wine/VERSION holding `version` and `bulkBytes` of filler, so that
    // extraction takes a moment.
    // `tools` are further programs in wine/bin (wineserver): name -> script.
    void publishCompatLayer(const std::string& version, const std::string& loaderScript,
                            const std::filesystem::path& stubRecord, std::size_t bulkBytes = 0,
                            const FileTree& tools = {});
    // Replaces the repository with `files`, writes its manifest and version
    // with the publisher's tool and packs the branch archive.
    void publishClient(const FileTree& files);
    std::filesystem::path repository() const;

    // Paths requested with GET since the last clearRequests(), in order of
    // arrival; those asked with HEAD (for their lengths) apart.
    std::vector<std::string> requests() const;
    std::vector<std::string> headRequests() const;
    void clearRequests();
    // Called on a server thread for every GET request, before it is answered.
    void setRequestHook(std::function<void(const std::string& path)> hook);

    void stop();

private:
    std::filesystem::path root_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::string> headRequests_;
    std::function<void(const std::string&)> hook_;
    std::unique_ptr<mirror::StaticFileServer> server_;
};

struct RunResult {
    bool killed = false;  // ended by SIGKILL from the test
    int exitCode = -1;    // when not killed
    std::vector<std::string> stdoutLines;
    std::string stderrText;
};

// The console front-end, started as a child process.
class LauncherProcess {
public:
    // `extraEnvironment` is set on top of the test's own environment, from
    // which DISPLAY and WAYLAND_DISPLAY are removed.
    LauncherProcess(const std::vector<std::string>& arguments, const std::filesystem::path& outputFolder,
                    const std::vector<std::pair<std::string, std::string>>& extraEnvironment = {});
    ~LauncherProcess();  // kills and reaps a child still running

    pid_t pid() const { return pid_; }
    // Waits up to `limit` for the child to exit. When `killAt` returns a time
    // point that has passed, the child is sent SIGKILL. Kill and reaping
    // happen on this thread, so a signal never reaches a reaped process id.
    RunResult wait(std::chrono::seconds limit,
                   const std::function<std::optional<std::chrono::steady_clock::time_point>()>& killAt = {});

private:
    pid_t pid_ = -1;
    std::filesystem::path stdoutFile_;
    std::filesystem::path stderrFile_;
};

// The launcher's arguments for `gameFolder` against `mirror`.
std::vector<std::string> launcherArguments(const std::filesystem::path& gameFolder, const Mirror& mirror);

// Runs the launcher to its end (up to two minutes). After a successful run,
// waits until the detached stub game has written `stubRecord` (removed
// first), so that nothing writes into the test's folder once the test has
// moved on.
RunResult runLauncher(const std::filesystem::path& gameFolder, const Mirror& mirror,
                      const std::filesystem::path& outputFolder, const std::filesystem::path& stubRecord);

// Status lines without the download reports ("Updating ..." lines).
std::vector<std::string> stepLines(const std::vector<std::string>& stdoutLines);

// Every file below `folder`: relative path -> MD5 of its content; folders
// are listed with the value "<folder>".
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

// The client paths whose installed content differs from `manifestText` (a
// published client.txt), each with the reason; empty when all match.
std::vector<std::string> filesNotMatching(const std::filesystem::path& clientFolder, const std::string& manifestText);

}  // namespace velmora::e2e
