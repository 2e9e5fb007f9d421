#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platform/file_ops.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(FileLock, OneHolderAtATimeAndNeverThroughALink) {
    TempDir dir;
    std::optional<Result<FileLock>> first(FileLock::acquire(dir.path(), "lock"));
    ASSERT_TRUE(first->ok()) << first->error().description;
    EXPECT_EQ(first->value().path(), dir / "lock");

    Result<FileLock> second = FileLock::acquire(dir.path(), "lock");
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().is(std::errc::resource_unavailable_try_again)) << second.error().description;

    first.reset();
    EXPECT_TRUE(FileLock::acquire(dir.path(), "lock").ok());

    test::writeFile(dir / "elsewhere", "keep");
    fs::create_symlink(dir / "elsewhere", dir / "linked");
    EXPECT_FALSE(FileLock::acquire(dir.path(), "linked").ok());
}

// A child started while the lock is held (the game, tar, a file manager)
// must not keep the folder locked after the launcher lets go.
TEST(FileLock, ChildrenDoNotInheritIt) {
    TempDir dir;
    std::optional<Result<FileLock>> held(FileLock::acquire(dir.path(), "lock"));
    ASSERT_TRUE(held->ok());
    Result<int> started = runAndWait("/bin/sh", {"-c", "sleep 3 >/dev/null 2>&1 </dev/null &"}, dir.path());
    ASSERT_TRUE(started.ok() && started.value() == 0);
    held.reset();
    EXPECT_TRUE(FileLock::acquire(dir.path(), "lock").ok());
}

// An uninstall removes the lock file with the folder; a launcher that opened
// the old file must not take a lock on it for the new folder.
TEST(FileLock, ALockFileRemovedAndMadeAgainIsANewLock) {
    TempDir dir;
    Result<FileLock> old = FileLock::acquire(dir.path(), "lock");
    ASSERT_TRUE(old.ok());
    ASSERT_TRUE(removeItem(dir / "lock").ok());
    Result<FileLock> fresh = FileLock::acquire(dir.path(), "lock");
    EXPECT_TRUE(fresh.ok());
    EXPECT_TRUE(itemExists(dir / "lock"));
}

// A probe neither creates the file nor keeps a lock: it only tells whether
// someone holds one.
TEST(FileLock, TheProbeTellsWithoutTakingAnything) {
    TempDir dir;
    Result<bool> missing = isLockHeld(dir / "lock");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing.value());
    EXPECT_FALSE(itemExists(dir / "lock"));
    {
        Result<FileLock> held = FileLock::acquire(dir.path(), "lock");
        ASSERT_TRUE(held.ok());
        EXPECT_TRUE(isLockHeld(dir / "lock").value());
    }
    EXPECT_FALSE(isLockHeld(dir / "lock").value());
    EXPECT_TRUE(FileLock::acquire(dir.path(), "lock").ok()) << "the probe let go";
}

// A lock handed to a child (the game, the prefix's set-up) reaches it as
// descriptor 3, with no other of the caller's, and stays held after the
// caller lets go, until the child and what it started have ended.
TEST(FileLock, AHandedLockLastsUntilTheLastHolderEnds) {
    TempDir dir;
    // A descriptor the child must not inherit (opened without close-on-exec).
    const int opened = ::open((dir / "stray").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(opened, 0);
    ASSERT_EQ(::dup2(opened, 57), 57);
    ::close(opened);
    const std::string script =
        "readlink /proc/$$/fd/3 > fd3.txt; [ -e /proc/$$/fd/57 ] && echo stray > fd3.txt; "
        "( while [ ! -e quit ]; do sleep 0.05; done ) & exit 0";
    for (const bool grouped : {false, true}) {
        SCOPED_TRACE(grouped ? "grouped" : "detached");
        fs::remove(dir / "quit");
        fs::remove(dir / "fd3.txt");
        std::optional<Result<FileLock>> held(FileLock::acquire(dir.path(), "lock"));
        ASSERT_TRUE(held->ok());
        const int handed = held->value().descriptor();
        if (grouped) {
            Result<ProcessGroup> group = ProcessGroup::start(GroupedProcess{.program = "/bin/sh",
                                                                            .arguments = {"-c", script},
                                                                            .workingDirectory = dir.path(),
                                                                            .environment = {},
                                                                            .log = {},
                                                                            .handedDescriptor = handed});
            ASSERT_TRUE(group.ok()) << group.error().description;
            ASSERT_TRUE(group.value().wait(std::chrono::seconds(30)).ok());
            group.value().release();
        } else {
            Result<int> started = startDetached(DetachedProcess{.program = "/bin/sh",
                                                                .arguments = {"-c", script},
                                                                .workingDirectory = dir.path(),
                                                                .environment = {},
                                                                .standardOutput = {},
                                                                .standardError = {},
                                                                .handedDescriptor = handed});
            ASSERT_TRUE(started.ok()) << started.error().description;
            ASSERT_TRUE(waitForChild(started.value(), std::chrono::seconds(30)).ok());
        }
        held.reset();
        EXPECT_EQ(test::readFile(dir / "fd3.txt"), (dir / "lock").string() + "\n");
        EXPECT_TRUE(isLockHeld(dir / "lock").value()) << "what the child started holds it";
        test::writeFile(dir / "quit", "");
        EXPECT_TRUE(test::waitFor([&] { return !isLockHeld(dir / "lock").value(); }, std::chrono::seconds(30),
                                  "the lock's release"));
    }
    ::close(57);
}

}  // namespace
}  // namespace velmora::platform
