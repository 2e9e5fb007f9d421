/*
 * Writes a /bin/sh script that stands in for wine64 as a StubBehaviour directs, and parses the
 * records that script leaves. Each run of the script writes tab-separated cwd, arg, fd3 and env
 * lines to a temporary file, then moves it into place, so a reader never sees half a record.
 * readStubRecord polls for the game's record. readSetUpRecords scans for sibling files whose names
 * add the first argument and the process id.
 */
#include "support/stub_loader.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace velmora::test {

namespace {

// Uses the POSIX single-quote form, so the shell expands nothing in the text.
std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// The game's wait for behaviour.gameWaitsFor: at most 1200 rounds of 50 ms.
std::string gameWait(const StubBehaviour& behaviour) {
    // With no file to wait for, the script gets no wait lines.
    if (behaviour.gameWaitsFor.empty()) return {};
    // 1200 rounds of 0.05 s come to a cap of 60 s.
    const std::string wait = "n=0; while [ ! -e " + shellQuote(behaviour.gameWaitsFor) +
                             " ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done";
    // Run in a background subshell, the loop outlives the script, which goes straight on to exit.
    return behaviour.gameLeavesChild ? "( " + wait + " ) &\n" : wait + "\n";
}

}  // namespace

void writeStubLoader(const std::filesystem::path& path, const std::filesystem::path& recordFile,
                     const StubBehaviour& behaviour) {
    // Quoted once here and placed in both branches of the script's choice of record file.
    const std::string record = shellQuote(recordFile.string());
    // The last argument is found by looping over "$@". Other calls write to record.$1.$$; for
    // example, record "r", first argument wineboot and pid 42 give "r.wineboot.42". Temporary
    // names hold ".tmp.", which readSetUpRecords skips. With setUpFailsWith, status falls back to
    // 0 unless that file exists in the prefix before mkdir runs. A nonzero gameSignal makes the
    // shell signal its own pid before reaching the exit line.
    std::string script =
        "#!/bin/sh\n"
        "last=\"\"\n"
        "for a in \"$@\"; do last=$a; done\n"
        "if [ \"$last\" = startgame ]; then rec=" +
        record + "; else rec=" + record +
        ".$1.$$; fi\n"
        "tmp=$rec.tmp.$$\n"
        "{\n"
        "  printf 'cwd\\t%s\\n' \"$(pwd)\"\n"
        "  for a in \"$@\"; do printf 'arg\\t%s\\n' \"$a\"; done\n"
        "  printf 'fd3\\t%s\\n' \"$(readlink /proc/$$/fd/3 2>/dev/null)\"\n"
        "  env | while IFS= read -r line; do printf 'env\\t%s\\n' \"$line\"; done\n"
        "} > \"$tmp\"\n"
        "mv \"$tmp\" \"$rec\"\n"
        "if [ \"$1\" = wineboot ]; then\n"
        "  status=" +
        std::to_string(behaviour.setUpStatus) + "\n" +
        (behaviour.setUpFailsWith.empty()
             ? std::string()
             : "  [ -e \"$WINEPREFIX\"/" + shellQuote(behaviour.setUpFailsWith) + " ] || status=0\n") +
        "  sleep " + std::to_string(behaviour.setUpSeconds) +
        "\n"
        "  mkdir -p \"$WINEPREFIX\" || exit 1\n"
        "  echo 'stub set-up error' >&2\n"
        "  exit $status\n"
        "fi\n"
        "echo 'stub stdout'\n"
        "printf '%s\\n' " +
        shellQuote(behaviour.gameError) +
        " >&2\n"
        "sleep " +
        std::to_string(behaviour.gameSeconds) + "\n" + gameWait(behaviour) +
        (behaviour.gameSignal != 0 ? "kill -" + std::to_string(behaviour.gameSignal) + " $$\n" : std::string()) +
        "exit " + std::to_string(behaviour.gameStatus) + "\n";
    // Mode rwxr-xr-x, so the launcher under test can execute the script.
    writeFile(path, script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
}

namespace {

// Lines without a tab and unknown kinds are ignored. An env value is split at its first '=', so
// values holding '=' keep them, and a repeated name keeps its last value.
StubRecord parseRecord(const std::string& text) {
    StubRecord record;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        const std::string kind = line.substr(0, tab);
        const std::string value = line.substr(tab + 1);
        if (kind == "cwd") {
            record.workingDirectory = value;
        } else if (kind == "arg") {
            record.arguments.push_back(value);
        } else if (kind == "fd3") {
            record.handedDescriptor = value;
        } else if (kind == "env") {
            const auto eq = value.find('=');
            if (eq != std::string::npos) record.environment[value.substr(0, eq)] = value.substr(eq + 1);
        }
    }
    return record;
}

}  // namespace

std::vector<StubRecord> readSetUpRecords(const std::filesystem::path& recordFile) {
    std::vector<StubRecord> records;
    // The game's record is named exactly as recordFile, without the trailing dot, so it never
    // matches this prefix.
    const std::string prefix = recordFile.filename().string() + ".";
    std::error_code error;
    // The error_code turns a missing folder into an empty result. Directory order is unspecified,
    // so the records come in no set order.
    for (const auto& entry : std::filesystem::directory_iterator(recordFile.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.find(".tmp.") == std::string::npos) {
            StubRecord record = parseRecord(readFile(entry.path()));
            // The process id is the text after the last dot; atoi gives 0 if that text is not a
            // number.
            record.processId = std::atoi(name.substr(name.rfind('.') + 1).c_str());
            records.push_back(std::move(record));
        }
    }
    return records;
}

std::optional<StubRecord> readStubRecord(const std::filesystem::path& recordFile, int seconds) {
    // Existence is enough: the script moves a finished file into place, so a record never appears
    // half written.
    if (!waitFor([&] { return std::filesystem::exists(recordFile); }, std::chrono::seconds(seconds),
                 "the stub loader's record")) {
        return std::nullopt;
    }
    return parseRecord(readFile(recordFile));
}

}  // namespace velmora::test
