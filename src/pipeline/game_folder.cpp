/*
 * Places the game folder under the user data folder and creates it at the start of a run, where a
 * folder that already exists counts as success and any other failure ends the run.
 */
#include "pipeline/game_folder.h"

#include <system_error>

#include "pipeline/run_context.h"
#include "platform/file_ops.h"

namespace velmora {

std::filesystem::path gameFolderPath() { return platform::userDataFolder() / "VelmoraDovavi"; }

}  // namespace velmora

namespace velmora::pipeline {

bool createGameFolder(RunContext& run) {
    platform::Status created = platform::createFolder(run.gameFolder);
    if (created.ok() || created.error().is(std::errc::file_exists)) return true;
    run.fail("Game folder could not be created", created.error().description);
    return false;
}

}  // namespace velmora::pipeline
