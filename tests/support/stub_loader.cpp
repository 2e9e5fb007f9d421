#include "support/stub_loader.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace velmora::test {

namespace {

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

}  // namespace

void writeStubLoader(const std::filesystem::path& path, const std::filesystem::path& recordFile) {
    const std::string record = shellQuote(recordFile.string());
    std::string script =
        "#!/bin/sh\n"
        "tmp=" +
        record +
        ".tmp.$$\n"
        "{\n"
        "  printf 'cwd\\t%s\\n' \"$(pwd)\"\n"
        "  for a in \"$@\"; do printf 'arg\\t%s\\n' \"$a\"; done\n"
        "  env | while IFS= read -r line; do printf 'env\\t%s\\n' \"$line\"; done\n"
        "} > \"$tmp\"\n"
        "mv \"$tmp\" " +
        record +
        "\n"
        "echo 'stub stdout'\n"
        "echo 'stub stderr' >&2\n";
    writeFile(path, script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
}

std::optional<StubRecord> readStubRecord(const std::filesystem::path& recordFile, int seconds) {
    if (!waitFor([&] { return std::filesystem::exists(recordFile); }, std::chrono::seconds(seconds),
                 "the stub loader's record")) {
        return std::nullopt;
    }
    StubRecord record;
    std::istringstream lines(readFile(recordFile));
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
        } else if (kind == "env") {
            const auto eq = value.find('=');
            if (eq != std::string::npos) record.environment[value.substr(0, eq)] = value.substr(eq + 1);
        }
    }
    return record;
}

}  // namespace velmora::test
