#pragma once

// What is already installed in the game folder: client files checked against
// their published digests before anything is fetched, and whether the game
// can start without asking any server.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_manifest.h"
#include "platform/error.h"

namespace velmora::pipeline {

// The MD5 of the installed client file at `manifestPath` below
// `clientFolder`, read without following a link anywhere below the client
// folder: a link, a folder or anything else that is not a regular file fails,
// as does a path that is not safe to use. `bytes`, when given, receives the
// file's size.
platform::Result<std::string> hashInstalledFile(const std::filesystem::path& clientFolder,
                                                std::string_view manifestPath, std::uint64_t* bytes = nullptr);

// The size of the installed client file at `manifestPath`, reached as
// hashInstalledFile reaches it; nothing when there is no such regular file.
std::optional<std::uint64_t> installedFileSize(const std::filesystem::path& clientFolder,
                                               std::string_view manifestPath);

// Called while files are hashed: bytes hashed so far of all bytes to hash.
using HashProgress = std::function<void(std::uint64_t hashed, std::uint64_t total)>;

struct InstalledCheck {
    // Missing, unreadable or different from their digest, in the order given.
    std::vector<std::string> wrong;
    // Already exactly as published.
    std::int32_t rightCount = 0;
    std::uint64_t rightBytes = 0;
};

// Hashes the installed file of every path in `paths` and compares it with the
// digest `published` gives for it. A path without a usable digest counts as
// wrong: only a download can bring it. Once `enoughWrong` paths are found
// wrong, the files not yet hashed are not read and count as wrong too (the
// caller's decision no longer depends on them).
InstalledCheck checkInstalledFiles(const std::filesystem::path& clientFolder, const client::ClientManifest& published,
                                   const std::vector<std::string>& paths, const HashProgress& progress,
                                   std::size_t enoughWrong = static_cast<std::size_t>(-1));

// The status text while installed files are hashed: "Checking installed files
// (<hashed> of <total> MB)".
std::string hashProgressText(std::uint64_t hashed, std::uint64_t total);

// The summary of a verify run: "All game files are correct", "1 file
// repaired", "<n> files repaired", or "The game was installed" for one that
// found nothing of the game in place.
std::string repairSummary(std::int32_t repaired, bool installedAfresh = false, bool updatedRelease = false);

// Whether the compatibility layer's loader, wine/bin/wine64, is in place.
bool hasLoader(const std::filesystem::path& gameFolder);

// Whether the game folder holds everything a start needs, so that the game
// can be started without the servers: the layer's marker and loader, the
// recorded client version and file list, and client/system64/Game.exe.
// Nothing is followed through a link the launcher did not make.
bool hasCompleteInstallation(const std::filesystem::path& gameFolder);

// Whether a run's error says only that a version check could not reach its
// server, or that the published release does not verify (not signed, or
// a signature that does not match), so that the installed game may be
// started offline instead.
bool isServerUnreachableError(std::string_view message, const std::optional<std::string>& info);

// What the idle window shows of an installation, read from the game folder
// alone (no server is asked).
struct InstalledState {
    // A complete installation (hasCompleteInstallation); the rest is set only then.
    bool installed = false;
    // Short forms of the recorded versions, printable: the client's first 8
    // digits when it is an MD5, else its text; the layer's text, cut to 24
    // characters. White space around them is dropped.
    std::string clientVersion;
    std::string layerVersion;
    // The bytes of every file below the game folder (links not followed).
    std::uint64_t bytesOnDisk = 0;
};
InstalledState readInstalledState(const std::filesystem::path& gameFolder);

}  // namespace velmora::pipeline
