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
    // Of a set-up's call: its process id.
    int processId = 0;
    // What its descriptor 3 (platform::kHandedDescriptor) was open on, as
    // /proc names it; empty when it had none.
    std::string handedDescriptor;
};

// What a stub wine64 does besides keeping its record.
struct StubBehaviour {
    // The game's call: its last line on standard error and its exit status.
    std::string gameError = "stub stderr";
    int gameStatus = 0;
    // Not 0: the game ends by this signal instead.
    int gameSignal = 0;
    // How long the game runs before it ends.
    double gameSeconds = 0;
    // The prefix's set-up (wineboot): how long it takes, and its exit status.
    double setUpSeconds = 0;
    int setUpStatus = 0;
    // Not empty: the set-up ends with setUpStatus only in a prefix that
    // holds a file of this name when it starts (as Wine does in a prefix it
    // half made), and with 0 in any other.
    std::string setUpFailsWith{};
    // Not empty: the game does not end before a file at this path exists
    // (or a minute has passed), after gameSeconds.
    std::string gameWaitsFor{};
    // With gameWaitsFor: the waiting is done by a child that the game
    // leaves behind; the game itself ends at once.
    bool gameLeavesChild = false;
};

// Writes an executable shell script at `path` (parents created) standing in
// for wine64. Each call keeps a record of its working directory, arguments
// and environment (written whole, then renamed into place): the game's call
// (its last argument "startgame") in `recordFile`, any other call (the
// prefix's set-up, "wineboot --init") in `recordFile` followed by
// ".<first argument>.<process id>". The game's call prints "stub stdout" to
// standard output and `gameError` to standard error; the set-up's creates
// the folder $WINEPREFIX.
void writeStubLoader(const std::filesystem::path& path, const std::filesystem::path& recordFile,
                     const StubBehaviour& behaviour = {});

// Waits up to `seconds` for the game's record in `recordFile` and parses it.
std::optional<StubRecord> readStubRecord(const std::filesystem::path& recordFile, int seconds = 10);

// The records of the calls other than the game's (the set-ups) so far.
std::vector<StubRecord> readSetUpRecords(const std::filesystem::path& recordFile);

}  // namespace velmora::test
