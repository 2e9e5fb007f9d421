/*
 * Builds the game folder's path and the UTC stamps its dated names use, and manages the two
 * advisory locks that keep runs and the running game apart. The folder lock sits in the launcher's
 * hidden folder and is taken without waiting; the game-running lock is retried for up to a second.
 * Code that changes the folder takes the folder lock first and only then probes the game-running
 * lock, so a run or an uninstall refuses while another launcher or the game holds either. The
 * RunContext wrappers turn each outcome into one fail() message or true; the cleanup helpers
 * ignore removal failures.
 */
#include "pipeline/run/game_folder.h"

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include "net/file_sink.h"
#include "pipeline/archive/archive_staging.h"
#include "pipeline/run/run_context.h"
#include "platform/file_ops.h"
#include "platform/folder_tree.h"

namespace velmora {

std::filesystem::path gameFolderPath() { return platform::userDataFolder() / "VelmoraDovavi"; }

}  // namespace velmora

namespace velmora::pipeline {

namespace fs = std::filesystem;

// Formats the time in UTC whatever the local time zone is: eight date digits, 'T', six time
// digits, 'Z', which is 16 characters.
std::string utcStamp(std::time_t when) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    // 32 zeroed bytes hold the 16 characters and the terminator with room to spare.
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// Accepts exactly the shape utcStamp writes: 16 characters, 'T' at index 8, 'Z' at 15, and digits
// everywhere else. Field ranges are not checked, so out-of-range digits still pass.
bool isUtcStamp(std::string_view text) {
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
    for (std::size_t i = 0; i < 15; ++i) {
        // The cast keeps a negative char from reaching isdigit, which is undefined for such
        // values.
        if (i != 8 && std::isdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    }
    return true;
}

// The launcher's folder is opened, or created, first because the lock file lives inside it. An
// error from opening it is returned unchanged.
platform::Result<platform::FileLock> lockGameFolder(const std::filesystem::path& gameFolder) {
    platform::Result<platform::FileDescriptor> launcherFolder =
        platform::openFolderBelow(gameFolder, game_folder::kLauncherFolder, {.create = true, .replace = true});
    if (!launcherFolder.ok()) return launcherFolder.error();
    // Private: it holds partial downloads of the player's client.
    ::fchmod(launcherFolder.value().get(), 0700);
    // The lock file is in the launcher's folder rather than in the game folder itself.
    return platform::FileLock::acquire(gameFolder / game_folder::kLauncherFolder, game_folder::kLockFile);
}

bool isGameRunning(const std::filesystem::path& gameFolder) {
    const platform::Result<bool> held =
        platform::isLockHeld(gameFolder / game_folder::kLauncherFolder / game_folder::kGameRunningFile);
    return held.ok() && held.value();
}

// Returns at once on success, on any error other than "held by someone", or once the deadline has
// passed. Otherwise it sleeps 20 ms and tries again, which gives about 50 attempts in the second.
platform::Result<platform::FileLock> lockGameRunning(const std::filesystem::path& gameFolder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        platform::Result<platform::FileLock> lock =
            platform::FileLock::acquire(gameFolder / game_folder::kLauncherFolder, game_folder::kGameRunningFile);
        if (lock.ok() || !lock.error().is(std::errc::resource_unavailable_try_again) ||
            std::chrono::steady_clock::now() >= deadline) {
            return lock;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The folder lock comes before the game-running probe so that no run can start between the check
// and the removal. `lock` stays in scope across removeItem.
platform::Status removeGameFolder(const std::filesystem::path& gameFolder) {
    platform::Result<platform::FileLock> lock = lockGameFolder(gameFolder);
    if (!lock.ok()) {
        if (lock.error().is(std::errc::resource_unavailable_try_again)) {
            // Keeps the error code but replaces the description with the busy message, which names
            // another launcher.
            return platform::Error{lock.error().code, game_folder::kBusyMessage};
        }
        return lock.error();
    }
    // Nothing goes from under the game while it runs.
    if (isGameRunning(gameFolder)) {
        // device_or_resource_busy, rather than try_again, tells a running game apart from another
        // launcher's lock.
        return platform::Error{std::make_error_code(std::errc::device_or_resource_busy),
                               game_folder::kGameRunningMessage};
    }
    return platform::removeItem(gameFolder);
}

// lstat rather than stat, so a link to a folder is never entered. A missing path or a non-folder
// returns quietly.
void removeLeftoverPartials(const fs::path& folder, bool throughSubfolders) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    std::error_code ec;
    // Neither iterator enters a linked folder.
    auto remove = [](const fs::directory_entry& entry) {
        std::error_code statError;
        if (entry.path().filename().native().starts_with(net::FileSink::kTemporaryPrefix) &&
            entry.symlink_status(statError).type() == fs::file_type::regular) {
            (void)platform::removeItem(entry.path());
        }
    };
    if (!throughSubfolders) {
        // A folder that cannot be opened leaves ec set and the loop empty.
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) remove(entry);
        return;
    }
    // Unreadable subfolders are skipped, and the first failed increment ends the walk instead of
    // throwing.
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        remove(*it);
    }
}

// Failure, or a folder that does not exist, goes unreported.
void removeKeptPartials(const fs::path& gameFolder) {
    (void)platform::removeItem(gameFolder / game_folder::kLauncherFolder / game_folder::kKeptPartials);
}

bool createGameFolder(RunContext& run) {
    // The folder holds the player's account files.
    platform::Status created = platform::createFolder(run.gameFolder, 0700);
    // An existing folder counts as success, so later runs reuse it.
    if (created.ok() || created.error().is(std::errc::file_exists)) return true;
    run.fail("Game folder could not be created", created.error().description);
    return false;
}

bool lockGameFolder(RunContext& run) {
    platform::Result<platform::FileLock> lock = lockGameFolder(run.gameFolder);
    if (lock.ok()) {
        // The lock is stored in the run before the running check, so the fail() below releases it.
        run.gameFolderLock.emplace(std::move(lock).value());
        // Nothing changes under a running game, and nothing starts a second one.
        if (isGameRunning(run.gameFolder)) {
            run.fail(game_folder::kGameRunningMessage, std::string(game_folder::kCloseGameFirst));
            return false;
        }
        // Nobody else is at work here now: what a killed run left goes.
        removeLeftoverStaging(run.gameFolder);
        return true;
    }
    if (lock.error().is(std::errc::resource_unavailable_try_again)) {
        // The lock file's path goes into the detail, showing the player which lock is held.
        run.fail(game_folder::kBusyMessage,
                 (run.gameFolder / game_folder::kLauncherFolder / game_folder::kLockFile).string());
    } else {
        // Other errors are reported as creation failures because taking the lock creates the
        // launcher's folder.
        run.fail("Game folder could not be created", lock.error().description);
    }
    return false;
}

bool holdGameRunningLock(RunContext& run, const char* message) {
    // Repeated calls within one run keep the single lock already held.
    if (run.gameRunningLock) return true;
    platform::Result<platform::FileLock> lock = lockGameRunning(run.gameFolder);
    if (lock.ok()) {
        run.gameRunningLock.emplace(std::move(lock).value());
        return true;
    }
    // After lockGameRunning's second of retries, this error means the game's processes still hold
    // the lock.
    if (lock.error().is(std::errc::resource_unavailable_try_again)) {
        run.fail(game_folder::kGameRunningMessage, std::string(game_folder::kCloseGameFirst));
    } else {
        run.fail(message, lock.error().description);
    }
    return false;
}

}  // namespace velmora::pipeline
