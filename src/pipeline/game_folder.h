#pragma once

#include <filesystem>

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
}  // namespace velmora::pipeline::game_folder
