// velmora-launcher-cli: the launcher's pipeline without a window, for
// headless use, mirrors and tests. Prints status texts, runs the game and exits.

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "console/command_line.h"
#include "console/console_receiver.h"
#include "pipeline/client/installed_files.h"
#include "pipeline/launch/game_end.h"
#include "pipeline/run/download_thread.h"
#include "pipeline/run/game_folder.h"

namespace {

int usageError(const std::string& problem) {
    std::cerr << "velmora-launcher-cli: " << problem << "\n\n" << velmora::console::kUsage;
    return 2;
}

// The receiver whose terminal line a signal ends.
std::mutex interruptedMutex;
std::weak_ptr<velmora::console::ConsoleReceiver> interruptedReceiver;

void endLineOnSignal(const std::shared_ptr<velmora::console::ConsoleReceiver>& receiver) {
    const std::lock_guard<std::mutex> lock(interruptedMutex);
    interruptedReceiver = receiver;
}

// Interrupted (Ctrl-C, a closed terminal, a service manager), the launcher
// ends its terminal line and first ends a set-up of the Wine prefix it has under way: that runs in a
// process group of its own, which the terminal's signals do not reach.
void endSetUpsOnSignals() {
    static sigset_t signals;
    sigemptyset(&signals);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, sig);
    // Blocked here and in every thread started later; children get their own mask.
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return;
    std::thread([] {
        int sig = 0;
        if (::sigwait(&signals, &sig) != 0) return;
        {
            const std::lock_guard<std::mutex> lock(interruptedMutex);
            if (const auto receiver = interruptedReceiver.lock()) receiver->interrupt();
        }
        velmora::endPrefixSetUps();
        // Ends as the signal would have ended it.
        std::signal(sig, SIG_DFL);
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        ::raise(sig);
    }).detach();
}

// After a failed start, where the game's logs are.
void tellWhereLogsAre(const velmora::console::ConsoleReceiver& receiver, const std::filesystem::path& gameFolder) {
    const auto& failure = receiver.failure();
    if (failure && failure->message == "Client launch failed") {
        std::cerr << "The logs are in " << gameFolder.string() << '\n' << std::flush;
    }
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

    endSetUpsOnSignals();
    // A game that crashed after the last start's check is told once, first.
    if (const auto told = velmora::pipeline::takeUnexpectedEnd(gameFolder)) {
        std::cerr << told->message << '\n' << told->detail << '\n' << std::flush;
    }
    using Task = velmora::DownloadThread::Task;
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    auto receiver = std::make_shared<velmora::console::ConsoleReceiver>(std::cout, std::cerr, terminal);
    receiver->setLimit(line.limitRate);
    endLineOnSignal(receiver);
    velmora::DownloadThread thread(receiver, gameFolder, endpoints, verify ? Task::Verify : Task::Play);
    if (line.limitRate != 0) {
        auto control = std::make_shared<velmora::net::TransferControl>();
        control->setLimit(line.limitRate);
        thread.setTransferControl(std::move(control));
    }
    thread.main();
    // A run always ends with one final message; without one it did not succeed.
    const int exitCode = receiver->exitCode().value_or(1);
    tellWhereLogsAre(*receiver, gameFolder);
    const auto failure = receiver->failure();

    // The error has been printed as usual; a server that could not be reached
    // need not keep an installed game from starting. The offline run checks
    // the installation itself, under the game folder's lock.
    if (exitCode != 0 && offlineFallback && failure &&
        velmora::pipeline::isServerUnreachableError(failure->message, failure->info)) {
        auto offline = std::make_shared<velmora::console::ConsoleReceiver>(std::cout, std::cerr, terminal);
        endLineOnSignal(offline);
        velmora::DownloadThread launch(offline, gameFolder, endpoints, Task::PlayOffline);
        launch.main();
        tellWhereLogsAre(*offline, gameFolder);
        return offline->exitCode().value_or(1);
    }
    return exitCode;
}
