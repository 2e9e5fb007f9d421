#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/file_ops.h"
#include "platform/process.h"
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

}  // namespace
}  // namespace velmora::platform
