// Installed files as the launcher reads them before it fetches anything, and
// what counts as an installation that can start without the servers.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <optional>
#include <string>

#include "net/content_digest.h"
#include "pipeline/client/installed_files.h"
#include "support/temp_dir.h"

namespace velmora::pipeline {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Only a regular file reached without a link counts as installed: a link may
// point anywhere, and what it shows says nothing about the client folder.
TEST(InstalledFiles, OnlyRegularFilesReachedWithoutALinkAreHashed) {
    // Each case builds one shape at client/data/a.dat, with a matching regular file always under
    // the sibling outside folder; hashed says whether hashing must succeed.
    struct Case {
        const char* name;
        // Takes the client root first and the outside root second, so link cases can point out of
        // the client folder.
        std::function<void(const fs::path& client, const fs::path& outside)> arrange;
        bool hashed;
    };
    const Case cases[] = {
        {.name = "regular file",
         .arrange = [](const fs::path& c, const fs::path&) { test::writeFile(c / "data" / "a.dat", "content"); },
         .hashed = true},
        {.name = "link to a file with the right bytes",
         .arrange =
             [](const fs::path& c, const fs::path& o) {
                 // The link target holds exactly the published bytes, so only the link itself can
                 // make this case fail.
                 fs::create_directories(c / "data");
                 fs::create_symlink(o / "data" / "a.dat", c / "data" / "a.dat");
             },
         .hashed = false},
        {.name = "link to a folder on the way",
         .arrange =
             [](const fs::path& c, const fs::path& o) {
                 // Here the file at the end is a regular file, but the data folder on the way to
                 // it is a link out of the client folder.
                 fs::create_directories(c);
                 fs::create_directory_symlink(o / "data", c / "data");
             },
         .hashed = false},
        {.name = "FIFO (must not block)",
         .arrange =
             [](const fs::path& c, const fs::path&) {
                 fs::create_directories(c / "data");
                 // Opening a FIFO for reading waits for a writer, so a hash that opened it without
                 // first checking the file type would hang the test here.
                 ASSERT_EQ(::mkfifo((c / "data" / "a.dat").c_str(), 0644), 0);
             },
         .hashed = false},
        {.name = "folder",
         .arrange = [](const fs::path& c, const fs::path&) { fs::create_directories(c / "data" / "a.dat"); },
         .hashed = false},
        {.name = "missing",
         .arrange = [](const fs::path& c, const fs::path&) { fs::create_directories(c); },
         .hashed = false},
    };
    // A fresh TempDir per case keeps one case's links or FIFO from leaking into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        test::writeFile(dir / "outside" / "data" / "a.dat", "content");
        c.arrange(dir / "client", dir / "outside");

        std::uint64_t size = 0;
        // The path is given with a backslash separator and resolved under the client root; size
        // receives the byte count, 7 for "content".
        const auto digest = hashInstalledFile(dir / "client", "data\\a.dat", &size);

        // On a failure that was not expected, the error description is printed to show which check
        // refused the file.
        ASSERT_EQ(digest.ok(), c.hashed) << (digest.ok() ? "" : digest.error().description);
        if (c.hashed) {
            EXPECT_EQ(digest.value(), net::md5Hex("content"));
            EXPECT_EQ(size, 7u);
        }
        // The full check over a one-entry manifest must agree with the single hash: one right
        // file, or the path listed once as wrong.
        const client::ClientManifest published{{"data\\a.dat", net::md5Hex("content")}};
        const InstalledCheck check = checkInstalledFiles(dir / "client", published, {"data\\a.dat"}, {});
        EXPECT_EQ(check.rightCount, c.hashed ? 1 : 0);
        EXPECT_EQ(check.wrong.size(), c.hashed ? 0u : 1u);
    }
}

TEST(InstalledFiles, CheckSplitsRightFromWrongAndReportsBytesHashedOfAll) {
    TempDir dir;
    // 3 << 20 is 3,145,728 bytes, large enough to be reported in megabytes.
    const std::string big(3 << 20, 'b');
    test::writeFile(dir / "client" / "big.dat", big);
    // 107 bytes, the same size as the published 107 'd's but different bytes, so only the digest
    // can find it damaged.
    test::writeFile(dir / "client" / "damaged.dat", "seven!!" + std::string(100, 'd'));
    test::writeFile(dir / "client" / "right.dat", "right");
    // missing.dat is never written, and "no digest.dat" has a published value that is not a
    // digest.
    const client::ClientManifest published{
        {"big.dat", net::md5Hex(big)},       {"damaged.dat", net::md5Hex(std::string(107, 'd'))},
        {"right.dat", net::md5Hex("right")}, {"missing.dat", net::md5Hex("missing")},
        {"no digest.dat", "not a digest"},
    };
    // The file is present, yet its unusable published digest must still count it as wrong.
    test::writeFile(dir / "client" / "no digest.dat", "anything");

    // Collects every (hashed, total) progress pair in call order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    const InstalledCheck check = checkInstalledFiles(
        dir / "client", published, {"big.dat", "damaged.dat", "missing.dat", "right.dat", "no digest.dat"},
        [&reports](std::uint64_t hashed, std::uint64_t total) { reports.emplace_back(hashed, total); });

    // Wrong paths keep the order they were passed in, with the right ones removed.
    EXPECT_EQ(check.wrong, (std::vector<std::string>{"damaged.dat", "missing.dat", "no digest.dat"}));
    EXPECT_EQ(check.rightCount, 2);
    // Only right files add to rightBytes: 3,145,728 + 5 = 3,145,733.
    EXPECT_EQ(check.rightBytes, big.size() + 5);
    // The total counts every file that exists, right or wrong, and the missing one adds nothing:
    // 3,145,728 + 107 + 5 + 8 = 3,145,848.
    const std::uint64_t total = big.size() + 107 + 5 + 8;
    ASSERT_GE(reports.size(), 2u);
    // Progress starts at 0 of the full total and ends at the full total.
    EXPECT_EQ(reports.front(), std::make_pair(std::uint64_t{0}, total));
    EXPECT_EQ(reports.back(), std::make_pair(total, total));
    // 3,145,848 bytes shows as 3 of 3 MB.
    EXPECT_EQ(hashProgressText(reports.back().first, total), "Checking installed files (3 of 3 MB)");
    // Small files count in kilobytes, a started one whole: never "0 of 0".
    EXPECT_EQ(hashProgressText(0, 12), "Checking installed files (0 of 1 KB)");
    // 1024 hashed bytes are 1 KB, while a total of 1025 bytes starts a second kilobyte and shows
    // as 2.
    EXPECT_EQ(hashProgressText(1024, 1025), "Checking installed files (1 of 2 KB)");
}

// Once enough are wrong, the rest count as wrong unread: every file said to
// be right is right, and every wrong one is among the wrong.
TEST(InstalledFiles, CheckStopsReadingOnceEnoughAreWrong) {
    TempDir dir;
    std::string list;
    std::vector<std::string> paths;
    // Even-numbered files hold their published content and odd-numbered ones hold "damaged", so
    // exactly 20 of the 40 are wrong.
    for (int i = 0; i < 40; ++i) {
        const std::string path = "file" + std::to_string(i) + ".dat";
        const std::string content = "content " + std::to_string(i);
        test::writeFile(dir / "client" / path, i % 2 == 0 ? content : "damaged");
        // Manifest lines are tab-separated path, "-", and digest, as ClientManifest::parse reads
        // them.
        list += path + "\t-\t" + net::md5Hex(content) + "\n";
        paths.push_back(path);
    }
    const client::ClientManifest published = client::ClientManifest::parse(list);
    // The threshold runs from below to above the 20 real failures.
    for (const std::size_t enough : {std::size_t{1}, std::size_t{5}, std::size_t{20}, std::size_t{100}}) {
        SCOPED_TRACE(enough);
        const InstalledCheck check = checkInstalledFiles(dir / "client", published, paths, {}, enough);
        // Every path ends up either right or wrong, whether it was read or not.
        EXPECT_EQ(check.wrong.size() + static_cast<std::size_t>(check.rightCount), paths.size());
        // At least the threshold, but never more than the 20 damaged files, must be listed as
        // wrong.
        EXPECT_GE(check.wrong.size(), std::min<std::size_t>(enough, 20));
        // No damaged file may slip through as right, however early the check stops.
        for (int i = 1; i < 40; i += 2) {
            EXPECT_NE(std::find(check.wrong.begin(), check.wrong.end(), paths[static_cast<std::size_t>(i)]),
                      check.wrong.end());
        }
        // With a threshold of 20 or more, all 20 intact files must still be counted right.
        if (enough >= 20) {
            EXPECT_EQ(check.rightCount, 20);
        }
    }
}

TEST(InstalledFiles, CompleteInstallationNeedsLayerLoaderStateAndGame) {
    // Needs the layer version file, the loader, both download records and the game binary.
    const char* const parts[] = {"CompatLayer_Version", "wine/bin/wine64", "client/download/version.txt",
                                 "client/download/client.txt", "client/system64/Game.exe"};
    // Each pass leaves out exactly one part and expects the installation to be incomplete.
    for (const char* left : parts) {
        SCOPED_TRACE(left);
        TempDir dir;
        for (const char* part : parts) {
            // Pointer comparison is enough here, since left and part come from the same array.
            if (part != left) test::writeFile(dir / part, "x");
        }
        EXPECT_FALSE(hasCompleteInstallation(dir.path()));
        // Writing the part empty completes the set only for the parts outside download; an empty
        // download record still fails.
        test::writeFile(dir / left, "");
        // An empty record records nothing; the others only have to be there.
        EXPECT_EQ(hasCompleteInstallation(dir.path()), std::string(left).find("download") == std::string::npos);
        test::writeFile(dir / left, "x");
        EXPECT_TRUE(hasCompleteInstallation(dir.path()));
    }
}

TEST(InstalledFiles, AnUnreachableServerOrAReleaseThatDoesNotVerifyOffersPlayingOffline) {
    struct Case {
        const char* message;
        std::optional<std::string> info;
        // True when the error should offer playing the installed game offline.
        bool unreachable;
    };
    // The same info can decide differently depending on the message: a hash query error on a game
    // update counts, but on a layer update it does not; a bare 404 does not, but a 404 for a
    // missing signed release does.
    const Case cases[] = {
        {"Compatibility layer version could not be fetched", std::nullopt, true},
        {"Game update could not be downloaded", "Server hash query error", true},
        {"Game update could not be downloaded", "Server hash query error: Couldn't connect to server", true},
        {"Game update could not be downloaded", "The requested URL returned error: 404 (http://x/a.dat)", false},
        {"Game update could not be downloaded", std::nullopt, false},
        {"Compatibility layer update could not be downloaded", "Server hash query error", false},
        // A release still being published leaves the installed game as it was.
        {"Game update could not be downloaded",
         "The server's copy of the file is not the published one, also when asked past the caches (http://x/a.dat)",
         true},
        {"Compatibility layer update could not be downloaded",
         "signature does not match: the published version text is not the one the publisher signed, also when asked "
         "past the caches",
         true},
        {"Client launch failed", std::nullopt, false},
        // A release that does not verify, on any of the mirrors' lines.
        {"Compatibility layer version could not be checked",
         "signature does not match: the published version text is not the one the publisher signed", true},
        {"Game update could not be downloaded", "not signed by the publisher: no signed release: 404", true},
        {"Game update could not be downloaded",
         "Couldn't connect to server (http://a/raw)\nnot signed by the publisher: no signed release (http://b/raw)",
         true},
        {"Compatibility layer update could not be downloaded", "signature does not match: VO_CompatLayer.tar.xz", true},
        {"Game update could not be downloaded", "older than the installed release: release 4 is published", false},
        {"Game update could not be downloaded", "release number reused: release 5", false},
        // A reason of this machine's: never offline.
        {"Compatibility layer version could not be checked", "Cannot remove /g/CompatLayer_Version: Permission denied",
         false},
        {"Game update could not be downloaded", "Cannot write /g/client/a.dat: No space left on device", false},
        {"The game is already running", "Close the game first, then try again.", false},
        {"Compatibility version info could not be stored", "signature does not match: x", false},
    };
    // On a mismatch, the message and info are printed so the failing case can be identified.
    for (const Case& c : cases) {
        EXPECT_EQ(isServerUnreachableError(c.message, c.info), c.unreachable)
            << c.message << " / " << c.info.value_or("");
    }
}

}  // namespace
}  // namespace velmora::pipeline
