/*
 * Checks the platform file helpers on a real temporary folder: creating, removing, moving, reading
 * and atomically replacing files, and where the user data folder goes. Failures are matched by
 * their std::errc code and by a description that names the path. The atomic write is also followed
 * step by step through the durable step recorder and its fault injection, which count each write's
 * file flush, rename and folder flush.
 */
#include "platform/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/durable_steps.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

TEST(CreateFolder, NewExistingAndBlockedPaths) {
    TempDir dir;
    writeFile(dir / "file", "x");
    struct Case {
        const char* name;
        fs::path path;
        // Nothing means the folder must be made; a code is the error the case expects.
        std::optional<std::errc> expected;
    } cases[] = {
        {.name = "new", .path = dir / "new", .expected = std::nullopt},
        {.name = "existing folder", .path = dir.path(), .expected = std::errc::file_exists},
        {.name = "parent missing", .path = dir / "missing" / "child", .expected = std::errc::no_such_file_or_directory},
        {.name = "parent is a file", .path = dir / "file" / "child", .expected = std::errc::not_a_directory},
        {.name = "a file in the way", .path = dir / "file", .expected = std::errc::not_a_directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Status status = createFolder(c.path);
        if (!c.expected) {
            EXPECT_TRUE(status.ok());
            EXPECT_TRUE(fs::is_directory(c.path));
            continue;
        }
        ASSERT_FALSE(status.ok());
        EXPECT_TRUE(status.error().is(*c.expected)) << status.error().description;
        // The description names the path so a player can act on it.
        EXPECT_NE(status.error().description.find(c.path.string()), std::string::npos);
    }
}

TEST(RemoveItem, RemovesTreesAndReportsMissingPaths) {
    TempDir dir;
    writeFile(dir / "tree" / "a" / "b.txt", "b");
    writeFile(dir / "file.txt", "f");
    // The link points at a path never made, so removing it must remove the link itself without
    // needing a target.
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    EXPECT_TRUE(removeItem(dir / "tree").ok());
    EXPECT_TRUE(removeItem(dir / "file.txt").ok());
    EXPECT_TRUE(removeItem(dir / "dangling").ok());
    EXPECT_FALSE(itemExists(dir / "tree"));
    EXPECT_FALSE(itemExists(dir / "dangling"));

    Status missing = removeItem(dir / "tree");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(std::errc::no_such_file_or_directory));
}

TEST(MoveItem, RefusesAnExistingDestination) {
    TempDir dir;
    writeFile(dir / "from" / "x", "1");
    fs::create_directory(dir / "to");

    // Even an empty folder at the destination is refused, and the source stays whole.
    Status refused = moveItem(dir / "from", dir / "to");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is(std::errc::file_exists));
    EXPECT_TRUE(fs::exists(dir / "from" / "x"));

    ASSERT_TRUE(moveItem(dir / "from", dir / "moved").ok());
    EXPECT_EQ(test::readFile(dir / "moved" / "x"), "1");
}

TEST(WriteFileAtomically, ReplacesWholeAndLeavesNoTemporaryFiles) {
    TempDir dir;
    const fs::path target = dir / "marker";
    // Five bytes with a NUL and a 0xff byte, built with a length so the NUL does not end the
    // string; they must come back exactly.
    const std::string bytes("v1\0\xff\n", 5);
    ASSERT_TRUE(writeFileAtomically(target, "old").ok());
    ASSERT_TRUE(writeFileAtomically(target, bytes).ok());
    EXPECT_EQ(test::readFile(target), bytes);
    // Only the target is left in the folder, so the temporary file used for the replace is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // A non-empty folder where the file must go: an error, and the folder stays.
    writeFile(dir / "blocked" / "inside", "x");
    Status blocked = writeFileAtomically(dir / "blocked", "new");
    ASSERT_FALSE(blocked.ok());
    EXPECT_NE(blocked.error().description.find("blocked"), std::string::npos);
    EXPECT_EQ(test::readFile(dir / "blocked" / "inside"), "x");
    // Two entries, the marker and the blocked folder, so the failed write left no temporary file
    // either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// The file, then its new name, reach the disk before the write counts as
// done; a failure of any of these steps is reported, and a failure before the
// rename leaves the old content and no temporary file.
TEST(WriteFileAtomically, FlushesTheFileRenamesItAndFlushesItsFolder) {
    TempDir dir;
    const fs::path target = dir / "record";
    ASSERT_TRUE(writeFileAtomically(target, "old").ok());
    // Position 0 lets every step run, as the successful write below shows, while the recorder
    // lists the steps in order.
    durable::armFault(0, durable::Fault::Fail);
    durable::recordSteps(true);
    ASSERT_TRUE(writeFileAtomically(target, "new").ok());
    EXPECT_EQ(durable::recordedSteps(),
              (std::vector<std::string>{"flush-file " + target.string(), "rename " + target.string(),
                                        "flush-folder " + dir.path().string()}));
    durable::recordSteps(false);

    // Steps count from 1. Failing the file flush (1) or the rename (2) leaves the old content.
    // Failing the folder flush (3) comes after the rename, so the new content is already in place,
    // yet the write is still reported as failed.
    for (std::uint64_t at = 1; at <= 3; ++at) {
        SCOPED_TRACE(at);
        durable::armFault(at, durable::Fault::Fail);
        const Status written = writeFileAtomically(target, "newer " + std::to_string(at));
        // Disarmed before the assertions, so an ASSERT that ends the test leaves no fault armed
        // for later writes.
        durable::armFault(0, durable::Fault::Fail);
        ASSERT_FALSE(written.ok());
        EXPECT_NE(written.error().description.find("record"), std::string::npos) << written.error().description;
        EXPECT_EQ(test::readFile(target), at < 3 ? "new" : "newer 3");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }
}

TEST(ReadFile, BytesOrAnError) {
    TempDir dir;
    writeFile(dir / "data", std::string("a\0b", 3));
    Result<std::string> read = readFile(dir / "data");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), std::string("a\0b", 3));
    EXPECT_FALSE(readFile(dir / "missing").ok());
    EXPECT_FALSE(readFile(dir.path()).ok());
}

TEST(UserDataFolder, FollowsXdgDataHomeAndCreatesItPrivately) {
    TempDir dir;
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied at once, because the string getenv returns may change when setenv runs below.
    const std::string savedValue = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", (dir / "data" / "home").c_str(), 1);
    const fs::path folder = userDataFolder();
    // Restored before any check, so a failing expectation cannot leave the changed variable to
    // other tests.
    if (saved) {
        ::setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    EXPECT_EQ(folder, dir / "data" / "home");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // Only the owner may read, write or enter the folder, which the call created together with its
    // missing parent.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace velmora::platform
