#include "platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/stub_loader.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(RunAndWait, ReportsExitStatusWorkingDirectoryAndStartFailures) {
    TempDir dir;
    Result<int> ok = runAndWait("/bin/sh", {"-c", "pwd > where.txt"}, dir.path());
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), 0);
    EXPECT_EQ(test::readFile(dir / "where.txt"), dir.path().string() + "\n");

    Result<int> failed = runAndWait("/bin/sh", {"-c", "exit 3"}, dir.path());
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ(failed.value(), 3);

    Result<int> killed = runAndWait("/bin/sh", {"-c", "kill -9 $$"}, dir.path());
    ASSERT_TRUE(killed.ok());
    EXPECT_EQ(killed.value(), 128 + 9);

    Result<int> missing = runAndWait(dir / "no-such-program", {}, dir.path());
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
    EXPECT_NE(missing.error().description.find("no-such-program"), std::string::npos);
}

TEST(RunAndCapture, KeepsTheTailOfStandardError) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string script;
        int status;
        std::string tail;
    };
    std::string flood;
    for (int i = 0; i < 40000; ++i) flood += "xxxxxxxxx\n";
    flood += "the end\n";
    const std::vector<Case> cases = {
        {.name = "reason",
         .script = "echo out; echo 'a: one' >&2; echo 'a: two' >&2; exit 2",
         .status = 2,
         .tail = "a: one\na: two\n"},
        {.name = "silent", .script = "exit 0", .status = 0, .tail = ""},
        // Far more than is kept: only the end stays, and it is the end that explains.
        {.name = "flood",
         .script = "yes xxxxxxxxx | head -n 40000 >&2; echo 'the end' >&2",
         .status = 0,
         .tail = flood.substr(flood.size() - 4096)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<ProcessOutcome> run = runAndCapture("/bin/sh", {"-c", c.script}, dir.path(), 4096);
        ASSERT_TRUE(run.ok()) << run.error().description;
        EXPECT_EQ(run.value().status, c.status);
        EXPECT_EQ(run.value().standardErrorTail, c.tail);
    }

    Result<ProcessOutcome> missing = runAndCapture(dir / "no-such-program", {}, dir.path());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().description.find("no-such-program"), std::string::npos);
}

// A helper the child leaves behind may hold the captured stream open; the
// wait ends with the child all the same.
TEST(RunAndCapture, DoesNotWaitForWhatTheChildLeftRunning) {
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    Result<ProcessOutcome> run = runAndCapture("/bin/sh", {"-c", "sleep 30 & echo 'gone' >&2; exit 1"}, dir.path());
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.value().status, 1);
    EXPECT_EQ(run.value().standardErrorTail, "gone\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A fed child gets every byte in order; one that ends early makes feed()
// fail (this process is not killed by SIGPIPE) and finish() gives its
// status; one that fills its standard error before it reads never stalls
// the feeding; one dropped unfinished is stopped.
TEST(FedProcess, FeedsTheChildAndEndsEachWayCleanly) {
    TempDir dir;
    std::string data;
    for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);

    Result<FedProcess> copy = FedProcess::start("/bin/sh", {"-c", "cat > copy.bin"}, dir.path());
    ASSERT_TRUE(copy.ok()) << copy.error().description;
    for (std::size_t at = 0; at < data.size(); at += 7000) {
        ASSERT_TRUE(copy.value().feed(data.data() + at, std::min<std::size_t>(7000, data.size() - at)).ok());
    }
    Result<ProcessOutcome> copied = copy.value().finish();
    ASSERT_TRUE(copied.ok());
    EXPECT_EQ(copied.value().status, 0);
    EXPECT_EQ(test::readFile(dir / "copy.bin"), data);

    Result<FedProcess> quitter = FedProcess::start("/bin/sh", {"-c", "echo 'not for me' >&2; exit 3"}, dir.path());
    ASSERT_TRUE(quitter.ok());
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) refused = !quitter.value().feed(data.data(), data.size()).ok();
    EXPECT_TRUE(refused);
    Result<ProcessOutcome> quit = quitter.value().finish();
    ASSERT_TRUE(quit.ok());
    EXPECT_EQ(quit.value().status, 3);
    EXPECT_EQ(quit.value().standardErrorTail, "not for me\n");

    Result<FedProcess> talker = FedProcess::start(
        "/bin/sh", {"-c", "head -c 500000 /dev/zero | tr '\\0' x >&2; cat > /dev/null; echo done >&2"}, dir.path(), 16);
    ASSERT_TRUE(talker.ok());
    EXPECT_TRUE(talker.value().feed(data.data(), data.size()).ok());
    Result<ProcessOutcome> talked = talker.value().finish();
    ASSERT_TRUE(talked.ok());
    EXPECT_EQ(talked.value().status, 0);
    EXPECT_EQ(talked.value().standardErrorTail, "xxxxxxxxxxxdone\n");

    {
        Result<FedProcess> sleeper = FedProcess::start("/bin/sh", {"-c", "exec sleep 60"}, dir.path());
        ASSERT_TRUE(sleeper.ok());
    }  // stopped and waited for here, not in a minute
}

// A child (tar, say) gets standard input, output and error and nothing else
// of the caller's, not even descriptors opened without close-on-exec (a
// library's socket). The shell lists its own descriptors.
TEST(RunAndCapture, ChildrenInheritOnlyTheStandardStreams) {
    TempDir dir;
    const FileDescriptor leaked(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC
    ASSERT_TRUE(leaked.valid());
    ASSERT_GT(leaked.get(), 2);
    // Redirected for good with exec (a redirection of one command would make
    // the shell keep a copy of the stream), listed by a child of the shell.
    const std::string list = "; ls /proc/$$/fd; true";

    Result<int> waited = runAndWait("/bin/sh", {"-c", "exec > fds.txt" + list}, dir.path());
    ASSERT_TRUE(waited.ok() && waited.value() == 0);
    EXPECT_EQ(test::readFile(dir / "fds.txt"), "0\n1\n2\n");

    Result<ProcessOutcome> captured = runAndCapture("/bin/sh", {"-c", "exec >&2" + list}, dir.path());
    ASSERT_TRUE(captured.ok());
    EXPECT_EQ(captured.value().standardErrorTail, "0\n1\n2\n");

    Result<FedProcess> fed = FedProcess::start("/bin/sh", {"-c", "exec >&2" + list + "; cat > /dev/null"}, dir.path());
    ASSERT_TRUE(fed.ok());
    ASSERT_TRUE(fed.value().feed("x", 1).ok());
    Result<ProcessOutcome> finished = fed.value().finish();
    ASSERT_TRUE(finished.ok());
    EXPECT_EQ(finished.value().standardErrorTail, "0\n1\n2\n");
}

TEST(LastLines, TakesTheLastNonEmptyLines) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {.text = "", .count = 3, .expected = ""},
        {.text = "one\n", .count = 3, .expected = "one"},
        {.text = "one\ntwo\n\n\nthree\n\n", .count = 2, .expected = "two\nthree"},
        {.text = "a\r\nb\r\nc", .count = 5, .expected = "a\nb\nc"},
        {.text = "  \n\t\n", .count = 2, .expected = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lastLines(c.text, c.count), c.expected);
    }
}

TEST(StartDetached, NewSessionEnvironmentLogsAndNoStrayDescriptors) {
    TempDir dir;
    fs::create_directory(dir / "work");
    test::writeFile(dir / "out.txt", "");
    test::writeFile(dir / "err.txt", "");
    // A descriptor the child must not inherit (opened without close-on-exec).
    const int opened = ::open((dir / "stray").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(opened, 0);
    const int stray = ::dup2(opened, 57);
    ::close(opened);
    ASSERT_EQ(stray, 57);
    ::setenv("VELMORA_TEST_INHERITED", "yes", 1);
    ::setenv("USER", "someone-else", 1);
    ::setenv("VELMORA_TEST_REMOVED", "leaked", 1);

    const std::string script =
        "echo out; echo err >&2; "
        "ls /proc/self/fd > fds.txt; "
        "echo \"$(ps -o sid= -p $$ | tr -d ' ') $$\" > session.txt; "
        "echo \"$USER $VELMORA_TEST_INHERITED ${VELMORA_TEST_REMOVED-unset}\" > env.txt; touch done";
    DetachedProcess process{.program = "/bin/sh",
                            .arguments = {"-c", script},
                            .workingDirectory = dir / "work",
                            .environment = {{"USER", "Velmora"}},
                            .removedEnvironment = {"VELMORA_TEST_REMOVED"},
                            .standardOutput = dir / "out.txt",
                            .standardError = dir / "err.txt"};
    Result<int> started = startDetached(process);
    ::close(stray);
    ASSERT_TRUE(started.ok()) << started.error().description;
    for (int i = 0; i < 500 && !fs::exists(dir / "work" / "done"); ++i) ::usleep(10000);
    ASSERT_TRUE(fs::exists(dir / "work" / "done"));

    EXPECT_EQ(test::readFile(dir / "out.txt"), "out\n");
    EXPECT_EQ(test::readFile(dir / "err.txt"), "err\n");
    EXPECT_EQ(test::readFile(dir / "work" / "env.txt"), "Velmora yes unset\n");
    // Its own session: the session id is its own process id.
    std::string session = test::readFile(dir / "work" / "session.txt");
    const auto blank = session.find(' ');
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(session.substr(0, blank) + "\n", session.substr(blank + 1));
    std::string fds = test::readFile(dir / "work" / "fds.txt");
    EXPECT_EQ(fds.find(std::to_string(stray) + "\n"), std::string::npos) << fds;
}

TEST(StartDetached, ProgramThatCannotStartGivesADescription) {
    TempDir dir;
    test::writeFile(dir / "not-executable", "#!/bin/sh\n");
    for (const fs::path& program : {dir / "missing", dir / "not-executable", dir.path()}) {
        SCOPED_TRACE(program.string());
        DetachedProcess process;
        process.program = program;
        process.workingDirectory = dir.path();
        Result<int> started = startDetached(process);
        ASSERT_FALSE(started.ok());
        EXPECT_NE(started.error().description.find(program.string()), std::string::npos);
    }
}

// A group's leader is waited for with a limit and reports how it ended;
// ending the group ends what the leader started too, not only the leader.
TEST(ProcessGroup, WaitsWithALimitAndEndsEverythingInTheGroup) {
    TempDir dir;
    const auto run = [&](const std::string& script) {
        return ProcessGroup::start(GroupedProcess{.program = "/bin/sh",
                                                  .arguments = {"-c", script},
                                                  .workingDirectory = dir.path(),
                                                  .environment = {{"VELMORA_TEST_SET", "set"}},
                                                  .log = dir / "log.txt"});
    };
    struct Case {
        const char* script;
        bool bySignal;
        int number;
    } ends[] = {{"exit 0", false, 0}, {"exit 3", false, 3}, {"kill -9 $$", true, 9}};
    for (const Case& c : ends) {
        SCOPED_TRACE(c.script);
        Result<ProcessGroup> group = run(c.script);
        ASSERT_TRUE(group.ok()) << group.error().description;
        Result<std::optional<ChildEnd>> ended = group.value().wait(std::chrono::seconds(30));
        ASSERT_TRUE(ended.ok() && ended.value().has_value());
        EXPECT_EQ(ended.value()->bySignal, c.bySignal);
        EXPECT_EQ(ended.value()->number, c.number);
    }

    // The log gets both streams; its own group; the environment set.
    Result<ProcessGroup> group =
        run("echo \"out $VELMORA_TEST_SET\"; echo err >&2; sleep 60 & echo $! > child.txt; "
            "echo \"$(ps -o pgid= -p $$ | tr -d ' ') $$\" > group.txt; wait");
    ASSERT_TRUE(group.ok());
    for (int i = 0; i < 500 && !fs::exists(dir / "group.txt"); ++i) ::usleep(10000);
    Result<std::optional<ChildEnd>> running = group.value().wait(std::chrono::milliseconds(200));
    ASSERT_TRUE(running.ok());
    EXPECT_FALSE(running.value().has_value()) << "ended by itself";
    const std::string ids = test::readFile(dir / "group.txt");
    const auto blank = ids.find(' ');
    ASSERT_NE(blank, std::string::npos);
    EXPECT_EQ(ids.substr(0, blank) + "\n", ids.substr(blank + 1));
    const int child = std::stoi(test::readFile(dir / "child.txt"));
    group.value().end();
    // The grandchild is no longer our child to reap: it is gone once its
    // process table entry is (or it is a zombie of whoever adopted it).
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        const std::string state = test::readFile("/proc/" + std::to_string(child) + "/stat");
        gone = state.empty() || state.find(") Z ") != std::string::npos;
        if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone) << "the leader's child outlived the group";
    EXPECT_EQ(test::readFile(dir / "log.txt"), "out set\nerr\n");
}

TEST(FileTail, TheLastBytesOfARegularFileOnly) {
    TempDir dir;
    test::writeFile(dir / "file", "0123456789");
    fs::create_symlink(dir / "file", dir / "link");
    EXPECT_EQ(fileTail(dir / "file", 4), "6789");
    EXPECT_EQ(fileTail(dir / "file", 100), "0123456789");
    EXPECT_EQ(fileTail(dir / "link", 100), "");
    EXPECT_EQ(fileTail(dir.path(), 100), "");
    EXPECT_EQ(fileTail(dir / "missing", 100), "");
}

}  // namespace
}  // namespace velmora::platform
