#include "pipeline/game_folder.h"

#include "platform/file_ops.h"

namespace velmora {

std::filesystem::path gameFolderPath() { return platform::userDataFolder() / "VelmoraDovavi"; }

}  // namespace velmora
