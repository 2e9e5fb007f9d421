// The publisher's manifest tool: what it writes must be exactly what the
// launcher reads back, and staging must pick exactly the changed files.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/block_index.h"
#include "client/client_manifest.h"
#include "manifest/manifest_authoring.h"
#include "manifest/single_file_fetch.h"
#include "manifest_tool_runner.h"
#include "net/content_digest.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora::publisher {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// Computed with coreutils md5sum.
constexpr const char* kGoldenManifest =
    "a.txt\ta5e54d1fd7bb69a228ef0dcd2431367e\t900150983cd24fb0d6963f7d28e17f72\n"
    "sub\\b.bin\t70161d97af8992d40ece6d9664cb9e13\tfbbb722b47c5facd3d20e8c0d1cd8d5d\n";
// Tests the publisher's manifest tool end to end. `writeManifest` and `buildManifest` must produce
// exactly the bytes the launcher's parsers read back: `download/client.txt`, `version.txt` and the
// block indexes. `stagePatch` copies only added and changed files into a new patch folder, and
// `patchFolderName` and `fetchProgressLine` format names and progress. The command-line cases run
// the built tool through the shell in a temporary folder and check its exit status and printed
// lines. Several of them use `filesBelow` to prove a refused command changed no file.
// kGoldenVersion is the expected content of version.txt and the version that writeManifest
// returns.
constexpr const char* kGoldenVersion = "b53719959448b2de11ff45b905f9c58b";

// Two published files among everything the tool must leave out, at the top
// and deeper down.
void writeGoldenRepository(const fs::path& repo) {
    writeFile(repo / "a.txt", "abc");
    // The length argument keeps the embedded NUL. Without it the string would stop at "bin".
    writeFile(repo / "sub" / "b.bin", std::string("bin\0ary", 7));
    // Everything from here down must stay out of the list: git files, error logs, logfile,
    // Game_bin.exe, and the tool's own `download` output.
    writeFile(repo / ".git" / "HEAD", "ref: refs/heads/main\n");
    writeFile(repo / ".gitattributes", "* binary\n");
    writeFile(repo / ".gitignore", "logfile\n");
    writeFile(repo / "sub" / "calua_err.txt", "error\n");
    writeFile(repo / "lua_err.txt", "error\n");
    writeFile(repo / "sub" / "logfile", "log\n");
    writeFile(repo / "system64" / "Game_bin.exe", "local build\n");
    writeFile(repo / "download" / "client.txt", "stale list\n");
    writeFile(repo / "download" / "version.txt", "stale version\n");
    writeFile(repo / "download" / "version.sig", "signed release statement\n");
}

TEST(WriteManifest, WritesTheExactListAndVersionAndTheLauncherReadsThemBack) {
    test::TempDir temp;
    const fs::path repo = temp / "repo";
    writeGoldenRepository(repo);

    std::vector<std::string> processed;
    // The callback gets each listed entry in list order. Its path uses backslashes.
    auto written = writeManifest(repo, [&](const ManifestEntry& e) { processed.push_back(e.path); });
    ASSERT_TRUE(written.ok()) << written.error().description;
    EXPECT_EQ(processed, (std::vector<std::string>{"a.txt", "sub\\b.bin"}));
    EXPECT_EQ(written.value().fileCount, 2u);

    const std::string manifest = readFile(repo / "download" / "client.txt");
    EXPECT_EQ(manifest, kGoldenManifest);
    EXPECT_EQ(readFile(repo / "download" / "version.txt"), kGoldenVersion);
    EXPECT_EQ(written.value().version, kGoldenVersion);

    // The launcher's parser keeps each path with the last column's hash.
    const client::ClientManifest parsed = client::parseClientManifest(std::string_view(manifest));
    EXPECT_EQ(parsed, (client::ClientManifest{{"a.txt", "900150983cd24fb0d6963f7d28e17f72"},
                                              {"sub\\b.bin", "fbbb722b47c5facd3d20e8c0d1cd8d5d"}}));
    // Writing again over its own output gives the same bytes.
    ASSERT_TRUE(writeManifest(repo).ok());
    EXPECT_EQ(readFile(repo / "download" / "client.txt"), kGoldenManifest);
}

TEST(WriteManifest, SortsByManifestPathAndKeepsNamesTheLauncherEncodes) {
    test::TempDir temp;
    const fs::path repo = temp / "repo";
    // Digits, '%', '#' and non-ASCII bytes in names must be kept as they are.
    for (const char* path : {"b.txt", "a/z.txt", "a.txt", "a/b/c.txt", "\xC3\xBCmlaut#1.txt", "100%.txt"}) {
        writeFile(repo / path, path);
    }
    auto entries = buildManifest(repo);
    ASSERT_TRUE(entries.ok()) << entries.error().description;
    std::vector<std::string> paths;
    for (const ManifestEntry& e : entries.value()) paths.push_back(e.path);
    // The order fits a byte order of the backslash paths. '1' sorts before 'a', '.' (0x2E) sorts
    // before '\\' (0x5C) so "a.txt" comes before "a\\b\\c.txt", and the 0xC3 lead byte sorts last.
    EXPECT_EQ(paths, (std::vector<std::string>{"100%.txt", "a.txt", "a\\b\\c.txt", "a\\z.txt", "b.txt",
                                               "\xC3\xBCmlaut#1.txt"}));
}

TEST(WriteManifest, RefusesNamesThatWouldNotRoundTripAndWritesNothing) {
    struct Case {
        const char* name;
        const char* reasonPart;
    };
    // Each of these names could not be read back from the list. Each must be refused, with the
    // name and the reason in the message.
    const Case cases[] = {
        {.name = "sub/with blank.txt", .reasonPart = "white space"},
        {.name = "sub/tab\there.txt", .reasonPart = "white space"},
        {.name = "back\\slash.txt", .reasonPart = "backslash"},
        {.name = "folder with blank/x.txt", .reasonPart = "white space"},
        {.name = "bell\x07.txt", .reasonPart = "control character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case keeps one case's bad file out of the next.
        test::TempDir temp;
        const fs::path repo = temp / "repo";
        writeFile(repo / "fine.txt", "fine");
        writeFile(repo / "download" / "client.txt", "published list\n");
        writeFile(repo / c.name, "data");

        auto written = writeManifest(repo);
        ASSERT_FALSE(written.ok());
        EXPECT_NE(written.error().description.find(c.name), std::string::npos) << written.error().description;
        EXPECT_NE(written.error().description.find(c.reasonPart), std::string::npos) << written.error().description;
        // The list already published stays untouched, and no version.txt is created.
        EXPECT_EQ(readFile(repo / "download" / "client.txt"), "published list\n");
        EXPECT_FALSE(fs::exists(repo / "download" / "version.txt"));
    }
}

TEST(WriteManifest, FailsOnAFolderThatIsNotThere) {
    test::TempDir temp;
    // Both a missing path and a plain file fail as a repository folder.
    EXPECT_FALSE(writeManifest(temp / "missing").ok());
    writeFile(temp / "plain-file", "x");
    EXPECT_FALSE(writeManifest(temp / "plain-file").ok());
}

// Every file of 8 MiB or more gets its block index, named by its MD5; the
// index folder itself is never listed or staged, and an index of content
// no longer published goes.
TEST(WriteManifest, WritesBlockIndexesOfLargeFilesOnly) {
    const test::TempDir temp;
    const fs::path repo = temp / "repo";
    writeFile(repo / "system64" / "Game.exe", "game");
    // 8 << 20 is 8388608 bytes, exactly 8 MiB, so pack.dat is at the threshold. small.dat, one
    // byte shorter, gets no index.
    std::string large(std::size_t{8} << 20, 'p');
    large[12345] = 'q';
    writeFile(repo / "data" / "pack.dat", large);
    writeFile(repo / "data" / "small.dat", std::string((std::size_t{8} << 20) - 1, 's'));
    // This index matches no file in the list, so writing removes it.
    writeFile(repo / "download" / "blocks" / "00000000000000000000000000000000", "an index of an old release");
    // A `download/blocks` folder below `sub` is not the index folder, so its file is listed like
    // any other.
    writeFile(repo / "sub" / "download" / "blocks" / "kept.dat", "a client file like any");

    auto written = writeManifest(repo);
    ASSERT_TRUE(written.ok()) << written.error().description;
    EXPECT_EQ(written.value().indexCount, 1U);
    const std::string digest = net::md5Hex(large);
    // `blockIndexUrlPath` gives the index's path relative to the repository, named by the file's
    // MD5.
    const fs::path indexPath = repo / client::blockIndexUrlPath(digest);
    const auto index = client::parseBlockIndex(readFile(indexPath));
    ASSERT_TRUE(index.ok()) << index.error().description;
    EXPECT_EQ(index.value().fileMd5Hex(), digest);
    EXPECT_EQ(index.value().fileLength, large.size());
    EXPECT_EQ(index.value().blockSize, client::chooseBlockSize(large.size()));
    EXPECT_FALSE(fs::exists(repo / "download" / "blocks" / "00000000000000000000000000000000"));

    const std::string list = readFile(repo / "download" / "client.txt");
    EXPECT_EQ(list.find("download\\blocks\\" + digest), std::string::npos) << list;
    EXPECT_NE(list.find("sub\\download\\blocks\\kept.dat"), std::string::npos) << list;
    // Right after writing, the list matches the files, so there is no stale reason.
    EXPECT_FALSE(staleManifestReason(repo).has_value());

    // Staging against that list sees no change, the indexes included.
    fs::copy_file(repo / "download" / "client.txt", temp / "old.txt");
    // The patch folder goes under the temp folder. With no changes none is made, even though the
    // index files exist on disk.
    auto report = stagePatch(temp / "old.txt", repo, temp.path(), "patch_x");
    ASSERT_TRUE(report.ok()) << report.error().description;
    EXPECT_TRUE(report.value().changes.empty());
}

TEST(PatchFolderName, IsTheLocalTimeInTheFixedFormat) {
    // TZ is saved so it can be restored. `tzset` makes the local-time functions read the changed
    // value.
    const char* previous = std::getenv("TZ");
    const std::string saved = previous ? previous : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    EXPECT_EQ(patchFolderName(0), "patch_19700101_000000");
    // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 in UTC.
    EXPECT_EQ(patchFolderName(1700000000), "patch_20231114_221320");
    ::setenv("TZ", "JST-9", 1);  // POSIX form: needs no time zone database
    ::tzset();
    // POSIX "JST-9" means 9 hours ahead of UTC, giving 07:13:20 on the next day.
    EXPECT_EQ(patchFolderName(1700000000), "patch_20231115_071320");
    // Only EXPECTs come before this, so the restore always runs. An unset TZ is unset again rather
    // than left empty.
    if (previous) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// SetUp writes three files, writes their list and copies it aside as the old list. Each test then
// changes the repository and stages against that copy into an empty `patches` folder.
class StagePatch : public ::testing::Test {
protected:
    test::TempDir temp;
    fs::path repo = temp / "repo";
    fs::path oldList = temp / "old-client.txt";
    fs::path patches = temp / "patches";

    void SetUp() override {
        writeFile(repo / "same.txt", "same");
        writeFile(repo / "system64" / "Game.exe", "game v1");
        writeFile(repo / "data" / "map.dat", "map v1");
        ASSERT_TRUE(writeManifest(repo).ok());
        fs::copy_file(repo / "download" / "client.txt", oldList);
        fs::create_directories(patches);
    }
};

TEST_F(StagePatch, CopiesExactlyTheAddedAndChangedFiles) {
    writeFile(repo / "system64" / "Game.exe", "game v2");
    writeFile(repo / "data" / "new" / "deeper" / "extra.dat", "extra");
    // logfile is never listed, so it is neither reported nor copied.
    writeFile(repo / "logfile", "skipped as always");

    std::vector<std::string> lines;
    StageEvents events;
    // All change events come before any folder event, in list order: "data\\..." before
    // "system64\\...".
    events.change = [&](const StagedChange& c) {
        lines.push_back((c.kind == ChangeKind::Added ? "ADD FILE: " : "UPDATE: ") + c.path);
    };
    events.folderCreated = [&](const fs::path& f) {
        // Folders are reported relative to `patches`, with '/' separators, parent before child,
        // starting with the patch folder itself.
        lines.push_back("Create folder: " + f.lexically_relative(patches).string());
    };
    auto report = stagePatch(oldList, repo, patches, "patch_20240102_030405", events);
    ASSERT_TRUE(report.ok()) << report.error().description;

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ADD FILE: data\\new\\deeper\\extra.dat",
                         "UPDATE: system64\\Game.exe",
                         "Create folder: patch_20240102_030405",
                         "Create folder: patch_20240102_030405/data",
                         "Create folder: patch_20240102_030405/data/new",
                         "Create folder: patch_20240102_030405/data/new/deeper",
                         "Create folder: patch_20240102_030405/system64",
                     }));
    const fs::path patch = patches / "patch_20240102_030405";
    std::vector<std::string> copied;
    // Only regular files are collected, and they are sorted because directory iteration order is
    // unspecified.
    for (const auto& e : fs::recursive_directory_iterator(patch)) {
        if (e.is_regular_file()) copied.push_back(e.path().lexically_relative(patch).string());
    }
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{"data/new/deeper/extra.dat", "system64/Game.exe"}));
    EXPECT_EQ(readFile(patch / "system64" / "Game.exe"), "game v2");

    // The launcher, given the new list against the stored one, downloads the same files.
    ASSERT_TRUE(writeManifest(repo).ok());
    // The new list comes first and the stored one second. The result is sorted so the check does
    // not depend on its order.
    auto changed = client::changedClientFiles(
        client::parseClientManifest(std::string_view(readFile(repo / "download" / "client.txt"))),
        client::parseClientManifest(std::string_view(readFile(oldList))));
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::string>{"data\\new\\deeper\\extra.dat", "system64\\Game.exe"}));
}

TEST_F(StagePatch, NoChangesMakeNoFolderAndAnExistingPatchFolderIsNotMixedInto) {
    auto unchanged = stagePatch(oldList, repo, patches, "patch_20240102_030405");
    ASSERT_TRUE(unchanged.ok());
    EXPECT_TRUE(unchanged.value().changes.empty());
    // Nothing changed, so no patch folder is created at all.
    EXPECT_TRUE(fs::is_empty(patches));

    writeFile(repo / "same.txt", "changed");
    // A folder of that name already holds an earlier patch. Staging must fail with file_exists and
    // copy nothing into it.
    writeFile(patches / "patch_20240102_030405" / "earlier.txt", "from an earlier patch");
    auto clash = stagePatch(oldList, repo, patches, "patch_20240102_030405");
    ASSERT_FALSE(clash.ok());
    EXPECT_TRUE(clash.error().is(std::errc::file_exists));
    EXPECT_FALSE(fs::exists(patches / "patch_20240102_030405" / "same.txt"));

    EXPECT_FALSE(stagePatch(temp / "no-such-list.txt", repo, patches, "patch_x").ok());
}

// The command line prints the lines a publisher reads, in order.
TEST(ManifestCommand, PrintsEachStep) {
    test::TempDir temp;
    const fs::path repo = temp / "repo";
    writeGoldenRepository(repo);
    writeFile(repo / "system64" / "Game.exe", "MZ");
    // The tool runs inside `temp`, so relative paths in the arguments resolve there.
    const auto runTool = [&](const std::string& arguments) { return test::runManifestTool(temp.path(), arguments); };

    auto [writeStatus, writeOutput] = runTool("write repo");
    EXPECT_EQ(writeStatus, 0);
    // Everything before the "Wrote" summary must be exactly the Processed lines.
    // system64\\Game.exe is listed while system64\\Game_bin.exe is not.
    EXPECT_EQ(writeOutput.substr(0, writeOutput.find("Wrote")),
              "Processed: a.txt\nProcessed: sub\\b.bin\nProcessed: system64\\Game.exe\n");
    fs::copy_file(repo / "download" / "client.txt", temp / "old.txt");

    writeFile(repo / "a.txt", "abcd");
    writeFile(repo / "c" / "new.txt", "new");
    auto [stageStatus, stageOutput] = runTool("stage old.txt repo");
    EXPECT_EQ(stageStatus, 0);
    std::istringstream lines(stageOutput);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // Five lines: two changes, the patch folder, its subfolder `c`, and a last line not checked
    // here.
    ASSERT_EQ(got.size(), 5u) << stageOutput;
    EXPECT_EQ(got[0], "UPDATE: a.txt");
    EXPECT_EQ(got[1], "ADD FILE: c\\new.txt");
    // The folder is named from the current local time, so only its prefix is fixed.
    EXPECT_TRUE(got[2].rfind("Create folder: patch_", 0) == 0) << got[2];
    EXPECT_EQ(got[3], got[2] + "/c");
    const std::string patchName = got[2].substr(std::string("Create folder: ").size());
    // The patch folder is made in the tool's working folder, `temp`.
    EXPECT_EQ(readFile(temp / patchName / "a.txt"), "abcd");

    // No arguments or a missing folder argument gives status 2. A folder that does not exist gives
    // status 1.
    EXPECT_EQ(runTool("").first, 2);
    EXPECT_EQ(runTool("write").first, 2);
    EXPECT_EQ(runTool("write no-such-folder").first, 1);
}

// The mistakes a publisher makes most: the wrong folder, a list that no
// longer matches its files, staging or signing out of order, swapped
// arguments. Each is caught with what to do, and nothing is written.
TEST(ManifestCommand, CatchesTheCommonMistakes) {
    test::TempDir temp;
    const fs::path repo = temp / "repo";
    writeFile(repo / "system64" / "Game.exe", "MZ");
    writeFile(repo / "data" / "map.dat", "map");
    fs::create_directories(temp / "empty");
    const auto runTool = [&](const std::string& arguments) { return test::runManifestTool(temp.path(), arguments); };

    // A folder without the game: a warning, and no 0-file list without --allow-empty.
    auto [emptyStatus, emptyOutput] = runTool("write empty");
    // Without Game.exe the write is refused with a hint, and not even a `download` folder is made.
    EXPECT_EQ(emptyStatus, 1);
    EXPECT_NE(emptyOutput.find("holds no system64/Game.exe"), std::string::npos) << emptyOutput;
    EXPECT_NE(emptyOutput.find("--allow-empty"), std::string::npos) << emptyOutput;
    EXPECT_FALSE(fs::exists(temp / "empty" / "download"));
    auto [allowedStatus, allowedOutput] = runTool("write empty --allow-empty");
    EXPECT_EQ(allowedStatus, 0) << allowedOutput;
    EXPECT_NE(allowedOutput.find("holds no system64/Game.exe"), std::string::npos) << allowedOutput;
    // With --allow-empty, the same warning is printed, but the 0-file list is written.
    EXPECT_NE(allowedOutput.find("(0 files)"), std::string::npos) << allowedOutput;

    // Staging before any list was written.
    auto [stageStatus, stageOutput] = runTool("stage repo/download/client.txt repo");
    EXPECT_EQ(stageStatus, 1);
    EXPECT_NE(stageOutput.find("run velmora-manifest write first"), std::string::npos) << stageOutput;

    ASSERT_EQ(runTool("keygen key.pem").first, 0);
    ASSERT_EQ(runTool("write repo").first, 0);
    // Swapped arguments get the right order.
    auto [swappedStatus, swappedOutput] = runTool("sign repo key.pem");
    // Status 2 marks a usage error. The message shows the right argument order.
    EXPECT_EQ(swappedStatus, 2);
    EXPECT_NE(swappedOutput.find("velmora-manifest sign key.pem repo"), std::string::npos) << swappedOutput;

    // A file changed after the list was written: the list is not signed.
    writeFile(repo / "data" / "map.dat", "new map");
    auto [staleStatus, staleOutput] = runTool("sign key.pem repo");
    EXPECT_EQ(staleStatus, 1);
    EXPECT_NE(staleOutput.find("data\\map.dat has changed"), std::string::npos) << staleOutput;
    EXPECT_NE(staleOutput.find("run velmora-manifest write first"), std::string::npos) << staleOutput;
    EXPECT_FALSE(fs::exists(repo / "download" / "version.sig"));
    // So is a listed file that is gone.
    fs::remove(repo / "data" / "map.dat");
    EXPECT_EQ(runTool("sign key.pem repo").first, 1);

    // After the list is rewritten, signing succeeds.
    ASSERT_EQ(runTool("write repo").first, 0);
    auto [signStatus, signOutput] = runTool("sign key.pem repo");
    EXPECT_EQ(signStatus, 0) << signOutput;
    EXPECT_TRUE(fs::exists(repo / "download" / "version.sig"));
}

// The single-file download: the bytes as served, progress lines that end in
// the speed (whole lines, a few seconds apart, when the output is no
// terminal), and a file that only a complete download replaces.
TEST(FetchCommand, DownloadsTheFileShowingItsProgressAndKeepsTheOldFileOnFailure) {
    test::TempDir temp;
    test::TestServer server;
    // 300 * 1024 + 7 = 307207 bytes, which is 300.007 KiB. A started kilobyte counts whole, so it
    // shows as "301 of 301 KB".
    std::string body(300 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
    server.setFile("/client.tar.gz", body);
    // About four seconds, without a length.
    server.setDrip("/slow.bin", std::string(40 * 1024, 's'), 1024, std::chrono::milliseconds(100));
    server.setStatus("/missing", 404, "not here");
    const fs::path file = temp / "saved.bin";
    // The tool is called with absolute paths, so no working folder is needed. The output goes to a
    // file, not a terminal.
    const auto fetch = [&](const std::string& path) {
        const fs::path out = temp / "out.txt";
        const std::string command = "'" VELMORA_MANIFEST_TOOL "' fetch '" + server.url(path) + "' '" + file.string() +
                                    "' > '" + out.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out));
    };
    const auto linesOf = [](const std::string& output) {
        std::vector<std::string> lines;
        std::istringstream stream(output);
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        return lines;
    };

    auto [status, output] = fetch("/client.tar.gz");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(readFile(file), body);
    // When the output is not a terminal, no '\r' is used, so each progress report is a whole line.
    EXPECT_EQ(output.find('\r'), std::string::npos) << "whole lines in a file: " << output;
    std::vector<std::string> lines = linesOf(output);
    ASSERT_GE(lines.size(), 2u) << output;
    // The second-to-last line is the final progress report, and the last is the Saved line with
    // the byte count.
    EXPECT_EQ(lines.end()[-2].rfind("301 of 301 KB, ", 0), 0u) << output;
    EXPECT_TRUE(lines.end()[-2].ends_with(" KB/s")) << output;
    EXPECT_EQ(lines.back(), "Saved " + file.string() + " (307207 bytes)");

    auto [slowStatus, slowOutput] = fetch("/slow.bin");
    EXPECT_EQ(slowStatus, 0) << slowOutput;
    lines = linesOf(slowOutput);
    // The first figures, one every three seconds, the last: never a line per report.
    EXPECT_GE(lines.size(), 3u) << slowOutput;
    EXPECT_LE(lines.size(), 4u) << slowOutput;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].ends_with(" KB/s")) << lines[i];
    EXPECT_EQ(lines.end()[-2].rfind("40 of 40 KB, ", 0), 0u) << slowOutput;

    auto [failed, failure] = fetch("/missing");
    EXPECT_EQ(failed, 1);
    EXPECT_NE(failure.find("404"), std::string::npos) << failure;
    const std::string url = server.url("/missing");
    EXPECT_EQ(failure.find(url), failure.rfind(url)) << "the URL once: " << failure;
    // The 404 leaves saved.bin holding slow.bin's 40 KiB and removes the partial file.
    EXPECT_EQ(readFile(file), std::string(40 * 1024, 's')) << "a failed download replaced the file";
    EXPECT_FALSE(fs::exists(file.string() + ".part"));
}

TEST(FetchProgressLine, ShowsKilobytesTheirRateAndWithALengthTheTimeLeft) {
    EXPECT_EQ(fetchProgressLine(0, 0.0), "0 KB, 0.0 KB/s");
    // 1536 KiB in 2 s is 768.0 KB/s.
    EXPECT_EQ(fetchProgressLine(1536 * 1024, 2.0), "1536 KB, 768.0 KB/s");
    EXPECT_EQ(fetchProgressLine(0, 0.0, 300 * 1024), "0 of 300 KB, 0.0 KB/s");
    // 200 KB remain at 50 KB/s, giving about 4 s left.
    EXPECT_EQ(fetchProgressLine(100 * 1024, 2.0, 300 * 1024), "100 of 300 KB, about 4 s left, 50.0 KB/s");
    // 29900 KB at 50 KB/s is 598 s, shown as about 10 min.
    EXPECT_EQ(fetchProgressLine(100 * 1024, 2.0, 30000 * 1024), "100 of 30000 KB, about 10 min left, 50.0 KB/s");
    // With all bytes received, the time left is omitted.
    EXPECT_EQ(fetchProgressLine(300 * 1024, 2.0, 300 * 1024), "300 of 300 KB, 150.0 KB/s");
    // A started kilobyte counts whole.
    EXPECT_EQ(fetchProgressLine(0, 0.0, 12), "0 of 1 KB, 0.0 KB/s");
    // 12 bytes in 0.01 s is 1200 B/s, or 1.17 KB/s, printed as 1.2.
    EXPECT_EQ(fetchProgressLine(12, 0.01, 12), "1 of 1 KB, 1.2 KB/s");
    // 1025 bytes starts a second kilobyte, so it shows 2 KB. The rate, 1025 B/s, rounds to 1.0.
    EXPECT_EQ(fetchProgressLine(1025, 1.0), "2 KB, 1.0 KB/s");
}

// Every file below `folder` but the tool runner's output, with its bytes.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        // out.txt is left out because the runner rewrites it on every call.
        if (it->is_regular_file() && it->path().filename() != "out.txt") {
            files[it->path().lexically_relative(folder).string()] = readFile(it->path());
        }
    }
    return files;
}

// Mistakes that would reach players unnoticed: each exits 1 with what is
// wrong, and changes nothing.
TEST(ManifestCommand, RefusesTheMistakesThatPlayersWouldPayFor) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        const char* command;
        const char* says;
    };
    // One appended byte changes the archive while the version text stays the same.
    const auto changeArchive = [](const fs::path& temp) {
        std::ofstream(temp / "server" / "download" / "macos" / "VO_CompatLayer.tar.xz", std::ios::app) << "x";
    };
    const std::vector<Case> cases = {
        {"a file the list does not name",
         [](const fs::path& temp) { writeFile(temp / "repo" / "data" / "new.dat", "n"); }, "sign key.pem repo",
         "data\\new.dat is in the repository but not in the file list"},
        {"another key", {}, "sign other.pem repo", "was not signed with this key"},
        {"another key, the public half shown", {}, "sign other.pem repo", "public half is"},
        {"a new layer archive under the same version text", changeArchive, "sign-layer key.pem server",
         "under the same version text"},
        {"a version text for an old list", {}, "stage repo/download/version.txt repo", "is not a file list"},
        {"junk for an old list", [](const fs::path& temp) { writeFile(temp / "junk.bin", std::string(4096, '\x01')); },
         "stage junk.bin repo", "is not a file list"},
        {"a folder that does not exist", {}, "write no-such-folder", "no-such-folder does not exist"},
        {"publishing with another key",
         {},
         "publish --client repo --client-to served --key other.pem",
         "was not signed with this key"},
        {"publishing a new layer under the same version text",
         {},
         "publish --layer other.tar.xz --layer-version server/download/macos/VO_CompatLayerVersion.txt "
         "--layer-to server",
         "under the same version text"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each case gets a fresh folder, and the full publishing sequence runs first. Every step
        // must exit 0 before the mistake is tried.
        test::TempDir temp;
        const auto runTool = [&](const std::string& arguments) {
            return test::runManifestTool(temp.path(), arguments);
        };
        writeFile(temp / "repo" / "system64" / "Game.exe", "MZ");
        writeFile(temp / "repo" / "data" / "map.dat", "map");
        writeFile(temp / "layer" / "wine" / "bin" / "wine64", "#!/bin/sh\n");
        fs::permissions(temp / "layer" / "wine" / "bin" / "wine64", fs::perms(0755));
        fs::create_directories(temp / "server" / "download" / "macos");
        fs::create_directories(temp / "served");
        const fs::path macos = temp / "server" / "download" / "macos";
        // `-C` stores members as `wine/...`, relative to the layer folder.
        ASSERT_EQ(std::system(("tar cJf '" + (macos / "VO_CompatLayer.tar.xz").string() + "' -C '" +
                               (temp / "layer").string() + "' wine")
                                  .c_str()),
                  0);
        fs::copy_file(macos / "VO_CompatLayer.tar.xz", temp / "other.tar.xz");
        // other.tar.xz differs from the published archive by one byte, for the publish case that
        // keeps the same version text.
        std::ofstream(temp / "other.tar.xz", std::ios::app) << "x";
        writeFile(macos / "VO_CompatLayerVersion.txt", "layer-1");
        for (const char* step :
             {"keygen key.pem", "keygen other.pem", "write repo", "sign key.pem repo", "sign-layer key.pem server",
              "publish --client repo --client-to served --key key.pem"}) {
            const auto [status, output] = runTool(step);
            ASSERT_EQ(status, 0) << step << ": " << output;
        }
        // An empty `prepare` means the command alone is the mistake.
        if (row.prepare) row.prepare(temp.path());
        const auto before = filesBelow(temp.path());
        const auto [status, output] = runTool(row.command);
        EXPECT_EQ(status, 1) << output;
        EXPECT_NE(output.find(row.says), std::string::npos) << output;
        // Every file's bytes are compared, so a refused command must have written, removed and
        // changed nothing.
        EXPECT_EQ(filesBelow(temp.path()), before) << "something changed";
    }

    // A move to a new key on purpose is signed, with a plain warning.
    test::TempDir temp;
    writeFile(temp / "repo" / "system64" / "Game.exe", "MZ");
    for (const char* step : {"keygen key.pem", "keygen other.pem", "write repo", "sign key.pem repo"}) {
        ASSERT_EQ(test::runManifestTool(temp.path(), step).first, 0) << step;
    }
    // --new-key lets a different key sign after an earlier release. It succeeds, with the warning
    // checked below.
    const auto [status, output] = test::runManifestTool(temp.path(), "sign other.pem repo --new-key");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("every launcher built with the old key will refuse this and every later release"),
              std::string::npos)
        << output;
}

}  // namespace
}  // namespace velmora::publisher
