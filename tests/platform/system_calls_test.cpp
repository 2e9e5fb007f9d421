// The calls that differ between systems, as the branch built here makes them
// (the core suite runs once with the Linux branch and once with the portable
// one): what each branch must give, and where the branches differ, each way.

#include "platform/system_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <string>
#include <vector>

#include "platform/durable_steps.h"
#include "platform/file_descriptor.h"
#include "platform/folder_tree.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

bool closedOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

bool sigpipePending() {
    sigset_t pending;
    sigemptyset(&pending);
    return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

TEST(SystemCalls, DescriptorsAreCloseOnExecAndAGoneReaderGivesEpipeNotSigpipe) {
    std::array<int, 2> pipe{-1, -1};
    ASSERT_EQ(sys::makePipe(pipe.data()), 0);
    const FileDescriptor pipeRead(pipe[0]);
    const FileDescriptor pipeWrite(pipe[1]);
    EXPECT_TRUE(closedOnExec(pipeRead.get()) && closedOnExec(pipeWrite.get()));

    std::array<int, 2> pair{-1, -1};
    ASSERT_EQ(sys::makeSocketPair(pair.data()), 0);
    const FileDescriptor writer(pair[0]);
    FileDescriptor reader(pair[1]);
    EXPECT_TRUE(closedOnExec(writer.get()) && closedOnExec(reader.get()));
    EXPECT_EQ(sys::sendNoSignal(writer.get(), "ab", 2), 2);

    // SIGPIPE at its default would end this process; blocked, it would stay
    // pending. Neither may happen: the send only fails.
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    struct sigaction previous {};
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    ASSERT_EQ(::sigaction(SIGPIPE, &defaultAction, &previous), 0);
    reader.close();
    for (int attempt = 0; attempt < 2; ++attempt) {
        errno = 0;
        EXPECT_EQ(sys::sendNoSignal(writer.get(), "cd", 2), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    EXPECT_FALSE(sigpipePending());
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(SystemCalls, RandomBytesFillBuffersLongerThanOneRequest) {
    std::vector<unsigned char> first(1000, 0);
    std::vector<unsigned char> second(1000, 0);
    ASSERT_TRUE(sys::randomBytes(first.data(), first.size()));
    ASSERT_TRUE(sys::randomBytes(second.data(), second.size()));
    EXPECT_NE(first, second);
    // Each 256-byte piece was filled, the last short one too.
    for (std::size_t from = 0; from < first.size(); from += 256) {
        const auto end = first.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(from + 256, first.size()));
        EXPECT_TRUE(std::any_of(first.begin() + static_cast<std::ptrdiff_t>(from), end, [](auto b) { return b != 0; }));
    }
}

// The flush before a record: one call for the whole file system where the
// system has it; elsewhere each noted file, each file and folder of a noted
// tree, and the folders that hold them up to the flushed folder, and then
// the call that ends it. What was noted elsewhere waits for its own flush.
TEST(FlushFileSystem, FlushesWhatWasNotedBelowTheFolderOrTheWholeFileSystem) {
    TempDir dir;
    const fs::path game = dir / "game";
    writeFile(game / "client" / "data" / "map.dat", "map");
    writeFile(game / "wine" / "bin" / "wine64", "loader");
    writeFile(game / "wine" / "lib" / "a.so", "lib");
    fs::create_symlink("a.so", game / "wine" / "lib" / "b.so");
    writeFile(dir / "elsewhere" / "file", "other");
    noteWritten(game / "client" / "data" / "map.dat");
    noteWritten(game / "wine");
    noteWritten(game / "client" / "gone.dat");  // replaced or removed since: left out
    noteWritten(dir / "elsewhere" / "file");

    durable::armFault(0, durable::Fault::Fail);
    durable::recordSteps(true);
    ASSERT_TRUE(flushFileSystem(game).ok());
    std::vector<std::string> steps = durable::recordedSteps();
    durable::recordSteps(false);

    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), "flush-file-system " + game.string());
    if (sys::flushesWholeFileSystem()) {
        EXPECT_EQ(steps.size(), 1U);
        return;
    }
    std::vector<std::string> expected{
        "flush-file " + (game / "client" / "data" / "map.dat").string(),
        "flush-file " + (game / "wine" / "bin" / "wine64").string(),
        "flush-file " + (game / "wine" / "lib" / "a.so").string(),
        "flush-folder " + (game / "wine" / "bin").string(),
        "flush-folder " + (game / "wine" / "lib").string(),
        "flush-folder " + (game / "wine").string(),
        "flush-folder " + (game / "client" / "data").string(),
        "flush-folder " + (game / "client").string(),
        "flush-file-system " + game.string(),
    };
    // A folder's entry in its parent goes after what is in it.
    const auto at = [&](const std::string& step) { return std::find(steps.begin(), steps.end(), step); };
    EXPECT_LT(at("flush-folder " + (game / "client" / "data").string()),
              at("flush-folder " + (game / "client").string()));
    EXPECT_LT(at("flush-file " + (game / "wine" / "lib" / "a.so").string()),
              at("flush-folder " + (game / "wine" / "lib").string()));
    std::sort(expected.begin(), expected.end());
    std::sort(steps.begin(), steps.end());
    EXPECT_EQ(steps, expected);

    // Flushed once: a second flush has nothing more to do below the game
    // folder; the file noted elsewhere is flushed by its own.
    durable::recordSteps(true);
    ASSERT_TRUE(flushFileSystem(game).ok());
    ASSERT_TRUE(flushFileSystem(dir / "elsewhere").ok());
    EXPECT_EQ(durable::recordedSteps(),
              (std::vector<std::string>{"flush-file-system " + game.string(),
                                        "flush-file " + (dir / "elsewhere" / "file").string(),
                                        "flush-file-system " + (dir / "elsewhere").string()}));
    durable::recordSteps(false);

    // A flush that fails says so, with the entry.
    noteWritten(game / "client" / "data" / "map.dat");
    durable::armFault(1, durable::Fault::Fail);
    const Status failed = flushFileSystem(game);
    durable::armFault(0, durable::Fault::Fail);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().description.find("map.dat"), std::string::npos) << failed.error().description;
}

}  // namespace
}  // namespace velmora::platform
