/*
 * Chooses the tar program, starts it on an archive fed through standard input, and turns the way
 * it ended into a Status. chosenTar holds the single program path that every function here uses,
 * and a test can change it before unpacking. startTarFed builds the argument list and, for an xz
 * stream under GNU tar, puts a separate xz in front of tar. tarVerdict reads the outcome of any
 * such run.
 */
#include "pipeline/archive/tar_tool.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "pipeline/run/utf8.h"
#include "platform/process.h"
#include "platform/system_calls.h"

namespace velmora::pipeline {

namespace {

// Enough of tar's words to hold its reason and the file it was at; more
// would only repeat them.
constexpr std::size_t kDetailLines = 3;

// A function-local static, set on first use; every later call sees a test's change.
std::filesystem::path& chosenTar() {
    static std::filesystem::path program = kTar;
    return program;
}

}  // namespace

const std::filesystem::path& tarProgram() { return chosenTar(); }

void useTarProgramForTests(const std::filesystem::path& program) { chosenTar() = program; }

platform::Result<platform::FedProcess> startTar(const std::vector<std::string>& arguments,
                                                const std::filesystem::path& workingDirectory) {
    return platform::FedProcess::start(tarProgram(), arguments, workingDirectory);
}

platform::Result<platform::FedProcess> startTarFed(std::vector<std::string> options, const char* compression,
                                                   const std::filesystem::path& workingDirectory) {
    // bsdtar is assumed on the macOS build, or when the chosen program's name starts with
    // "bsdtar".
    const bool bsdtar = std::string_view(platform::sys::branchName()) == "macos" ||
                        tarProgram().filename().string().starts_with("bsdtar");
    // Without the system's xz, tar finds one of its own as before.
    const bool throughXz = std::string_view(compression) == "-J" && !bsdtar && ::access(kXz, X_OK) == 0;
    // With xz in front, tar gets no compression option because it reads the decompressed archive:
    // "-J" through xz adds {"-xf", "-"}, while "-z" adds {"-z", "-xf", "-"}.
    if (!throughXz) options.emplace_back(compression);
    options.emplace_back("-xf");
    options.emplace_back("-");
    if (!throughXz) return startTar(options, workingDirectory);
    return platform::FedProcess::startThrough({.program = kXz, .arguments = {"-d", "-c"}}, tarProgram(), options,
                                              workingDirectory);
}

platform::Status tarVerdict(const platform::Result<platform::ProcessOutcome>& ran) {
    if (!ran.ok()) return ran.error();
    const platform::ProcessOutcome& outcome = ran.value();
    if (outcome.status == 0) return {};
    // Only the last kDetailLines lines of standard error are kept, made displayable; if they are
    // empty, the message falls back to the exit status.
    std::string detail = displayableUtf8(platform::lastLines(outcome.standardErrorTail, kDetailLines));
    if (detail.empty()) detail = tarProgram().string() + " ended with status " + std::to_string(outcome.status);
    return platform::Error{std::make_error_code(std::errc::io_error), detail};
}

}  // namespace velmora::pipeline
