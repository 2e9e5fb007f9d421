// Sets the Wine prefix up ahead of the game's first start: the layer's own
// loader runs `wineboot --init` in the background while the client stage
// works, without any window, and a record in the launcher's folder says for
// which layer version it finished. The game is started only in a prefix with
// that record; without it (first install, a new layer, a killed run) the
// set-up runs again on the existing folder, which Wine updates in place.
// A set-up cut short with all of Wine's processes (a power loss) can leave a
// prefix that Wine cannot set up in place any more; when the set-up fails
// there, the prefix is moved aside into the launcher's folder (it may hold
// the player's files) and made anew, once.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "net/transfer_limits.h"
#include "pipeline/client/installed_files.h"
#include "pipeline/run/download_thread.h"
#include "pipeline/run/game_folder.h"
#include "pipeline/run/run_context.h"
#include "platform/durable_steps.h"
#include "platform/file_ops.h"
#include "platform/folder_tree.h"
#include "platform/process.h"

namespace velmora::pipeline {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetUpFailed = "Compatibility layer could not be set up";
// A set-up installs runtimes and builds the registry: tens of seconds on a
// slow machine, never this long unless it hangs.
constexpr std::chrono::minutes kSetUpLimit{10};
// How long `wineserver -k` may take to end what runs in the prefix.
constexpr std::chrono::seconds kServerStopLimit{10};
constexpr std::size_t kShownErrorBytes = std::size_t{16} * 1024;

fs::path launcherEntry(const fs::path& gameFolder, const char* name) {
    return gameFolder / game_folder::kLauncherFolder / name;
}

// The environment every Wine process of the game folder gets: the game's
// three variables, without the ones that would point the layer's loader at
// another Wine build's server, loader or libraries.
std::vector<std::pair<std::string, std::string>> wineEnvironment(const fs::path& prefix) {
    return {{"USER", "Velmora"}, {"WINEPREFIX", prefix.string()}, {"WINEDEBUG", "-all,err+all"}};
}
const std::vector<std::string> kForeignWineVariables = {"WINELOADER", "WINESERVER", "WINEDLLPATH"};

// Whether the layer ships the folder below wine/share/wine (a runtime Wine
// would otherwise offer to download).
bool shipsRuntime(const fs::path& wineFolder, const char* name) {
    std::error_code error;
    return fs::is_directory(wineFolder / "share" / "wine" / name, error);
}

// Ends whatever still runs in `prefix` through the layer's wineserver.
void stopServer(const fs::path& gameFolder, const fs::path& prefix) {
    const fs::path server = gameFolder / game_folder::kWine / "bin" / "wineserver";
    std::error_code error;
    if (fs::status(server, error).type() != fs::file_type::regular) return;
    platform::Result<platform::ProcessGroup> stop = platform::ProcessGroup::start(platform::GroupedProcess{
        .program = server,
        .arguments = {"-k"},
        .workingDirectory = gameFolder,
        .environment = wineEnvironment(prefix),
        .removedEnvironment = kForeignWineVariables,
        .log = {},
    });
    if (stop.ok()) (void)stop.value().wait(kServerStopLimit);
}

// Set-ups under way in this process, for endPrefixSetUps.
std::mutex& registryMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<PrefixSetUp*>& registry() {
    static std::vector<PrefixSetUp*> setUps;
    return setUps;
}

}  // namespace

struct PrefixSetUp {
    PrefixSetUp(platform::ProcessGroup started, fs::path game, fs::path prefixFolder, std::string version, bool existed)
        : group(std::move(started)),
          groupId(group.id()),
          gameFolder(std::move(game)),
          prefix(std::move(prefixFolder)),
          layerVersion(std::move(version)),
          inPlace(existed) {
        const std::lock_guard<std::mutex> guard(registryMutex());
        registry().push_back(this);
    }
    PrefixSetUp(const PrefixSetUp&) = delete;
    PrefixSetUp& operator=(const PrefixSetUp&) = delete;

    ~PrefixSetUp() {
        const std::lock_guard<std::mutex> guard(registryMutex());
        std::erase(registry(), this);
        if (finished) {
            // Its wineserver and services serve the game that starts next.
            group.release();
            return;
        }
        group.end();
        if (!endedByFrontEnd) stopServer(gameFolder, prefix);
    }

    platform::ProcessGroup group;
    const int groupId;
    const fs::path gameFolder;
    const fs::path prefix;
    // The marker's bytes when the set-up started: what the record will say.
    const std::string layerVersion;
    // It runs on a prefix that was there before, whose set-up never finished.
    const bool inPlace;
    bool finished = false;
    // Set (under the registry's lock) once endPrefixSetUps has ended it.
    bool endedByFrontEnd = false;
};

namespace {

// Whether the front-end ended the set-up (see endPrefixSetUps).
bool endedByFrontEnd(const PrefixSetUp& setUp) {
    const std::lock_guard<std::mutex> guard(registryMutex());
    return setUp.endedByFrontEnd;
}

// Why a set-up did not succeed: the error's detail, and whether the set-up
// ended by itself, in a way that setting up a fresh prefix could mend (not
// by its time limit, nor by a front-end that quits).
struct SetUpFailure {
    std::string detail;
    bool endedByItself = false;
};

// Waits for the set-up to end; nothing when it succeeded.
std::optional<SetUpFailure> waitForSetUp(const fs::path& gameFolder, PrefixSetUp& setUp) {
    platform::Result<std::optional<platform::ChildEnd>> waited = setUp.group.wait(kSetUpLimit);
    if (!waited.ok()) return SetUpFailure{.detail = waited.error().description};
    if (!waited.value()) {
        return SetUpFailure{.detail = "The set-up did not finish within " +
                                      std::to_string(std::chrono::seconds(kSetUpLimit).count()) + " s"};
    }
    const platform::ChildEnd end = *waited.value();
    if (end.succeeded()) return std::nullopt;
    std::string detail = end.bySignal ? "The set-up was stopped by signal " + std::to_string(end.number)
                                      : "The set-up stopped with exit status " + std::to_string(end.number);
    const std::string lines = platform::lastLines(
        platform::fileTail(launcherEntry(gameFolder, game_folder::kPrefixSetUpLog), kShownErrorBytes), 5);
    if (!lines.empty()) detail += "\n" + lines;
    return SetUpFailure{.detail = std::move(detail), .endedByItself = !endedByFrontEnd(setUp)};
}

// A name movePrefixAside gives: the prefix, a time, and "-<n>" from 2 on.
bool isSetAsideName(std::string_view name) {
    const std::string_view prefix = game_folder::kSetAsidePrefix;
    if (!name.starts_with(prefix)) return false;
    name.remove_prefix(prefix.size());
    if (name.size() < 16 || !isUtcStamp(name.substr(0, 16))) return false;
    name.remove_prefix(16);
    if (name.empty()) return true;
    if (name.size() < 2 || name.size() > 6 || name[0] != '-' || name[1] == '0') return false;
    unsigned number = 0;
    for (const char c : name.substr(1)) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<unsigned>(c - '0');
    }
    return number >= 2;
}

}  // namespace

platform::Result<std::string> movePrefixAside(const fs::path& gameFolder, std::time_t now) {
    platform::Result<platform::FileDescriptor> game = platform::openFolderBelow(gameFolder, {});
    if (!game.ok()) return game.error();
    const fs::path launcherFolder = gameFolder / game_folder::kLauncherFolder;
    platform::Result<platform::FileDescriptor> launcher =
        platform::openFolderBelow(gameFolder, game_folder::kLauncherFolder, {.create = true, .replace = true});
    if (!launcher.ok()) return launcher.error();
    // Two moves within one second, or a clock set back to the time of an
    // earlier one, find the name taken: the next number is free. The run
    // holds the game folder's lock, so nobody takes it in between.
    const std::string stamp = utcStamp(now);
    std::string name;
    for (unsigned number = 1;; ++number) {
        name = game_folder::kSetAsidePrefix + stamp + (number == 1 ? "" : "-" + std::to_string(number));
        struct stat info {};
        if (::fstatat(launcher.value().get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) break;
            return platform::makeErrnoError(errno, "Cannot move the prefix to", (launcherFolder / name).string());
        }
        if (number == 99999) {
            return platform::makeError(std::make_error_code(std::errc::file_exists), "Cannot move the prefix to",
                                       (launcherFolder / name).string());
        }
    }
    // One rename within the game folder: nothing is copied, nothing lost.
    if (platform::durable::renameAt(game.value().get(), game_folder::kWinePrefix, launcher.value().get(), name.c_str(),
                                    (launcherFolder / name).native()) != 0) {
        return platform::makeErrnoError(errno,
                                        "Cannot move '" + (gameFolder / game_folder::kWinePrefix).string() + "' to",
                                        (launcherFolder / name).string());
    }
    std::vector<std::string> older;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(launcherFolder, error)) {
        const std::string entryName = entry.path().filename().string();
        if (entryName != name && isSetAsideName(entryName)) older.push_back(entryName);
    }
    // What cannot be removed stays: the next move tries again.
    for (const std::string& entryName : older) {
        (void)platform::removeEntryAt(launcher.value().get(), entryName, launcherFolder / entryName);
    }
    return (fs::path(game_folder::kLauncherFolder) / name).string();
}

bool isPrefixReady(const RunContext& run) {
    const std::uint64_t limit = net::TransferLimits{}.versionTextBytes;
    platform::Result<std::string> record =
        platform::readStateFile(launcherEntry(run.gameFolder, game_folder::kPrefixReady), limit);
    platform::Result<std::string> marker = platform::readStateFile(run.compatLayerVersion, limit);
    struct stat info {};
    return record.ok() && marker.ok() && record.value() == marker.value() &&
           ::lstat(run.winePrefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

platform::Status withdrawPrefixRecord(const fs::path& gameFolder) {
    platform::Status removed = platform::removeItem(launcherEntry(gameFolder, game_folder::kPrefixReady));
    if (!removed.ok() && removed.error().is(std::errc::no_such_file_or_directory)) return {};
    return removed;
}

bool startPrefixSetUp(RunContext& run) {
    if (run.prefixSetUp || isPrefixReady(run)) return true;
    // Gone before the set-up changes anything, so that a killed set-up is
    // never taken for a finished one.
    if (platform::Status withdrawn = withdrawPrefixRecord(run.gameFolder); !withdrawn.ok()) {
        run.fail(kSetUpFailed, withdrawn.error().description);
        return false;
    }
    // Wine would follow a link in the prefix's place: only a real folder is
    // set up in place, anything else makes way for a new one.
    struct stat info {};
    const bool present = ::lstat(run.winePrefix.c_str(), &info) == 0;
    if (present && !S_ISDIR(info.st_mode)) {
        if (platform::Status removed = platform::removeItem(run.winePrefix); !removed.ok()) {
            run.fail(kSetUpFailed, removed.error().description);
            return false;
        }
    }
    platform::Result<std::string> marker =
        platform::readStateFile(run.compatLayerVersion, net::TransferLimits{}.versionTextBytes);
    if (platform::Status folder = platform::createFolder(run.gameFolder / game_folder::kLauncherFolder, 0700);
        !folder.ok() && !folder.error().is(std::errc::file_exists)) {
        run.fail(kSetUpFailed, folder.error().description);
        return false;
    }

    // Its Wine server and services serve the game: they hold the game's lock too.
    if (!holdGameRunningLock(run, kSetUpFailed)) return false;

    std::vector<std::pair<std::string, std::string>> environment = wineEnvironment(run.winePrefix);
    // No window: no display to open, and the graphics drivers off even where
    // one would be found without it. A runtime the layer does not ship is
    // left out rather than offered for download in a dialog.
    std::string overrides = "winex11.drv,winemac.drv,winewayland.drv=d";
    if (!shipsRuntime(run.wineFolder, "mono")) overrides += ";mscoree=d";
    if (!shipsRuntime(run.wineFolder, "gecko")) overrides += ";mshtml=d";
    environment.emplace_back("WINEDLLOVERRIDES", overrides);
    std::vector<std::string> removed = kForeignWineVariables;
    removed.insert(removed.end(), {"DISPLAY", "WAYLAND_DISPLAY"});

    platform::Result<platform::ProcessGroup> started = platform::ProcessGroup::start(platform::GroupedProcess{
        .program = run.wineFolder / "bin" / "wine64",
        .arguments = {"wineboot", "--init"},
        .workingDirectory = run.gameFolder,
        .environment = std::move(environment),
        .removedEnvironment = std::move(removed),
        .log = launcherEntry(run.gameFolder, game_folder::kPrefixSetUpLog),
        .handedDescriptor = run.gameRunningLock->descriptor(),
    });
    if (!started.ok()) {
        run.fail(kSetUpFailed, started.error().description);
        return false;
    }
    run.prefixSetUp =
        std::make_shared<PrefixSetUp>(std::move(started).value(), run.gameFolder, run.winePrefix,
                                      marker.ok() ? marker.value() : std::string(), present && S_ISDIR(info.st_mode));
    return true;
}

bool finishPrefixSetUp(RunContext& run) {
    if (!startPrefixSetUp(run)) return false;
    if (!run.prefixSetUp) return true;
    run.report(-1, 100, "Setting up the compatibility layer");
    std::optional<SetUpFailure> failure = waitForSetUp(run.gameFolder, *run.prefixSetUp);
    if (failure && failure->endedByItself && run.prefixSetUp->inPlace) {
        // Its processes, and whatever still runs in the prefix, end first.
        run.prefixSetUp.reset();
        const fs::path fresh = launcherEntry(run.gameFolder, game_folder::kPrefixFresh);
        if (platform::itemExists(fresh)) {
            // The launcher's own fresh attempt, which never finished: it
            // holds nothing of the player's, and must not push the player's
            // copy out of its place.
            if (platform::Status removed = platform::removeItem(run.winePrefix); !removed.ok()) {
                run.fail(kSetUpFailed, failure->detail + "\n" + removed.error().description);
                return false;
            }
        } else {
            platform::Result<std::string> moved = movePrefixAside(run.gameFolder, std::time(nullptr));
            if (!moved.ok()) {
                run.fail(kSetUpFailed, failure->detail + "\n" + moved.error().description);
                return false;
            }
            run.report(-1, 100,
                       "Setting up the compatibility layer anew; the unfinished prefix was moved to " + moved.value());
        }
        if (platform::Status marked = platform::writeFileAtomically(fresh, ""); !marked.ok()) {
            run.fail(kSetUpFailed, failure->detail + "\n" + marked.error().description);
            return false;
        }
        // A fresh prefix now, so this set-up is the last one of the run.
        if (!startPrefixSetUp(run)) return false;
        failure = waitForSetUp(run.gameFolder, *run.prefixSetUp);
    }
    if (failure) {
        run.fail(kSetUpFailed, failure->detail);
        return false;
    }
    PrefixSetUp& setUp = *run.prefixSetUp;
    if (platform::Status recorded =
            platform::writeFileAtomically(launcherEntry(run.gameFolder, game_folder::kPrefixReady), setUp.layerVersion);
        !recorded.ok()) {
        run.fail(kSetUpFailed, recorded.error().description);
        return false;
    }
    setUp.finished = true;
    run.prefixSetUp.reset();
    (void)platform::removeItem(launcherEntry(run.gameFolder, game_folder::kPrefixFresh));
    return true;
}

bool checkInstallationForOfflineStart(RunContext& run) {
    if (hasCompleteInstallation(run.gameFolder)) return true;
    run.fail("Client launch failed", "The game is not completely installed; press Play to finish the update");
    return false;
}

}  // namespace velmora::pipeline

namespace velmora {

void endPrefixSetUps() {
    const std::lock_guard<std::mutex> guard(pipeline::registryMutex());
    for (pipeline::PrefixSetUp* setUp : pipeline::registry()) {
        // Only what never changes after the start is read here, and the flag
        // that the destructor reads under the same lock: the run's own thread
        // may be waiting for the group meanwhile.
        ::killpg(setUp->groupId, SIGKILL);
        pipeline::stopServer(setUp->gameFolder, setUp->prefix);
        setUp->endedByFrontEnd = true;
    }
}

}  // namespace velmora
