#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include "support/temp_dir.h"

namespace velmora::test {

// Runs the manifest tool in `folder` with `arguments` (quoted for the shell
// by the caller). Returns its exit status (-1 when it did not exit) and what
// it printed on both streams, kept in `folder`/out.txt.
inline std::pair<int, std::string> runManifestTool(const std::filesystem::path& folder, const std::string& arguments) {
    const std::filesystem::path out = folder / "out.txt";
    const std::string command =
        "cd '" + folder.string() + "' && '" VELMORA_MANIFEST_TOOL "' " + arguments + " > '" + out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out)};
}

}  // namespace velmora::test
