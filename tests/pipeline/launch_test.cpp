/*
 * Tests of game-folder creation, client launch and the download thread. Each test builds a fresh
 * TempDir and, where needed, a stub wine64 loader that records how it was started. It drives one
 * pipeline call through a RunContext whose handler is a RecordingHandler, then checks the recorded
 * messages together with what the stub's record or the filesystem shows. The launch tests change
 * process-wide environment variables around the call.
 */
#include <gtest/gtest.h>

#include "pipeline/download_thread.h"
#include "pipeline/run_context.h"
#include "support/recording_handler.h"
#include "support/stub_loader.h"
#include "support/temp_dir.h"

namespace velmora::pipeline {
namespace {

namespace fs = std::filesystem;
using test::error;
using test::finished;
using test::Message;
using test::progress;
using test::RecordingHandler;
using test::TempDir;

// The factory returns the same captured handler whenever it is called, so every message of the run
// lands in the one recording the test inspects.
RunContext contextFor(const fs::path& gameFolder, const std::shared_ptr<RecordingHandler>& handler) {
    return makeRunContext(gameFolder, client::Endpoints{}, [handler] { return handler; });
}

TEST(GameFolder, CreatedOnceAndItsParentNeverCreated) {
    TempDir dir;
    test::writeFile(dir / "file", "x");
    struct Case {
        const char* name;
        fs::path gameFolder;
        bool succeeds;
    } cases[] = {
        {.name = "new", .gameFolder = dir / "VelmoraDovavi", .succeeds = true},
        {.name = "existing", .gameFolder = dir / "VelmoraDovavi", .succeeds = true},
        {.name = "parent missing", .gameFolder = dir / "missing" / "VelmoraDovavi", .succeeds = false},
        {.name = "parent is a file", .gameFolder = dir / "file" / "VelmoraDovavi", .succeeds = false},
        {.name = "a file in its place", .gameFolder = dir / "file", .succeeds = false},
    };
    // The cases share one TempDir and run in order: "existing" passes only because "new" already
    // made the folder, and "a file in its place" meets the file written above.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto handler = std::make_shared<RecordingHandler>();
        RunContext run = contextFor(c.gameFolder, handler);
        EXPECT_EQ(createGameFolder(run), c.succeeds);
        if (c.succeeds) {
            EXPECT_TRUE(fs::is_directory(c.gameFolder));
            // The player's account files live in it.
            EXPECT_EQ(fs::status(c.gameFolder).permissions(), fs::perms::owner_all);
            EXPECT_TRUE(handler->messages().empty());
        } else {
            const auto messages = handler->messages();
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].text, "Game folder could not be created");
            ASSERT_TRUE(messages[0].info.has_value());
            EXPECT_NE(messages[0].info->find(c.gameFolder.string()), std::string::npos) << *messages[0].info;
            // Checked for every failing case, not only "parent missing", so no failure may create
            // a parent folder on the way.
            EXPECT_FALSE(fs::exists(dir / "missing"));
        }
    }
}

TEST(LaunchClient, StartsTheLoaderWithArgumentsEnvironmentAndFreshLogs) {
    TempDir dir;
    const fs::path game = dir / "VelmoraDovavi";
    fs::create_directories(game / "client" / "system64");
    test::writeStubLoader(game / "wine" / "bin" / "wine64", dir / "record.txt");
    // Both old logs are longer than the stub's output, so a log reopened without truncation would
    // keep the tail of the old text and fail the comparisons below.
    test::writeFile(game / "stdout.txt", "output of an earlier game run that is longer than the new one\n");
    test::writeFile(game / "stderr.txt", "errors of an earlier game run that are longer than the new ones\n");
    ::setenv("USER", "player", 1);
    // Another Wine build's parts must not reach the bundled loader; the
    // player's own settings (overrides, a HUD, sync options) must.
    const std::vector<std::pair<const char*, const char*>> inherited = {
        {"WINELOADER", "/opt/other-wine/bin/wine"},  {"WINESERVER", "/opt/other-wine/bin/wineserver"},
        {"WINEDLLPATH", "/opt/other-wine/lib/wine"}, {"WINEESYNC", "1"},
        {"WINEDLLOVERRIDES", "d3d11=n,b"},           {"DXVK_HUD", "fps"},
    };
    // Set before the launch so the loader inherits them: the three WINELOADER, WINESERVER and
    // WINEDLLPATH must be gone from its environment, and the other three must arrive unchanged.
    for (const auto& [name, value] : inherited) ::setenv(name, value, 1);

    auto handler = std::make_shared<RecordingHandler>();
    RunContext run = contextFor(game, handler);
    launchClient(run);
    // Exactly these two messages: the launch step at 100 of 100, then finished, with nothing
    // between or after them.
    EXPECT_EQ(handler->messages(), (std::vector<Message>{progress(100, 100, "Launching client"), finished()}));

    auto record = test::readStubRecord(dir / "record.txt");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->workingDirectory, (game / "client").string());
    EXPECT_EQ(record->arguments,
              (std::vector<std::string>{(game / "client" / "system64" / "Game.exe").string(), "startgame"}));
    // USER was set to "player" above, so this shows the launcher replaces the caller's value
    // instead of passing it through.
    EXPECT_EQ(record->environment["USER"], "Velmora");
    EXPECT_EQ(record->environment["WINEPREFIX"], (game / "wineprefix").string());
    EXPECT_EQ(record->environment["WINEDEBUG"], "-all,err+all");
    EXPECT_EQ(record->environment["PATH"], std::getenv("PATH"));  // the rest is inherited
    for (const char* removed : {"WINELOADER", "WINESERVER", "WINEDLLPATH"}) {
        EXPECT_EQ(record->environment.count(removed), 0u) << removed;
    }
    EXPECT_EQ(record->environment["WINEESYNC"], "1");
    EXPECT_EQ(record->environment["WINEDLLOVERRIDES"], "d3d11=n,b");
    EXPECT_EQ(record->environment["DXVK_HUD"], "fps");
    // Unset here so later tests in this process do not inherit them; USER stays as set.
    for (const auto& [name, value] : inherited) ::unsetenv(name);

    // The logs hold this start's output only.
    for (int i = 0; i < 500 && test::readFile(game / "stderr.txt") != "stub stderr\n"; ++i) ::usleep(10000);
    // The loop above polls up to 500 times at 10 ms, about five seconds, until stderr holds the
    // stub's text, so these checks do not race the stub's writes.
    EXPECT_EQ(test::readFile(game / "stdout.txt"), "stub stdout\n");
    EXPECT_EQ(test::readFile(game / "stderr.txt"), "stub stderr\n");
    // Each log is readable and writable by its owner only.
    for (const char* log : {"stdout.txt", "stderr.txt"}) {
        EXPECT_EQ(fs::status(game / log).permissions(), fs::perms::owner_read | fs::perms::owner_write) << log;
    }
}

TEST(LaunchClient, MissingLoaderFailsWithoutFinishing) {
    TempDir dir;
    const fs::path game = dir / "VelmoraDovavi";
    fs::create_directories(game / "client");
    auto handler = std::make_shared<RecordingHandler>();
    RunContext run = contextFor(game, handler);
    launchClient(run);

    // Without wine64 the launch step is still announced, then exactly one Error whose info names
    // the loader; no finished message follows it.
    const auto messages = handler->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], progress(100, 100, "Launching client"));
    EXPECT_EQ(messages[1].kind, Message::Kind::Error);
    EXPECT_EQ(messages[1].text, "Client launch failed");
    ASSERT_TRUE(messages[1].info.has_value());
    EXPECT_NE(messages[1].info->find("wine64"), std::string::npos) << *messages[1].info;
}

// A receiver released while the run is under way (a window closed during a
// download) must turn the remaining messages into no-ops, not into a crash.
TEST(DownloadThread, ReceiverReleasedDuringARunIsHarmless) {
    TempDir dir;
    auto handler = std::make_shared<RecordingHandler>();
    client::Endpoints endpoints{.compatServer = "http://127.0.0.1:1",
                                .clientRawBaseUrl = "http://127.0.0.1:1",
                                .clientArchiveUrl = "http://127.0.0.1:1/a.tar.gz",
                                .caFile = {}};
    auto thread = std::make_unique<DownloadThread>(handler, dir / "VelmoraDovavi", endpoints);
    EXPECT_EQ(thread->progressHandler(), handler);
    // The weak pointer shows that the thread holds no strong reference: once the test drops its
    // own, the handler expires and progressHandler() returns null.
    std::weak_ptr<RecordingHandler> watch = handler;
    handler.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(thread->progressHandler(), nullptr);
    thread->main();  // runs to its end with nobody listening

    // And a started thread may outlive the DownloadThread object itself.
    auto second = std::make_shared<RecordingHandler>();
    // The parent "missing" does not exist, so this run ends early at game-folder creation, with no
    // network involved.
    auto detached = std::make_unique<DownloadThread>(second, dir / "missing" / "VelmoraDovavi", endpoints);
    detached->start();
    // Destroyed right after start(), while its thread still runs; the messages below must still
    // reach the handler, from "Preparing" first to the folder error last.
    detached.reset();
    ASSERT_TRUE(second->waitForEnd());
    EXPECT_EQ(second->messages().front(), progress(0, 100, "Preparing"));
    EXPECT_EQ(second->messages().back().text, "Game folder could not be created");
}

}  // namespace
}  // namespace velmora::pipeline
