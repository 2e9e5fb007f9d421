// velmora-launcher-cli: the launcher's pipeline without a window, for
// headless use, mirrors and tests. Prints status texts, runs the game and exits.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/command_line.h"
#include "console/console_receiver.h"
#include "pipeline/download_thread.h"
#include "pipeline/game_folder.h"
#include "pipeline/installed_files.h"

namespace {

int usageError(const std::string& problem) {
    std::cerr << "velmora-launcher-cli: " << problem << "\n\n" << velmora::console::kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using velmora::console::CommandLine;
    const CommandLine line = velmora::console::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (line.action) {
        case CommandLine::Action::Help:
            std::cout << velmora::console::kUsage;
            return 0;
        case CommandLine::Action::Version:
            std::cout << "velmora-launcher-cli " << VELMORA_VERSION << '\n';
            return 0;
        case CommandLine::Action::Error:
            return usageError(line.problem);
        case CommandLine::Action::Run:
            break;
    }
    const velmora::client::Endpoints& endpoints = line.endpoints;
    const bool verify = line.verify;
    const bool offlineFallback = line.offlineFallback;
    const std::filesystem::path gameFolder = line.gameFolder ? *line.gameFolder : velmora::gameFolderPath();

    using Task = velmora::DownloadThread::Task;
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    auto receiver = std::make_shared<velmora::console::ConsoleReceiver>(std::cout, std::cerr, terminal);
    velmora::DownloadThread thread(receiver, gameFolder, endpoints, verify ? Task::Verify : Task::Play);
    thread.main();
    // A run always ends with one final message; without one it did not succeed.
    const int exitCode = receiver->exitCode().value_or(1);

    // The error has been printed as usual; a server that could not be reached
    // need not keep an installed game from starting.
    const auto failure = receiver->failure();
    if (exitCode != 0 && offlineFallback && failure &&
        velmora::pipeline::isServerUnreachableError(failure->message, failure->info) &&
        velmora::pipeline::hasCompleteInstallation(gameFolder)) {
        auto offline = std::make_shared<velmora::console::ConsoleReceiver>(std::cout, std::cerr, terminal);
        velmora::DownloadThread launch(offline, gameFolder, endpoints, Task::PlayOffline);
        launch.main();
        return offline->exitCode().value_or(1);
    }
    return exitCode;
}
