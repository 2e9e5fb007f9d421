#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "pipeline/launch/game_end.h"
#include "pipeline/run/game_folder.h"
#include "pipeline/run/run_context.h"
#include "pipeline/run/utf8.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/folder_tree.h"
#include "platform/process.h"

namespace velmora::pipeline {

namespace {

namespace fs = std::filesystem;

// How many earlier starts keep their logs in logs/.
constexpr std::size_t kKeptStarts = 5;
constexpr const char* kStdoutSuffix = "-stdout.txt";
constexpr const char* kStderrSuffix = "-stderr.txt";

// Deletes a log and creates it empty; failures are left for the child's
// start to absorb (it then writes to /dev/null).
void recreateEmpty(const fs::path& path) {
    (void)platform::removeItem(path);
    // The game's output may show account details: for the player's eyes only.
    const platform::FileDescriptor log(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

// The names of a start's two logs in logs/: "<stamp>[-<n>]".
struct KeptStart {
    std::string stamp;
    unsigned number = 1;  // 1: no suffix; n: "-n"

    std::string name() const { return number == 1 ? stamp : stamp + "-" + std::to_string(number); }
    bool operator<(const KeptStart& other) const {
        return stamp != other.stamp ? stamp < other.stamp : number < other.number;
    }
};

// A log name in logs/ as the start it belongs to; nothing for other entries.
std::optional<KeptStart> keptStartOf(std::string_view name) {
    for (const std::string_view suffix : {std::string_view(kStdoutSuffix), std::string_view(kStderrSuffix)}) {
        if (!name.ends_with(suffix)) continue;
        std::string_view start = name.substr(0, name.size() - suffix.size());
        if (start.size() < 16 || !isUtcStamp(start.substr(0, 16))) return std::nullopt;
        KeptStart kept{.stamp = std::string(start.substr(0, 16))};
        start.remove_prefix(16);
        if (start.empty()) return kept;
        if (start.size() < 2 || start.size() > 6 || start[0] != '-') return std::nullopt;
        unsigned number = 0;
        for (const char c : start.substr(1)) {
            if (std::isdigit(static_cast<unsigned char>(c)) == 0) return std::nullopt;
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        if (number < 2) return std::nullopt;
        kept.number = number;
        return kept;
    }
    return std::nullopt;
}

bool isRegularAt(int folder, const std::string& name, struct stat& info) {
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// The time of the start whose logs are in the game folder: as recorded, or
// for logs from before the record, the time they were last written.
std::optional<std::string> previousStartStamp(const fs::path& gameFolder, int game) {
    platform::Result<std::string> recorded =
        platform::readStateFile(gameFolder / game_folder::kLauncherFolder / game_folder::kLastStart, 64);
    if (recorded.ok() && isUtcStamp(recorded.value())) return recorded.value();
    std::optional<std::time_t> newest;
    for (const char* log : {game_folder::kStdout, game_folder::kStderr}) {
        struct stat info {};
        if (isRegularAt(game, log, info)) newest = std::max(newest.value_or(info.st_mtime), info.st_mtime);
    }
    if (!newest) return std::nullopt;
    return utcStamp(*newest);
}

// Drops the logs of all but the latest kKeptStarts starts in logs/.
void pruneKeptLogs(int logs) {
    std::map<KeptStart, std::vector<std::string>> starts;
    // Listed through a fresh descriptor of the same folder, never by its path.
    const int listing = ::openat(logs, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* folder = ::fdopendir(listing);
    if (folder == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (auto start = keptStartOf(name)) starts[*start].push_back(name);
    }
    ::closedir(folder);
    while (starts.size() > kKeptStarts) {
        for (const std::string& name : starts.begin()->second) {
            struct stat info {};
            if (isRegularAt(logs, name, info)) ::unlinkat(logs, name.c_str(), 0);
        }
        starts.erase(starts.begin());
    }
}

// Writes this start's time to .launcher/last-start, replacing it in one step.
// Not flushed: the game's start does not wait for the disk for it, and a
// record lost to a power cut only means that the logs are named by the time
// they were last written.
void recordStartTime(const fs::path& gameFolder) {
    const platform::Result<platform::FileDescriptor> folder =
        platform::openFolderBelow(gameFolder, game_folder::kLauncherFolder);
    if (!folder.ok()) return;
    const std::string temporary = std::string(game_folder::kLastStart) + ".new";
    const std::string stamp = utcStamp(std::time(nullptr));
    platform::FileDescriptor file(
        ::openat(folder.value().get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a record written whole, and closed without an error, takes the old one's place.
    if (!file.valid() || ::write(file.get(), stamp.data(), stamp.size()) != static_cast<ssize_t>(stamp.size()) ||
        !file.close()) {
        return;
    }
    ::renameat(folder.value().get(), temporary.c_str(), folder.value().get(), game_folder::kLastStart);
}

// Moves the previous start's stdout.txt and stderr.txt to logs/ and records
// this start's time. Nothing here may keep the game from starting: what
// fails is left as it is.
void keepEarlierLogs(const fs::path& gameFolder) {
    const platform::Result<platform::FileDescriptor> game = platform::openFolderBelow(gameFolder, {});
    if (!game.ok()) return;
    const int gameFd = game.value().get();
    std::vector<const char*> present;
    for (const char* log : {game_folder::kStdout, game_folder::kStderr}) {
        struct stat info {};
        if (isRegularAt(gameFd, log, info)) present.push_back(log);
    }
    const std::optional<std::string> stamp = present.empty() ? std::nullopt : previousStartStamp(gameFolder, gameFd);
    if (stamp) {
        platform::Result<platform::FileDescriptor> logs =
            platform::openFolderBelow(gameFolder, game_folder::kLogs, {.create = true, .replace = true});
        if (logs.ok()) {
            const int logsFd = logs.value().get();
            // The earlier output may show account details too.
            ::fchmod(logsFd, 0700);
            KeptStart start{.stamp = *stamp};
            struct stat info {};
            while (::fstatat(logsFd, (start.name() + kStdoutSuffix).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 ||
                   ::fstatat(logsFd, (start.name() + kStderrSuffix).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
                ++start.number;
            }
            for (const char* log : present) {
                const std::string kept =
                    start.name() + (std::string_view(log) == game_folder::kStdout ? kStdoutSuffix : kStderrSuffix);
                if (::renameat(gameFd, log, logsFd, kept.c_str()) == 0) {
                    const platform::FileDescriptor moved(
                        ::openat(logsFd, kept.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
                    if (moved.valid()) ::fchmod(moved.get(), 0600);
                }
            }
            pruneKeptLogs(logsFd);
        }
    }
    recordStartTime(gameFolder);
}

std::string stoppedAtStart(const platform::ChildEnd& end, const fs::path& standardError) {
    std::string detail = end.bySignal ? "The game stopped at start by signal " + std::to_string(end.number)
                                      : "The game stopped at start with exit status " + std::to_string(end.number);
    const std::string lines = gameErrorLines(standardError);
    if (!lines.empty()) detail += "\n" + lines;
    return detail;
}

}  // namespace

void launchClient(RunContext& run) {
    // The game is never started in a prefix whose set-up did not finish.
    if (!finishPrefixSetUp(run)) return;
    run.report(100, 100, "Launching client");
    // Held by the game and all it starts from here on, until the last of them ends.
    if (!holdGameRunningLock(run, "Client launch failed")) return;

    const fs::path standardOutput = run.gameFolder / game_folder::kStdout;
    const fs::path standardError = run.gameFolder / game_folder::kStderr;
    const fs::path executable = run.clientFolder / "system64" / "Game.exe";

    platform::DetachedProcess game;
    game.workingDirectory = run.clientFolder;
    game.arguments = {executable.string(), "startgame"};
    game.program = run.wineFolder / "bin" / "wine64";
    // The watcher starts the game and records how it ended, for the next
    // launcher to tell a crash after the start check.
    if (!run.endpoints.gameWatcher.empty()) {
        game.arguments.insert(
            game.arguments.begin(),
            {(run.gameFolder / game_folder::kLauncherFolder / game_folder::kGameEnd).string(), game.program.string()});
        game.program = run.endpoints.gameWatcher;
    }
    game.environment = {{"USER", "Velmora"}, {"WINEPREFIX", run.winePrefix.string()}, {"WINEDEBUG", "-all,err+all"}};
    // These would point the bundled loader at another Wine build's server,
    // loader or libraries. Everything else a player set is kept.
    game.removedEnvironment = {"WINELOADER", "WINESERVER", "WINEDLLPATH"};
    keepEarlierLogs(run.gameFolder);
    recreateEmpty(standardError);
    recreateEmpty(standardOutput);
    // An earlier start's end has been told, or was not worth telling.
    forgetGameEnd(run.gameFolder);
    game.standardError = standardError;
    game.standardOutput = standardOutput;
    game.handedDescriptor = run.gameRunningLock->descriptor();

    platform::Result<int> started = platform::startDetached(game);
    if (!started) {
        run.fail("Client launch failed", started.error().description);
        return;
    }
    // A game that cannot start (a missing library, bad data) ends at once:
    // watch it for a moment before calling the start a success. One that
    // ends well within it may have handed over to another process.
    platform::Result<std::optional<platform::ChildEnd>> ended =
        platform::waitForChild(started.value(), run.endpoints.startCheck);
    if (ended.ok() && ended.value()) {
        // The watcher ends after the game and tells its end in the record;
        // told here, it is not told again.
        const platform::ChildEnd end = readGameEnd(run.gameFolder).value_or(*ended.value());
        forgetGameEnd(run.gameFolder);
        if (!end.succeeded()) {
            run.fail("Client launch failed", stoppedAtStart(end, standardError));
            return;
        }
    }
    run.finished();
}

}  // namespace velmora::pipeline
