// The console front-end as a player would run it: a real child process
// against a local mirror on 127.0.0.1, with a stub wine64 standing in for
// the compatibility layer's loader.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "e2e_support.h"
#include "platform/file_lock.h"
#include "support/fixtures.h"
#include "support/stub_loader.h"
#include "support/temp_dir.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

const std::vector<std::string> kUpToDateLines = {"Preparing", "Checking compatibility layer version",
                                                 "Checking client version", "Launching client"};
const std::vector<std::string> kFullUpdateSteps = {"Preparing",
                                                   "Checking compatibility layer version",
                                                   "Extracting compatibility layer",
                                                   "Checking client version",
                                                   "Setting up the compatibility layer",
                                                   "Launching client"};
constexpr const char* kCompatVersionPath = "/download/macos/VO_CompatLayerVersion.txt";
constexpr const char* kCompatArchivePath = "/download/macos/VO_CompatLayer.tar.xz";

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool anyLineStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return startsWith(l, prefix); });
}

class LauncherEndToEnd : public ::testing::Test {
protected:
    test::TempDir temp;
    fs::path gameFolder = temp / "game";
    fs::path clientFolder = gameFolder / "client";
    fs::path stubRecord = temp / "stub-record.txt";
    Mirror mirror{temp / "mirror"};

    void SetUp() override { mirror.publishCompatLayer("layer-1\n", "", stubRecord); }

    RunResult run() { return runLauncher(gameFolder, mirror, temp.path(), stubRecord); }

    // Publishes `files` and installs them with a successful run.
    void install(const FileTree& files) {
        mirror.publishClient(files);
        const RunResult result = run();
        ASSERT_EQ(result.exitCode, 0) << result.stderrText;
        mirror.clearRequests();
    }

    std::string publishedManifest() const { return readFile(mirror.repository() / "download" / "client.txt"); }
    std::string publishedVersion() const { return readFile(mirror.repository() / "download" / "version.txt"); }

    // Requests below the client repository's raw base, relative to it.
    std::vector<std::string> rawRequests() const {
        std::vector<std::string> raw;
        const std::string prefix = mirror.clientRawPath() + "/";
        for (const std::string& path : mirror.requests()) {
            if (startsWith(path, prefix)) raw.push_back(path.substr(prefix.size()));
        }
        return raw;
    }

    int requestCount(const std::string& path) const {
        const auto all = mirror.requests();
        return static_cast<int>(std::count(all.begin(), all.end(), path));
    }
};

struct InstallCase {
    const char* name;
    int files;
    bool archiveMode;
};

class FirstInstall : public LauncherEndToEnd, public ::testing::WithParamInterface<InstallCase> {};

// A first install in either mode, then a second run that finds everything current.
TEST_P(FirstInstall, InstallsEveryPublishedFileThenFindsItUpToDate) {
    const InstallCase& c = GetParam();
    mirror.publishClient(makeClientFiles(c.files));

    const RunResult first = run();
    ASSERT_EQ(first.exitCode, 0) << first.stderrText;
    EXPECT_EQ(first.stderrText, "");
    EXPECT_EQ(stepLines(first.stdoutLines), kFullUpdateSteps);
    EXPECT_TRUE(anyLineStartsWith(first.stdoutLines, "Updating compatibility layer ("));
    EXPECT_TRUE(anyLineStartsWith(first.stdoutLines, "Updating client ("));

    EXPECT_EQ(requestCount(mirror.archivePath()), c.archiveMode ? 1 : 0);
    // File by file: the version check, the manifest, every file; the state
    // files are written from the first two, never fetched again.
    EXPECT_EQ(rawRequests().size(), c.archiveMode ? 2u : static_cast<std::size_t>(c.files) + 2);

    EXPECT_EQ(filesNotMatching(clientFolder, publishedManifest()), std::vector<std::string>{});
    EXPECT_EQ(readFile(clientFolder / "download" / "client.txt"), publishedManifest());
    EXPECT_EQ(readFile(clientFolder / "download" / "version.txt"), publishedVersion());
    EXPECT_EQ(readFile(gameFolder / "CompatLayer_Version"), "layer-1\n");
    for (const char* transient : {"CompatLayer.tar.xz", "client.tar.gz", "velmora-online-game-client-main"}) {
        EXPECT_FALSE(fs::exists(gameFolder / transient)) << transient;
    }

    auto record = test::readStubRecord(stubRecord);
    ASSERT_TRUE(record.has_value()) << "wine64 was not started";
    EXPECT_EQ(record->arguments,
              (std::vector<std::string>{(clientFolder / "system64" / "Game.exe").string(), "startgame"}));
    EXPECT_EQ(fs::path(record->workingDirectory), clientFolder);
    EXPECT_EQ(record->environment["USER"], "Velmora");
    EXPECT_EQ(record->environment["WINEPREFIX"], (gameFolder / "wineprefix").string());

    mirror.clearRequests();
    const RunResult second = run();
    ASSERT_EQ(second.exitCode, 0) << second.stderrText;
    EXPECT_EQ(second.stdoutLines, kUpToDateLines);
    // The two version texts, asked for together (in either order), and nothing else.
    std::vector<std::string> asked = mirror.requests();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{kCompatVersionPath, mirror.clientRawPath() + "/download/version.txt"}));
    EXPECT_TRUE(test::readStubRecord(stubRecord).has_value());
}

// 499 published files make 501 list entries: the smallest archive-mode install.
INSTANTIATE_TEST_SUITE_P(Modes, FirstInstall,
                         ::testing::Values(InstallCase{.name = "FileByFile", .files = 40, .archiveMode = false},
                                           InstallCase{.name = "Archive", .files = 520, .archiveMode = true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LauncherEndToEnd, ThreeChangedFilesAreAllThatIsDownloaded) {
    FileTree files = makeClientFiles(40);
    install(files);
    writeFile(clientFolder / "settings" / "player.ini", "remember=me\n");

    files["data/names/100%.txt"] += " changed";
    files["data/group01/file0008.dat"] = "new content";
    files["data/new_folder/more/extra.dat"] = "a file in folders that do not exist yet";
    mirror.publishClient(files);

    const RunResult result = run();
    ASSERT_EQ(result.exitCode, 0) << result.stderrText;

    std::vector<std::string> raw = rawRequests();
    ASSERT_EQ(raw.size(), 5u) << ::testing::PrintToString(raw);
    EXPECT_EQ((std::vector<std::string>{raw[0], raw[1]}),
              (std::vector<std::string>{"download/version.txt", "download/client.txt"}));
    std::vector<std::string> changed(raw.begin() + 2, raw.end());
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::string>{"data/group01/file0008.dat", "data/names/100%.txt",
                                                 "data/new_folder/more/extra.dat"}));
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::string>{"data/group01/file0008.dat", "data/names/100%.txt",
                                                 "data/new_folder/more/extra.dat"}));
    EXPECT_EQ(requestCount(kCompatArchivePath), 0);

    EXPECT_EQ(filesNotMatching(clientFolder, publishedManifest()), std::vector<std::string>{});
    EXPECT_EQ(readFile(clientFolder / "download" / "version.txt"), publishedVersion());
    EXPECT_EQ(readFile(clientFolder / "settings" / "player.ini"), "remember=me\n");
}

TEST_F(LauncherEndToEnd, NewCompatLayerVersionReinstallsTheLayerAndDropsThePrefix) {
    mirror.publishCompatLayer("layer-1\n", "", stubRecord, 64 * 1024);
    install(makeClientFiles(10));
    ASSERT_TRUE(fs::exists(gameFolder / "wine" / "lib" / "bulk.bin"));
    writeFile(gameFolder / "wineprefix" / "drive_c" / "users" / "Velmora" / "saved.dat", "old prefix");

    // Only line ends differ: the marker is compared and stored byte for byte.
    mirror.publishCompatLayer("layer-2\r\n", "", stubRecord);
    const RunResult result = run();
    ASSERT_EQ(result.exitCode, 0) << result.stderrText;
    EXPECT_EQ(stepLines(result.stdoutLines), kFullUpdateSteps);

    // The old prefix went with the old layer; a new one was set up for the new layer.
    EXPECT_FALSE(fs::exists(gameFolder / "wineprefix" / "drive_c" / "users" / "Velmora" / "saved.dat"));
    EXPECT_TRUE(fs::is_directory(gameFolder / "wineprefix"));
    EXPECT_EQ(readFile(gameFolder / ".launcher" / "prefix-ready"), "layer-2\r\n");
    EXPECT_FALSE(fs::exists(gameFolder / "wine" / "lib" / "bulk.bin")) << "a file of the old layer survived";
    EXPECT_EQ(readFile(gameFolder / "wine" / "VERSION"), "layer-2\r\n");
    EXPECT_EQ(readFile(gameFolder / "CompatLayer_Version"), "layer-2\r\n");
    EXPECT_EQ(requestCount(kCompatArchivePath), 1);
    // The client's version text came alongside the layer's, and is asked for
    // again after the layer update (a release may have come out meanwhile);
    // nothing else: the client was current.
    EXPECT_EQ(rawRequests(), (std::vector<std::string>{"download/version.txt", "download/version.txt"}))
        << "the client was current";
    EXPECT_TRUE(test::readStubRecord(stubRecord).has_value());
}

struct OutageCase {
    const char* name;
    void (*breakMirror)(Mirror&);
    // The message line, then the detail, which names the URL that failed.
    const char* message;
    const char* detailStart;
};

class MirrorOutage : public LauncherEndToEnd, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(MirrorOutage, ReportsTheFailureAndChangesNothing) {
    const OutageCase& c = GetParam();
    install(makeClientFiles(10));
    // A newer client is published, so the run has something to fetch.
    mirror.publishClient(makeClientFiles(12, "v2"));
    const auto before = snapshot(gameFolder);

    c.breakMirror(mirror);
    const RunResult result = run();
    EXPECT_EQ(result.exitCode, 1);
    const std::string expectedStart = std::string(c.message) + "\n" + c.detailStart;
    EXPECT_EQ(result.stderrText.rfind(expectedStart, 0), 0u) << result.stderrText;
    // The message, what happened and what to do, the technical reason.
    EXPECT_EQ(std::count(result.stderrText.begin(), result.stderrText.end(), '\n'), 3) << result.stderrText;
    EXPECT_EQ(std::find(result.stdoutLines.begin(), result.stdoutLines.end(), "Launching client"),
              result.stdoutLines.end());
    EXPECT_EQ(snapshot(gameFolder), before);
    EXPECT_FALSE(fs::exists(stubRecord)) << "the game was started";
}

INSTANTIATE_TEST_SUITE_P(
    Outages, MirrorOutage,
    ::testing::Values(
        OutageCase{.name = "WholeMirrorDown",
                   .breakMirror = [](Mirror& m) { m.stop(); },
                   .message = "Compatibility layer version could not be fetched",
                   .detailStart = "The update server could not be reached (connection refused). Check "
                                  "the connection and run the launcher again, or with --offline-fallback.\nCouldn't "
                                  "connect to server (http://127.0.0.1:"},
        // The repository answers every path with a 404 page: the page is no
        // version and no manifest.
        OutageCase{.name = "ClientRepositoryGone",
                   .breakMirror = [](Mirror& m) { fs::remove_all(m.repository()); },
                   .message = "Game update could not be downloaded",
                   .detailStart = "Server hash query error. The update server does not have a file "
                                  "the launcher needs (not found). Try again later; if this goes on, "
                                  "contact support.\nThe requested URL returned error: 404 ("}),
    [](const auto& info) { return std::string(info.param.name); });

class KilledUpdate : public LauncherEndToEnd, public ::testing::WithParamInterface<int> {};

// An update is killed (SIGKILL) at a point chosen by the seed: while one of
// its requests waits for an answer, or a moment after one, which lands in a
// download, the extraction of either archive, or the merge of the client.
// The next run must complete it.
TEST_P(KilledUpdate, IsCompletedByTheNextRun) {
    const int seed = GetParam();
    std::mt19937 random(static_cast<unsigned>(seed));
    constexpr std::size_t kLayerBulk = 4 * 1024 * 1024;
    mirror.publishCompatLayer("layer-1", "", stubRecord, kLayerBulk);
    const FileTree v1 = makeClientFiles(520, "v1");
    install(v1);

    // Odd seeds publish a client that changed throughout (archive mode over
    // the installed client), even seeds one with six changed files.
    const bool archiveMode = seed % 2 == 1;
    FileTree v2 = archiveMode ? makeClientFiles(520, "v2") : v1;
    if (!archiveMode) {
        int n = 0;
        for (auto& [path, content] : v2) {
            if (n++ % 90 == 0) content += " v2";
        }
    }
    mirror.publishCompatLayer("layer-2", "", stubRecord, kLayerBulk);
    mirror.publishClient(v2);

    // Compat version and archive, client version and manifest, then the
    // archive or the changed files (the state files are not fetched again).
    const int expectedRequests = archiveMode ? 5 : 4 + 6;
    const int killRequest = std::uniform_int_distribution<int>(1, expectedRequests)(random);
    // The whole update takes some tens of milliseconds here; short delays
    // land inside it.
    const int delayUs = std::uniform_int_distribution<int>(0, 2)(random) == 0
                            ? 0
                            : std::uniform_int_distribution<int>(200, 30000)(random);

    std::atomic<int> seen{0};
    std::atomic<bool> released{false};
    std::atomic<std::int64_t> triggeredAt{0};
    mirror.setRequestHook([&](const std::string&) {
        if (++seen != killRequest) return;
        triggeredAt = std::chrono::steady_clock::now().time_since_epoch().count();
        if (delayUs != 0) return;
        // Hold the answer back until the launcher is dead.
        (void)test::waitFor([&] { return released.load(); }, std::chrono::seconds(10), "the launcher's death",
                            std::chrono::milliseconds(1));
    });

    fs::remove(stubRecord);
    RunResult killed;
    {
        LauncherProcess launcher(launcherArguments(gameFolder, mirror), temp.path());
        killed =
            launcher.wait(std::chrono::seconds(120), [&]() -> std::optional<std::chrono::steady_clock::time_point> {
                const std::int64_t at = triggeredAt;
                if (at == 0) return std::nullopt;
                return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at)) +
                       std::chrono::microseconds(delayUs);
            });
    }
    released = true;
    mirror.setRequestHook({});
    if (std::find(killed.stdoutLines.begin(), killed.stdoutLines.end(), "Launching client") !=
        killed.stdoutLines.end()) {
        // Killed at the launch: the game may have been started all the same.
        test::readStubRecord(stubRecord, 2);
    }
    RecordProperty("kill_request", killRequest);
    RecordProperty("kill_delay_us", delayUs);
    RecordProperty("killed", killed.killed ? 1 : 0);
    if (delayUs == 0) {
        EXPECT_TRUE(killed.killed) << "request " << killRequest << " never came";
    }

    // A prefix set-up or a game that the killed run started holds the game
    // folder until it has ended by itself.
    EXPECT_TRUE(test::waitFor([&] { return !platform::isLockHeld(gameFolder / ".launcher" / "game-running").value(); },
                              std::chrono::seconds(60), "the end of what the killed run started"));
    const RunResult rerun = run();
    ASSERT_EQ(rerun.exitCode, 0) << "killed at request " << killRequest << " + " << delayUs << " us\n"
                                 << rerun.stderrText;
    ASSERT_FALSE(rerun.stdoutLines.empty());
    EXPECT_EQ(rerun.stdoutLines.back(), "Launching client");
    EXPECT_EQ(filesNotMatching(clientFolder, publishedManifest()), std::vector<std::string>{})
        << "killed at request " << killRequest << " + " << delayUs << " us";
    EXPECT_EQ(readFile(clientFolder / "download" / "client.txt"), publishedManifest());
    EXPECT_EQ(readFile(gameFolder / "CompatLayer_Version"), "layer-2");
    EXPECT_EQ(readFile(gameFolder / "wine" / "VERSION"), "layer-2");
    EXPECT_EQ(fs::file_size(gameFolder / "wine" / "lib" / "bulk.bin"), kLayerBulk);
    EXPECT_TRUE(test::readStubRecord(stubRecord).has_value());
}

INSTANTIATE_TEST_SUITE_P(Seeds, KilledUpdate, ::testing::Range(1, 9));

}  // namespace
}  // namespace velmora::e2e
