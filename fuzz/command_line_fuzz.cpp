// The console front-end's command line: the arguments are the input split at
// NUL bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console/command_line.h"

// The arguments are the pieces between NUL bytes: "a\0\0b" gives "a", "" and "b", while "a\0"
// gives only "a", because the loop stops once nothing is left.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        args.emplace_back(rest.substr(0, end));
        // Without a NUL the last piece takes the rest; otherwise the NUL itself is dropped too.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    const auto line = velmora::console::parseCommandLine(args);
    using Action = velmora::console::CommandLine::Action;
    // An error must always say what was wrong.
    if (line.action == Action::Error && line.problem.empty()) std::abort();
    if (line.action == Action::Run && line.gameFolder && !line.gameFolder->is_absolute()) std::abort();
    // A run never both verifies the files and falls back to playing offline.
    if (line.action == Action::Run && line.verify && line.offlineFallback) std::abort();
    if (line.action == Action::Run) {
        // Every mirror in each of the three lists must be a non-empty URL.
        for (const auto& mirrors :
             {line.endpoints.compatServers(), line.endpoints.clientRawBaseUrls(), line.endpoints.clientArchiveUrls()}) {
            for (const std::string& url : mirrors) {
                if (url.empty()) std::abort();
            }
        }
    }
    return 0;
}
