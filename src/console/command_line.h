#pragma once

// The console front-end's options, parsed without touching anything but the
// current folder's name (for a relative game folder).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/endpoints.h"

namespace velmora::console {

extern const std::string_view kUsage;

struct CommandLine {
    enum class Action {
        Run,      // run the pipeline with the options below
        Help,     // print kUsage, exit 0
        Version,  // print the name and version, exit 0
        Error,    // print `problem` and kUsage, exit 2
    };
    Action action = Action::Run;
    std::string problem{};
    // The built-in endpoints with the given options on top.
    client::Endpoints endpoints{};
    // Absolute; nothing when the option was not given (the built-in folder).
    std::optional<std::filesystem::path> gameFolder{};
    bool verify = false;
    bool offlineFallback = false;
    // --limit-rate: bytes a second for all downloads together; 0: no limit.
    std::uint64_t limitRate = 0;
};

// Parses the options after the program's name, in order: the first help or
// version request, or the first problem, decides. Never throws.
CommandLine parseCommandLine(const std::vector<std::string>& args);

}  // namespace velmora::console
