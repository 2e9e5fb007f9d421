#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// How a stub wine64 was started.
struct StubRecord {
    std::string workingDirectory;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
};

// Writes an executable shell script at `path` (parents created) standing in
// for wine64: it records its working directory, arguments and environment in
// `recordFile` (written whole, then renamed into place) and prints
// "stub stdout" to standard output and "stub stderr" to standard error.
void writeStubLoader(const std::filesystem::path& path, const std::filesystem::path& recordFile);

// Waits up to `seconds` for `recordFile` to appear and parses it.
std::optional<StubRecord> readStubRecord(const std::filesystem::path& recordFile, int seconds = 10);

}  // namespace velmora::test
