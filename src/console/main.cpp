// velmora-launcher-cli: the launcher's pipeline without a window, for
// headless use, mirrors and tests. Prints status texts, runs the game and exits.

#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "console/console_receiver.h"
#include "pipeline/download_thread.h"
#include "pipeline/game_folder.h"
#include "pipeline/installed_files.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: velmora-launcher-cli [options]\n"
    "Installs or updates Velmora Dovavi and its compatibility layer, then starts the game.\n"
    "\n"
    "Options (each defaults to the built-in value):\n"
    "  --game-folder DIR          where the game is installed\n"
    "  --compat-server URL        base URL of the compatibility-layer download server\n"
    "  --client-raw-base URL      base URL of the client repository's raw files\n"
    "  --client-archive-url URL   URL of the client repository's archive (tar.gz)\n"
    "  --ca-file FILE             trust the certificate authorities in FILE (PEM)\n"
    "  --verify                   check every installed game file and repair the damaged\n"
    "                             and missing ones; does not start the game (exit status 0\n"
    "                             when all files are correct afterwards, 1 otherwise)\n"
    "  --offline-fallback         when a server cannot be reached, start the installed\n"
    "                             game anyway (needs a complete installation)\n"
    "  --start-check SECONDS      how long the started game is watched: when it ends\n"
    "                             within that time with an error, the start failed\n"
    "                             (default 3; 0 does not watch)\n"
    "  --version                  show the program's name and version\n"
    "  --help                     show this text\n"
    "Each value may also follow its option after '=' (--game-folder=DIR).\n";

int usageError(const std::string& problem) {
    std::cerr << "velmora-launcher-cli: " << problem << "\n\n" << kUsage;
    return 2;
}

// A number of seconds as --start-check takes it: digits with an optional
// fraction, at most an hour, read to the millisecond.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
    constexpr long long kMaxMilliseconds = 3600LL * 1000;
    long long whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
        whole = whole * 10 + (text[i] - '0');
        if (whole * 1000 > kMaxMilliseconds) return std::nullopt;
    }
    if (i == 0) return std::nullopt;
    long long milliseconds = whole * 1000;
    if (i < text.size() && text[i] == '.') {
        long long scale = 100;
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
            milliseconds += (text[i] - '0') * scale;
            scale /= 10;
        }
    }
    if (i != text.size() || milliseconds > kMaxMilliseconds) return std::nullopt;
    return std::chrono::milliseconds(milliseconds);
}

// Interrupted (Ctrl-C, a closed terminal, a service manager), the launcher
// first ends a set-up of the Wine prefix it has under way: that runs in a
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
        velmora::endPrefixSetUps();
        // Ends as the signal would have ended it.
        std::signal(sig, SIG_DFL);
        ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        ::raise(sig);
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    velmora::client::Endpoints endpoints = velmora::client::Endpoints::builtIn();
    std::filesystem::path gameFolder;
    bool gameFolderGiven = false;
    bool verify = false;
    bool offlineFallback = false;

    for (int i = 1; i < argc; ++i) {
        std::string_view option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (option == "--version") {
            std::cout << "velmora-launcher-cli " << VELMORA_VERSION << '\n';
            return 0;
        }
        if (option == "--verify") {
            verify = true;
            continue;
        }
        if (option == "--offline-fallback") {
            offlineFallback = true;
            continue;
        }
        // "--option=value" is the same as "--option value".
        std::optional<std::string_view> inlineValue;
        if (const auto equals = option.find('='); option.starts_with("--") && equals != std::string_view::npos) {
            inlineValue = option.substr(equals + 1);
            option = option.substr(0, equals);
        }
        std::string* target = nullptr;
        std::string folderValue;
        std::string startCheckValue;
        if (option == "--game-folder") {
            target = &folderValue;
        } else if (option == "--compat-server") {
            target = &endpoints.compatServer;
        } else if (option == "--client-raw-base") {
            target = &endpoints.clientRawBaseUrl;
        } else if (option == "--client-archive-url") {
            target = &endpoints.clientArchiveUrl;
        } else if (option == "--ca-file") {
            target = &endpoints.caFile;
        } else if (option == "--start-check") {
            target = &startCheckValue;
        } else {
            return usageError("unknown option '" + std::string(option) + "'");
        }
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < argc) {
            value = argv[++i];
        }
        if (value.empty()) {
            return usageError("option '" + std::string(option) + "' needs a value");
        }
        *target = std::move(value);
        if (option == "--game-folder") {
            gameFolder = std::filesystem::absolute(folderValue);
            gameFolderGiven = true;
        }
        if (option == "--start-check") {
            const std::optional<std::chrono::milliseconds> seconds = parseSeconds(startCheckValue);
            if (!seconds) {
                return usageError("option '--start-check' takes a number of seconds from 0 to 3600, not '" +
                                  startCheckValue + "'");
            }
            endpoints.startCheck = *seconds;
        }
    }
    if (!gameFolderGiven) gameFolder = velmora::gameFolderPath();

    if (verify && offlineFallback) return usageError("--verify and --offline-fallback exclude each other");

    endSetUpsOnSignals();
    using Task = velmora::DownloadThread::Task;
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    auto receiver = std::make_shared<velmora::console::ConsoleReceiver>(std::cout, std::cerr, terminal);
    velmora::DownloadThread thread(receiver, gameFolder, endpoints, verify ? Task::Verify : Task::Play);
    thread.main();
    // A run always ends with one final message; without one it did not succeed.
    const int exitCode = receiver->exitCode().value_or(1);

    // The error has been printed as usual; a server that could not be reached
    // need not keep an installed game from starting. The offline run checks
    // the installation itself, under the game folder's lock.
    const auto failure = receiver->failure();
    if (exitCode != 0 && offlineFallback && failure &&
        velmora::pipeline::isServerUnreachableError(failure->message, failure->info)) {
        auto offline = std::make_shared<velmora::console::ConsoleReceiver>(std::cout, std::cerr, terminal);
        velmora::DownloadThread launch(offline, gameFolder, endpoints, Task::PlayOffline);
        launch.main();
        return offline->exitCode().value_or(1);
    }
    return exitCode;
}
