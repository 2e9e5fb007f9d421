#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/file_descriptor.h"

namespace velmora::platform {

// Runs `program` with `arguments` in `workingDirectory`, inheriting the
// environment and the standard streams, and waits for it. The result is its
// exit status (128 + signal number when a signal ended it). A program that
// cannot be started gives an Error with a description.
Result<int> runAndWait(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                       const std::filesystem::path& workingDirectory);

// How a child that was waited for ended.
struct ProcessOutcome {
    int status = 0;  // as runAndWait gives it
    // The end of what it wrote to standard error: its last bytes, at most
    // the number asked for (its reason for failing is usually there).
    std::string standardErrorTail;
};

// As runAndWait, but the child's standard error is read instead of
// inherited, and its last `keepBytes` are kept. The wait ends when the
// child ends, even if something it started still holds the stream open.
Result<ProcessOutcome> runAndCapture(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                     const std::filesystem::path& workingDirectory,
                                     std::size_t keepBytes = std::size_t{16} * 1024);

// A child whose standard input the caller writes, piece by piece, while it
// runs (a tar unpacking a download as it arrives), and whose standard error
// is read as runAndCapture reads it. Its standard error is drained while the
// caller waits to write, so the child never stops for want of a reader.
// Going away without finish() ends the child (SIGKILL) and waits for it.
class FedProcess {
public:
    static Result<FedProcess> start(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                    const std::filesystem::path& workingDirectory,
                                    std::size_t keepBytes = std::size_t{16} * 1024);

    // A program and its arguments.
    struct Command {
        std::filesystem::path program;
        std::vector<std::string> arguments;
    };
    // Like start(), with `filter` between the caller and `program`: feed()
    // writes to the filter's standard input, and the filter's standard
    // output is `program`'s standard input (a decompressor in front of tar,
    // say). finish() waits for both: the status is `program`'s, or the
    // filter's where `program` ended with 0, and a filter that failed has
    // its standard error after `program`'s (its reason comes last).
    static Result<FedProcess> startThrough(const Command& filter, const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           const std::filesystem::path& workingDirectory,
                                           std::size_t keepBytes = std::size_t{16} * 1024);
    FedProcess(FedProcess&& other) noexcept;
    FedProcess& operator=(FedProcess&&) = delete;
    FedProcess(const FedProcess&) = delete;
    FedProcess& operator=(const FedProcess&) = delete;
    ~FedProcess();

    // Writes all of `data` to the child's standard input, waiting while it
    // is busy. Fails when the child takes no more (it ended, or closed its
    // input): it has then stopped for a reason of its own.
    Status feed(const char* data, std::size_t size);
    // Ends its input and waits for it to end, reading its standard error.
    Result<ProcessOutcome> finish();

private:
    FedProcess(int pid, FileDescriptor input, FileDescriptor errorOutput, std::filesystem::path program,
               std::size_t keepBytes);
    void drainErrors();
    // Waits for the filter, once `program` has ended with `status`: the
    // status finish() reports.
    Result<int> finishFilter(int status);
    int pid_ = -1;        // -1 once finished
    int filterPid_ = -1;  // the filter of startThrough(), -1 once waited for
    FileDescriptor filterErrors_{-1};
    FileDescriptor input_{-1};
    FileDescriptor errorOutput_{-1};
    std::filesystem::path program_;
    int exitStatus_ = -1;  // set when feed() found it ended (and waited for it)
    std::size_t keepBytes_ = 0;
    std::string errorTail_;
};

// The last `count` lines of `text` that hold more than white space, without
// their line ends, joined by line feeds: a tool's last words as one detail.
std::string lastLines(std::string_view text, std::size_t count);

// The number under which a child finds the one extra descriptor it may be
// handed (DetachedProcess::handedDescriptor): the first after the standard
// streams.
inline constexpr int kHandedDescriptor = 3;

struct DetachedProcess {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::filesystem::path workingDirectory;
    // Set on top of the inherited environment, replacing variables of the same name.
    std::vector<std::pair<std::string, std::string>> environment;
    // Inherited variables the child does not get.
    std::vector<std::string> removedEnvironment{};
    // Files the child's standard output and error go to; opened for writing
    // from their start. One that cannot be opened becomes /dev/null.
    std::filesystem::path standardOutput;
    std::filesystem::path standardError;
    // Not negative: a descriptor of the caller that the child gets as
    // kHandedDescriptor (not close-on-exec there), the only one besides its
    // standard streams. It shares the caller's open file description, and
    // with it a lock held through it.
    int handedDescriptor = -1;
};

// This process's environment as NAME=value texts, with `overrides` set on top
// (replacing variables of the same name) and the variables named in
// `removed` left out.
std::vector<std::string> mergedEnvironment(const std::vector<std::pair<std::string, std::string>>& overrides,
                                           const std::vector<std::string>& removed = {});

// Starts a process in a new session and does not wait for it: it goes on
// running after the caller exits. Standard input is inherited; no other
// descriptor of the caller reaches the child but the one it is handed. Returns the process id, or an
// Error when the program cannot be started (missing, not executable, ...).
Result<int> startDetached(const DetachedProcess& process);

// How a child ended: its exit status, or the signal that ended it.
struct ChildEnd {
    bool bySignal = false;
    int number = 0;  // the exit status, or the signal's number

    bool succeeded() const { return !bySignal && number == 0; }
};

// Waits up to `limit` for the child `pid` (of this process) to end and reaps
// it. Nothing while it still runs after that time.
Result<std::optional<ChildEnd>> waitForChild(int pid, std::chrono::milliseconds limit);

// A child that runs in a process group of its own, so that it and whatever
// it starts (and does not move elsewhere) can be ended together.
struct GroupedProcess {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    std::filesystem::path workingDirectory;
    // As for DetachedProcess.
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> removedEnvironment{};
    // Where its standard output and error go: created or emptied, mode 0600,
    // never through a link. Its standard input is /dev/null.
    std::filesystem::path log;
    // As for DetachedProcess.
    int handedDescriptor = -1;
};

// Owns the group of a started GroupedProcess: going away without release()
// ends the whole group (SIGKILL) and reaps its leader.
class ProcessGroup {
public:
    static Result<ProcessGroup> start(const GroupedProcess& process);
    ProcessGroup(ProcessGroup&& other) noexcept;
    ProcessGroup& operator=(ProcessGroup&&) = delete;
    ProcessGroup(const ProcessGroup&) = delete;
    ProcessGroup& operator=(const ProcessGroup&) = delete;
    ~ProcessGroup();

    int id() const { return pid_; }
    // Waits up to `limit` for the leader to end; nothing while it runs. Once
    // it has ended, the same outcome again.
    Result<std::optional<ChildEnd>> wait(std::chrono::milliseconds limit);
    // Sends SIGKILL to every process still in the group and reaps the leader.
    void end();
    // Lets the group go on without this object.
    void release() { pid_ = -1; }

private:
    explicit ProcessGroup(int pid, std::filesystem::path program) : pid_(pid), program_(std::move(program)) {}
    int pid_ = -1;
    std::filesystem::path program_;
    std::optional<ChildEnd> ended_;
};

// A program shipped with the launcher, by its file name: beside the running
// program (a macOS bundle's Contents/MacOS, the build folder), or in
// ../libexec/velmora-launcher from there (an installed package). Empty when
// neither holds an executable file of that name, or the running program's
// file cannot be told.
std::filesystem::path helperProgram(std::string_view name);

// The last bytes of the file at `path`, at most `maxBytes`, read without
// following a link; empty when it cannot be read.
std::string fileTail(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace velmora::platform
