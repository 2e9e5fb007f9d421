#include "pipeline/game_folder.h"
#include "pipeline/run_context.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/process.h"

#include <fcntl.h>

namespace velmora::pipeline {

namespace {

// Deletes a log and creates it empty; failures are left for the child's
// start to absorb (it then writes to /dev/null).
void recreateEmpty(const std::filesystem::path& path) {
    (void)platform::removeItem(path);
    // The game's output may show account details: for the player's eyes only.
    const platform::FileDescriptor log(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

}  // namespace

void launchClient(RunContext& run) {
    run.report(100, 100, "Launching client");

    const std::filesystem::path standardOutput = run.gameFolder / game_folder::kStdout;
    const std::filesystem::path standardError = run.gameFolder / game_folder::kStderr;
    const std::filesystem::path executable = run.clientFolder / "system64" / "Game.exe";

    platform::DetachedProcess game;
    game.workingDirectory = run.clientFolder;
    game.program = run.wineFolder / "bin" / "wine64";
    game.arguments = {executable.string(), "startgame"};
    game.environment = {{"USER", "Velmora"}, {"WINEPREFIX", run.winePrefix.string()}, {"WINEDEBUG", "-all,err+all"}};
    // These would point the bundled loader at another Wine build's server,
    // loader or libraries. Everything else a player set is kept.
    game.removedEnvironment = {"WINELOADER", "WINESERVER", "WINEDLLPATH"};
    recreateEmpty(standardError);
    recreateEmpty(standardOutput);
    game.standardError = standardError;
    game.standardOutput = standardOutput;

    platform::Result<int> started = platform::startDetached(game);
    if (!started) {
        run.fail("Client launch failed", started.error().description);
        return;
    }
    run.finished();
}

}  // namespace velmora::pipeline
