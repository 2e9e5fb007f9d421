#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/file_lock.h"

namespace velmora {

// The per-user folder that holds everything the launcher installs: the user
// data folder joined with "VelmoraDovavi". Neither created nor checked here.
std::filesystem::path gameFolderPath();

}  // namespace velmora

// The fixed entries directly inside the game folder.
namespace velmora::pipeline::game_folder {
inline constexpr const char* kClient = "client";
inline constexpr const char* kCompatLayerVersion = "CompatLayer_Version";
inline constexpr const char* kCompatLayerArchive = "CompatLayer.tar.xz";
inline constexpr const char* kWine = "wine";
inline constexpr const char* kWinePrefix = "wineprefix";
inline constexpr const char* kClientArchive = "client.tar.gz";
inline constexpr const char* kExtractedClient = "velmora-online-game-client-main";
inline constexpr const char* kStdout = "stdout.txt";
inline constexpr const char* kStderr = "stderr.txt";
// Earlier starts' logs, as "<UTC time of the start>-stdout.txt" and "-stderr.txt".
inline constexpr const char* kLogs = "logs";
// The launcher's own entries (the lock, staging folders, downloads kept for
// resuming) live in this hidden folder, never inside the client.
inline constexpr const char* kLauncherFolder = ".launcher";
inline constexpr const char* kLockFile = "lock";
inline constexpr const char* kKeptPartials = "partial";
// What a second launcher hears while a run holds the game folder.
inline constexpr const char* kBusyMessage = "The game is being updated by another launcher";
// In the launcher's folder: locked (flock, exclusive) by the processes of
// the game's start for as long as any of them runs: the game, what it
// started, and the Wine server and services of its prefix. Nothing in the
// game folder changes while it is held.
inline constexpr const char* kGameRunningFile = "game-running";
// What a run, or an uninstall, hears while the game runs, and what to do.
inline constexpr const char* kGameRunningMessage = "The game is already running";
inline constexpr const char* kCloseGameFirst = "Close the game first, then try again.";
// The installed signed release numbers, in the launcher's folder, each kept
// twice: the record's name, and the same with kReleaseCopySuffix.
inline constexpr const char* kClientRelease = "client-release";
inline constexpr const char* kCompatLayerRelease = "compat-layer-release";
inline constexpr const char* kReleaseCopySuffix = "-copy";
// In the launcher's folder: the layer version the prefix was last set up
// for, written once that set-up finished; the set-up's own output; and the
// UTC time of the latest start of the game.
inline constexpr const char* kPrefixReady = "prefix-ready";
inline constexpr const char* kPrefixSetUpLog = "prefix-setup.txt";
inline constexpr const char* kLastStart = "last-start";
// In the launcher's folder: how the game of the latest start ended, written
// by the game watcher ("exit N" or "signal N") and removed once told.
inline constexpr const char* kGameEnd = "game-end";
// In the launcher's folder: every entry of the installed layer with each
// file's size and SHA-256, written before its marker (see layer_record.h).
inline constexpr const char* kLayerRecord = "compat-layer-files";
// In the launcher's folder: a prefix whose set-up never finished and failed
// again, moved aside before a fresh one was made, as
// "wineprefix-<UTC time of the move>" ("-2" and so on added when the name is
// taken). Never deleted but by a newer one: it may hold the player's files.
inline constexpr const char* kSetAsidePrefix = "wineprefix-";
// In the launcher's folder: there from the start of the fresh set-up that
// follows such a move until a set-up finishes. A prefix that is still
// unfinished then is the launcher's own attempt, which holds nothing of the
// player's: it is made anew in place rather than moved aside over the
// player's copy.
inline constexpr const char* kPrefixFresh = "prefix-fresh";
}  // namespace velmora::pipeline::game_folder

namespace velmora::pipeline {

// A time as the game folder's dated names hold it: UTC, "%Y%m%dT%H%M%SZ".
std::string utcStamp(std::time_t when);
bool isUtcStamp(std::string_view text);

// Takes the game folder's lock (creating the launcher's folder in it, mode
// 0700), without waiting. The game folder must exist. A lock held by another
// run gives std::errc::resource_unavailable_try_again.
platform::Result<platform::FileLock> lockGameFolder(const std::filesystem::path& gameFolder);

// Removes the game folder with everything in it while holding its lock, so
// that no run is changing it meanwhile. When a run holds the lock nothing is
// removed and the Error's description is game_folder::kBusyMessage; while
// the game runs, game_folder::kGameRunningMessage.
platform::Status removeGameFolder(const std::filesystem::path& gameFolder);

// Whether the game runs from `gameFolder` (someone holds the lock of
// game_folder::kGameRunningFile). Never takes or creates anything, so a
// probe never keeps a start from taking the lock; a lock that cannot be
// looked at counts as free.
bool isGameRunning(const std::filesystem::path& gameFolder);

// Takes the lock that the game's processes hold while it runs, creating its
// file in the launcher's folder (which must exist). Tries again for up to a
// second while someone holds it: a probe (isGameRunning) holds it for a
// moment only.
platform::Result<platform::FileLock> lockGameRunning(const std::filesystem::path& gameFolder);

// Removes the temporary download files that a killed run left in `folder`
// (and in its subfolders, when `throughSubfolders`), reached without
// following a link. Call it while holding the game folder's lock. What cannot
// be removed stays: the next download gets a fresh name anyway.
void removeLeftoverPartials(const std::filesystem::path& folder, bool throughSubfolders);

// Removes the downloads kept for resuming: once a run has brought the game
// up to date, what is left of them belongs to files no longer wanted.
void removeKeptPartials(const std::filesystem::path& gameFolder);

}  // namespace velmora::pipeline
