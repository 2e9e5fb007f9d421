// Sets the Wine prefix up ahead of the game's first start: the layer's own
// loader runs `wineboot --init` in the background while the client stage
// works, without any window, and a record in the launcher's folder says for
// which layer version it finished. The game is started only in a prefix with
// that record; without it (first install, a new layer, a killed run) the
// set-up runs again on the existing folder, which Wine updates in place.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "net/transfer_limits.h"
#include "pipeline/download_thread.h"
#include "pipeline/game_folder.h"
#include "pipeline/installed_files.h"
#include "pipeline/run_context.h"
#include "platform/file_ops.h"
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
    PrefixSetUp(platform::ProcessGroup started, fs::path game, fs::path prefixFolder, std::string version)
        : group(std::move(started)),
          groupId(group.id()),
          gameFolder(std::move(game)),
          prefix(std::move(prefixFolder)),
          layerVersion(std::move(version)) {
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
    bool finished = false;
    // Set (under the registry's lock) once endPrefixSetUps has ended it.
    bool endedByFrontEnd = false;
};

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
    if (::lstat(run.winePrefix.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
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
    });
    if (!started.ok()) {
        run.fail(kSetUpFailed, started.error().description);
        return false;
    }
    run.prefixSetUp = std::make_shared<PrefixSetUp>(std::move(started).value(), run.gameFolder, run.winePrefix,
                                                    marker.ok() ? marker.value() : std::string());
    return true;
}

bool finishPrefixSetUp(RunContext& run) {
    if (!startPrefixSetUp(run)) return false;
    if (!run.prefixSetUp) return true;
    run.report(-1, 100, "Setting up the compatibility layer");
    PrefixSetUp& setUp = *run.prefixSetUp;
    platform::Result<std::optional<platform::ChildEnd>> waited = setUp.group.wait(kSetUpLimit);
    if (!waited.ok()) {
        run.fail(kSetUpFailed, waited.error().description);
        return false;
    }
    if (!waited.value()) {
        run.fail(kSetUpFailed, "The set-up did not finish within " +
                                   std::to_string(std::chrono::seconds(kSetUpLimit).count()) + " s");
        return false;
    }
    const platform::ChildEnd end = *waited.value();
    if (!end.succeeded()) {
        std::string detail = end.bySignal ? "The set-up was stopped by signal " + std::to_string(end.number)
                                          : "The set-up stopped with exit status " + std::to_string(end.number);
        const std::string lines = platform::lastLines(
            platform::fileTail(launcherEntry(run.gameFolder, game_folder::kPrefixSetUpLog), kShownErrorBytes), 5);
        if (!lines.empty()) detail += "\n" + lines;
        run.fail(kSetUpFailed, detail);
        return false;
    }
    if (platform::Status recorded =
            platform::writeFileAtomically(launcherEntry(run.gameFolder, game_folder::kPrefixReady), setUp.layerVersion);
        !recorded.ok()) {
        run.fail(kSetUpFailed, recorded.error().description);
        return false;
    }
    setUp.finished = true;
    run.prefixSetUp.reset();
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
