// velmora-mirror: serves a folder read-only over HTTP on 127.0.0.1, so that a
// launcher built with its endpoints pointing there can be tried end to end.
// The first line of standard output is the port alone (useful with --port 0);
// each request is logged on standard error.

#include <pthread.h>
#include <charconv>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "mirror/static_file_server.h"

namespace {

constexpr std::string_view kUsage =
    "Usage: velmora-mirror DIR [--port N]\n"
    "Serves the files below DIR read-only at http://127.0.0.1:N/ (GET and HEAD).\n"
    "With --port 0 (the default) the system picks a free port.\n"
    "The first line printed is the port; the server runs until interrupted.\n";

int usageError(const std::string& problem) {
    std::cerr << "velmora-mirror: " << problem << "\n\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path root;
    int port = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (argument == "--port") {
            if (i + 1 >= argc) return usageError("--port needs a number");
            const std::string_view value = argv[++i];
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
            if (error != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
                return usageError("--port needs a number from 0 to 65535");
            }
        } else if (!argument.empty() && argument.front() != '-' && root.empty()) {
            root = std::string(argument);
        } else {
            return usageError("unexpected argument '" + std::string(argument) + "'");
        }
    }
    if (root.empty()) return usageError("the folder to serve is needed");
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
        std::cerr << "velmora-mirror: '" << root.string() << "' is not a folder\n";
        return 1;
    }

    // SIGINT and SIGTERM are taken by a thread of their own (sigwait), never
    // by a handler: stopping the server is no work for a signal handler.
    // Blocked before any other thread exists, so every thread inherits it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    velmora::mirror::StaticFileServer server(std::filesystem::absolute(root, ec));
    server.setObserver([](const std::string& method, const std::string& path, int status) {
        // One write per line: connections are served on threads of their own.
        std::cerr << (method + ' ' + path + ' ' + std::to_string(status) + '\n') << std::flush;
    });
    auto bound = server.bind(port);
    if (!bound) {
        std::cerr << "velmora-mirror: " << bound.error().description << '\n';
        return 1;
    }
    std::cout << bound.value() << '\n'
              << "Serving " << std::filesystem::absolute(root, ec).string() << " at http://127.0.0.1:" << bound.value()
              << "/\n"
              << std::flush;

    // Interrupting stops the server cleanly, so the exit status says whether
    // it served until asked to stop.
    std::thread stopper([&server, &stopSignals] {
        int signal = 0;
        ::sigwait(&stopSignals, &signal);
        server.stop();
    });
    const bool served = server.listen();
    // Ends the stopper when the server stopped by itself.
    ::pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return served ? 0 : 1;
}
