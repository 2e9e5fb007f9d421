/*
 * Checks the descriptor-based folder helpers: openFolderBelow, which walks a relative path below a
 * base, and replaceEntryAt and swapEntryAt, which put an entry in place between open folders. It
 * also runs removeItem on a read-only tree in a child process as an ordinary user. Each case
 * builds a base and an outside folder holding a file, then checks that the outside file is
 * untouched, since no helper may work through a link. Errors are compared by std::errc, and each
 * success is shown by using what was returned.
 */
#include "platform/folder_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "platform/file_ops.h"
#include "platform/system_calls.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// Where a walk below the base meets something that is not a plain folder.
TEST(OpenFolderBelow, NeverFollowsALinkBelowTheBase) {
    struct Case {
        const char* name;
        // Lays out what the walk will meet below the base; outside is the folder a link may point
        // to.
        std::function<void(const fs::path& base, const fs::path& outside)> prepare;
        // create makes missing folders; with replace as well, a link or file standing where a
        // folder must be is replaced by a real folder, as the cases expect.
        FolderWalk walk;
        std::optional<std::errc> expected;  // nothing: the folder opens
    };
    const std::vector<Case> cases = {
        {.name = "existing folders",
         .prepare = [](const fs::path& b, const fs::path&) { fs::create_directories(b / "a" / "b"); },
         .walk = {},
         .expected = std::nullopt},
        {.name = "missing without create",
         .prepare = [](const fs::path&, const fs::path&) {},
         .walk = {},
         .expected = std::errc::no_such_file_or_directory},
        {.name = "missing with create",
         .prepare = [](const fs::path&, const fs::path&) {},
         .walk = {.create = true},
         .expected = std::nullopt},
        {.name = "a link to a folder outside",
         .prepare = [](const fs::path& b, const fs::path& o) { fs::create_directory_symlink(o, b / "a"); },
         .walk = {.create = true},
         .expected = std::errc::not_a_directory},
        {.name = "a link to a folder outside, replaced",
         .prepare = [](const fs::path& b, const fs::path& o) { fs::create_directory_symlink(o, b / "a"); },
         .walk = {.create = true, .replace = true},
         .expected = std::nullopt},
        {.name = "a file in the way",
         .prepare = [](const fs::path& b, const fs::path&) { writeFile(b / "a" / "b", "file"); },
         .walk = {.create = true},
         .expected = std::errc::not_a_directory},
        {.name = "a file in the way, replaced",
         .prepare = [](const fs::path& b, const fs::path&) { writeFile(b / "a" / "b", "file"); },
         .walk = {.create = true, .replace = true},
         .expected = std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path base = dir / "base";
        const fs::path outside = dir / "outside";
        fs::create_directories(base);
        // outside/b mirrors the path a/b, so a walk that followed the link at a would land in a
        // real folder and could write there.
        fs::create_directories(outside / "b");
        writeFile(outside / "b" / "keep", "outside");
        c.prepare(base, outside);

        // The path has two parts, so the walk meets a first and b second.
        Result<FileDescriptor> opened = openFolderBelow(base, fs::path("a") / "b", c.walk);

        if (c.expected) {
            ASSERT_FALSE(opened.ok());
            EXPECT_TRUE(opened.error().is(*c.expected)) << opened.error().description;
        } else {
            ASSERT_TRUE(opened.ok()) << opened.error().description;
            // What opened is the real folder below the base, now empty.
            EXPECT_EQ(::mkdirat(opened.value().get(), "made", 0755), 0);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(base / "a")));
            EXPECT_TRUE(fs::is_directory(base / "a" / "b" / "made"));
        }
        // Nothing outside changed.
        EXPECT_EQ(test::readFile(outside / "b" / "keep"), "outside");
        // Nothing was made through the link.
        EXPECT_FALSE(fs::exists(outside / "b" / "made"));
    }
}

TEST(OpenFolderBelow, TakesTheBaseAsItIsAndRefusesPathsThatLeaveIt) {
    TempDir dir;
    fs::create_directories(dir / "real" / "sub");
    // The base itself is a link and is taken as it is; only the parts below it must be real
    // folders.
    fs::create_directory_symlink(dir / "real", dir / "base");
    EXPECT_TRUE(openFolderBelow(dir / "base", "sub").ok());
    // Each of these goes above the base, is absolute, or has a dot part or an empty last part, and
    // is refused with invalid_argument even with create set.
    for (const char* relative : {"../real", "sub/..", "/etc", "sub/./x", "sub/"}) {
        SCOPED_TRACE(relative);
        Result<FileDescriptor> opened = openFolderBelow(dir / "base", relative, {.create = true});
        ASSERT_FALSE(opened.ok());
        EXPECT_TRUE(opened.error().is(std::errc::invalid_argument));
    }
}

// Items put in place win over whatever stands at their name. A swap leaves
// what stood there in the aside folder instead of deleting it; where the
// system cannot swap two entries (the portable build), it replaces.
TEST(ReplaceEntryAt, ReplacesFilesLinksAndFoldersAtTheTarget) {
    struct Case {
        const char* name;
        bool sourceIsFolder;
        std::function<void(const fs::path& target, const fs::path& outside)> prepare;
        // What the aside folder holds after a swap: the old file's content,
        // "folder", "link" or nothing.
        const char* aside;
    };
    // The last field tells what the aside folder holds after a swap; nullptr marks that nothing
    // stood at the target.
    const std::vector<Case> cases = {
        {"nothing there", false, [](const fs::path&, const fs::path&) {}, nullptr},
        {"a file", false, [](const fs::path& t, const fs::path&) { writeFile(t, "old"); }, "old"},
        {"a folder with content", false, [](const fs::path& t, const fs::path&) { writeFile(t / "x" / "y", "old"); },
         "folder"},
        {"a link to a folder outside", false,
         [](const fs::path& t, const fs::path& o) { fs::create_directory_symlink(o, t); }, "link"},
        {"a folder over a file", true, [](const fs::path& t, const fs::path&) { writeFile(t, "old"); }, "old"},
        {"a folder over a folder", true, [](const fs::path& t, const fs::path&) { writeFile(t / "old", "old"); },
         "folder"},
    };
    // Both modes run over the same cases, each in a fresh temporary folder.
    for (const bool swap : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (swap ? " (swap)" : " (replace)"));
            TempDir dir;
            writeFile(dir / "outside" / "keep", "outside");
            if (c.sourceIsFolder) {
                writeFile(dir / "from" / "item" / "new", "new");
            } else {
                writeFile(dir / "from" / "item", "new");
            }
            fs::create_directories(dir / "to");
            fs::create_directories(dir / "aside");
            c.prepare(dir / "to" / "item", dir / "outside");
            // The three folders are passed as open descriptors, and the entries by name within
            // them.
            FileDescriptor from(::open((dir / "from").c_str(), O_RDONLY | O_DIRECTORY));
            FileDescriptor to(::open((dir / "to").c_str(), O_RDONLY | O_DIRECTORY));
            FileDescriptor aside(::open((dir / "aside").c_str(), O_RDONLY | O_DIRECTORY));

            Status moved =
                swap ? swapEntryAt(from.get(), "item", to.get(), "item", aside.get(), "1", dir / "to" / "item")
                     : replaceEntryAt(from.get(), "item", to.get(), "item", dir / "to" / "item");

            ASSERT_TRUE(moved.ok()) << moved.error().description;
            EXPECT_EQ(test::readFile(c.sourceIsFolder ? dir / "to" / "item" / "new" : dir / "to" / "item"), "new");
            // The old content is gone from the target, whether it was a file or a folder holding
            // one named old.
            EXPECT_FALSE(fs::exists(dir / "to" / "item" / "old"));
            // The source name no longer exists, not even as a link, so the entry was moved rather
            // than copied.
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "from" / "item")));
            EXPECT_EQ(test::readFile(dir / "outside" / "keep"), "outside");
            const fs::path set = dir / "aside" / "1";
            // The aside folder stays empty after a plain replace, when nothing stood at the
            // target, or where the system cannot exchange entries. Otherwise it holds the old
            // entry: a folder, the link itself, or the old file's content.
            if (!swap || c.aside == nullptr || !sys::canExchange()) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(set)));
            } else if (std::string_view(c.aside) == "folder") {
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(set)));
            } else if (std::string_view(c.aside) == "link") {
                EXPECT_TRUE(fs::is_symlink(set));
            } else {
                EXPECT_EQ(test::readFile(set), c.aside);
            }
        }
    }
}

// An archive's read-only folders are the launcher's own once unpacked; as an
// ordinary user (root may remove them anyway) they must go as well.
TEST(RemoveItem, RemovesReadOnlyTreesAsAnOrdinaryUserWithoutFollowingLinks) {
    TempDir dir;
    const fs::path tree = dir / "tree";
    writeFile(tree / "open" / "ro" / "deeper" / "file", "x");
    writeFile(tree / "locked" / "file", "x");
    writeFile(dir / "outside" / "keep", "outside");
    fs::create_directory_symlink(dir / "outside", tree / "open" / "ro" / "link");
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        // lchown changes each link's own owner, and every entry under the temporary folder,
        // outside included, goes to the kNobody owner. Giving files to another user needs a
        // privileged test process, and this assertion stops the test otherwise.
        ASSERT_EQ(::lchown(entry.path().c_str(), test::kNobody, test::kNobody), 0);
    }
    ASSERT_EQ(::chown(dir.path().c_str(), test::kNobody, test::kNobody), 0);
    ::chmod((tree / "open" / "ro" / "deeper").c_str(), 0555);
    ::chmod((tree / "open" / "ro").c_str(), 0555);
    ::chmod((tree / "locked").c_str(), 0000);
    ::chmod((dir / "outside").c_str(), 0555);

    // removeItem runs in a child process as that ordinary user, so it must open up the read-only
    // and unreadable folders itself. The child's result comes back as text: "removed" or the error
    // description.
    const std::string result = test::runInChild({.asNobody = true}, [&] {
        Status removed = removeItem(tree);
        return removed.ok() ? std::string("removed") : removed.error().description;
    });

    EXPECT_EQ(result, "removed");
    EXPECT_FALSE(itemExists(tree));
    EXPECT_EQ(test::readFile(dir / "outside" / "keep"), "outside");
    // The folder behind the link kept its mode: it was never made writable.
    struct stat info {};
    ASSERT_EQ(::stat((dir / "outside").c_str(), &info), 0);
    // Still 0555, with the special bits compared too.
    EXPECT_EQ(info.st_mode & 07777, 0555u);
}

}  // namespace
}  // namespace velmora::platform
