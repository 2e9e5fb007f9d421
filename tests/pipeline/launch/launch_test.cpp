#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "pipeline/launch/game_end.h"
#include "pipeline/run/download_thread.h"
#include "pipeline/run/game_folder.h"
#include "pipeline/run/run_context.h"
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
            EXPECT_FALSE(fs::exists(dir / "missing"));
        }
    }
}

TEST(LaunchClient, StartsTheLoaderWithArgumentsEnvironmentAndFreshLogs) {
    TempDir dir;
    const fs::path game = dir / "VelmoraDovavi";
    fs::create_directories(game / "client" / "system64");
    test::writeStubLoader(game / "wine" / "bin" / "wine64", dir / "record.txt");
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
    for (const auto& [name, value] : inherited) ::setenv(name, value, 1);

    auto handler = std::make_shared<RecordingHandler>();
    RunContext run = contextFor(game, handler);
    launchClient(run);
    // Nothing set the prefix up before: the launch does, first.
    EXPECT_EQ(handler->messages(), (std::vector<Message>{progress(-1, 100, "Setting up the compatibility layer"),
                                                         progress(100, 100, "Launching client"), finished()}));

    auto record = test::readStubRecord(dir / "record.txt");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->workingDirectory, (game / "client").string());
    EXPECT_EQ(record->arguments,
              (std::vector<std::string>{(game / "client" / "system64" / "Game.exe").string(), "startgame"}));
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
    for (const auto& [name, value] : inherited) ::unsetenv(name);

    // The logs hold this start's output only.
    for (int i = 0; i < 500 && test::readFile(game / "stderr.txt") != "stub stderr\n"; ++i) ::usleep(10000);
    EXPECT_EQ(test::readFile(game / "stdout.txt"), "stub stdout\n");
    EXPECT_EQ(test::readFile(game / "stderr.txt"), "stub stderr\n");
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

    // Without a loader the prefix cannot be set up either.
    const auto messages = handler->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, Message::Kind::Error);
    EXPECT_EQ(messages[0].text, "Compatibility layer could not be set up");
    ASSERT_TRUE(messages[0].info.has_value());
    EXPECT_NE(messages[0].info->find("wine64"), std::string::npos) << *messages[0].info;
    EXPECT_FALSE(fs::exists(game / ".launcher" / "prefix-ready"));
}

// A game that ends with an error right after its start fails the run, with
// the end of what it wrote to standard error, shown safely.
TEST(LaunchClient, AGameThatStopsAtStartFailsTheRun) {
    std::string manyLines;
    for (int i = 1; i <= 8; ++i) manyLines += "line " + std::to_string(i) + "\n";
    const std::string longLine(3000, 'x');
    struct Case {
        const char* name;
        test::StubBehaviour game;
        std::string detail;
    } cases[] = {
        {.name = "exit status, without Wine's own diagnostics",
         .game = {.gameError = "0024:err:module:import_dll Library d3d11.dll not found\nfixme:ntdll:stub\n"
                               "err:seh:setup_exception stack overflow\nfatal: no d3d11",
                  .gameStatus = 3},
         .detail = "The game stopped at start with exit status 3\nfatal: no d3d11"},
        {.name = "signal",
         .game = {.gameError = "about to crash", .gameSignal = 11},
         .detail = "The game stopped at start by signal 11\nabout to crash"},
        {.name = "the last five lines",
         .game = {.gameError = manyLines, .gameStatus = 1},
         .detail = "The game stopped at start with exit status 1\nline 4\nline 5\nline 6\nline 7\nline 8"},
        {.name = "control bytes",
         .game = {.gameError = "\x1b[31mred\x07\ttab", .gameStatus = 2},
         .detail = "The game stopped at start with exit status 2\n\\x1B[31mred\\x07\\x09tab"},
        {.name = "C1 controls and direction overrides",
         .game = {.gameError = "\xC2\x9B"
                               "2J\xE2\x80\xAEtxt.exe",
                  .gameStatus = 2},
         .detail = "The game stopped at start with exit status 2\n\\xC2\\x9B2J\\xE2\\x80\\xAEtxt.exe"},
        {.name = "at most 1 KiB",
         .game = {.gameError = "first\n" + longLine, .gameStatus = 4},
         .detail = "The game stopped at start with exit status 4\n" + longLine.substr(0, 1024)},
    };
    for (const Case& c : cases) {
        // Started directly, and through the watcher that records its end.
        for (const std::string watcher : {"", VELMORA_GAME_WATCHER_PATH}) {
            SCOPED_TRACE(std::string(c.name) + (watcher.empty() ? "" : ", watched"));
            TempDir dir;
            const fs::path game = dir / "VelmoraDovavi";
            fs::create_directories(game / "client");
            test::writeStubLoader(game / "wine" / "bin" / "wine64", dir / "record.txt", c.game);
            auto handler = std::make_shared<RecordingHandler>();
            RunContext run = contextFor(game, handler);
            run.endpoints.gameWatcher = watcher;
            // Long enough for any start on a busy machine: the game's end cuts it short.
            run.endpoints.startCheck = std::chrono::seconds(60);
            const auto started = std::chrono::steady_clock::now();
            launchClient(run);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
            ASSERT_FALSE(handler->messages().empty());
            EXPECT_EQ(handler->messages().back(), error("Client launch failed", c.detail));
            // Told now, so not again when the launcher next opens.
            EXPECT_FALSE(takeUnexpectedEnd(game));
        }
    }
}

// A game that ends after the start check, under the watcher, is told the
// next time the launcher opens, once, when it ended with an error or a
// signal other than a logout's or a shutdown's; the game folder is free then.
TEST(LaunchClient, AnEndAfterTheStartCheckIsToldOnceWhenUnexpected) {
    struct Case {
        const char* name;
        test::StubBehaviour game;
        std::optional<std::string> message;
    } cases[] = {
        {.name = "exit status",
         .game = {.gameError = "0024:err:d3d:wined3d_dll_init oops\nfatal: shader cache corrupt", .gameStatus = 3},
         .message = "The game stopped unexpectedly last time (exit status 3)"},
        {.name = "crash signal",
         .game = {.gameError = "fatal: shader cache corrupt", .gameSignal = SIGSEGV},
         .message = "The game stopped unexpectedly last time (signal 11)"},
        {.name = "clean end", .game = {.gameError = "fatal: shader cache corrupt"}, .message = std::nullopt},
        {.name = "SIGTERM",
         .game = {.gameError = "fatal: shader cache corrupt", .gameSignal = SIGTERM},
         .message = std::nullopt},
        {.name = "SIGHUP",
         .game = {.gameError = "fatal: shader cache corrupt", .gameSignal = SIGHUP},
         .message = std::nullopt},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path game = dir / "VelmoraDovavi";
        fs::create_directories(game / "client");
        c.game.gameSeconds = 0.5;
        test::writeStubLoader(game / "wine" / "bin" / "wine64", dir / "record.txt", c.game);
        auto handler = std::make_shared<RecordingHandler>();
        RunContext run = contextFor(game, handler);
        run.endpoints.gameWatcher = VELMORA_GAME_WATCHER_PATH;
        run.endpoints.startCheck = std::chrono::milliseconds(100);
        fs::create_directories(game / "wineprefix");
        test::writeFile(game / ".launcher" / "prefix-ready", "");
        test::writeFile(game / "CompatLayer_Version", "");
        launchClient(run);
        ASSERT_EQ(handler->messages().back(), finished());
        const fs::path record = game / ".launcher" / "game-end";
        for (int i = 0; i < 1000 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(record));
        EXPECT_FALSE(isGameRunning(game));
        const std::optional<UnexpectedEnd> told = takeUnexpectedEnd(game);
        ASSERT_EQ(told.has_value(), c.message.has_value());
        if (told) {
            EXPECT_EQ(told->message, *c.message);
            EXPECT_EQ(told->detail, "fatal: shader cache corrupt\nThe logs are in " + game.string());
        }
        EXPECT_FALSE(takeUnexpectedEnd(game)) << "told twice";
    }
}

// The record of the game's end is read as untrusted: anything but "exit N"
// (N up to 255) or "signal N" is no record, and is dropped when taken.
TEST(LaunchClient, AGameEndRecordIsReadAsUntrusted) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"exit 7", "The game stopped unexpectedly last time (exit status 7)"},
        {"signal 6", "The game stopped unexpectedly last time (signal 6)"},
        {"exit 256", std::nullopt},
        {"exit -1", std::nullopt},
        {"signal 1234", std::nullopt},
        {"exit 7\n", std::nullopt},
        {"crash 7", std::nullopt},
        {"", std::nullopt},
        {std::string(100, '7'), std::nullopt},
    };
    for (const auto& [record, message] : cases) {
        SCOPED_TRACE(record);
        TempDir dir;
        test::writeFile(dir / ".launcher" / "game-end", record);
        const std::optional<UnexpectedEnd> told = takeUnexpectedEnd(dir.path());
        EXPECT_EQ(told ? std::optional<std::string>(told->message) : std::nullopt, message);
        EXPECT_FALSE(fs::exists(dir / ".launcher" / "game-end"));
    }
}

// A game that goes on running past the check, or ends well within it, is a
// successful start; the check ends at once when the game ends.
TEST(LaunchClient, TheStartIsWatchedForTheStartCheckOnly) {
    struct Case {
        const char* name;
        test::StubBehaviour game;
        std::chrono::milliseconds startCheck;
        std::chrono::milliseconds atLeast;
    } cases[] = {
        {.name = "runs on",
         .game = {.gameSeconds = 20},
         .startCheck = std::chrono::milliseconds(500),
         .atLeast = std::chrono::milliseconds(500)},
        {.name = "hands over", .game = {}, .startCheck = std::chrono::seconds(60), .atLeast = {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path game = dir / "VelmoraDovavi";
        fs::create_directories(game / "client");
        test::writeStubLoader(game / "wine" / "bin" / "wine64", dir / "record.txt", c.game);
        auto handler = std::make_shared<RecordingHandler>();
        RunContext run = contextFor(game, handler);
        run.endpoints.startCheck = c.startCheck;
        fs::create_directories(game / "wineprefix");
        test::writeFile(game / ".launcher" / "prefix-ready", "");
        test::writeFile(game / "CompatLayer_Version", "");
        const auto started = std::chrono::steady_clock::now();
        launchClient(run);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(handler->messages(), (std::vector<Message>{progress(100, 100, "Launching client"), finished()}));
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, std::chrono::seconds(15));
    }
}

// Each start moves the previous start's two logs to logs/, named by its
// time, and logs/ keeps the latest five starts.
TEST(LaunchClient, EarlierStartsLogsAreKept) {
    TempDir dir;
    const fs::path game = dir / "VelmoraDovavi";
    fs::create_directories(game / "client");
    test::writeStubLoader(game / "wine" / "bin" / "wine64", dir / "record.txt");
    // A link in the place of logs/ is not followed.
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", game / "logs");
    for (int start = 1; start <= 7; ++start) {
        auto handler = std::make_shared<RecordingHandler>();
        RunContext run = contextFor(game, handler);
        launchClient(run);
        ASSERT_EQ(handler->messages().back(), finished());
        // What the game of this start wrote, to tell the starts apart.
        test::writeFile(game / "stdout.txt", "out " + std::to_string(start));
        test::writeFile(game / "stderr.txt", "err " + std::to_string(start));
        if (start == 6) {
            // Six starts: the five before the latest, each with its pair.
            EXPECT_EQ(std::distance(fs::directory_iterator(game / "logs"), fs::directory_iterator()), 10);
        }
    }
    EXPECT_FALSE(fs::is_symlink(game / "logs"));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    EXPECT_EQ(fs::status(game / "logs").permissions(), fs::perms::owner_all);
    std::map<std::string, std::string> kept;
    for (const auto& entry : fs::directory_iterator(game / "logs")) {
        const std::string name = entry.path().filename().string();
        kept[name] = test::readFile(entry.path());
        EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write) << name;
        // "<UTC %Y%m%dT%H%M%SZ>[-n]-stdout.txt" or "-stderr.txt"
        EXPECT_TRUE(name.size() >= 27 && name[8] == 'T' && name[15] == 'Z') << name;
    }
    // Seven starts: the logs of the six before the latest were moved, the
    // five latest of them kept.
    std::multiset<std::string> contents;
    for (const auto& [name, text] : kept) contents.insert(text);
    EXPECT_EQ(contents, (std::multiset<std::string>{"out 2", "err 2", "out 3", "err 3", "out 4", "err 4", "out 5",
                                                    "err 5", "out 6", "err 6"}));
    for (const auto& [name, text] : kept) {
        EXPECT_EQ(name.ends_with("-stdout.txt"), text.starts_with("out")) << name;
    }
    const std::string lastStart = test::readFile(game / ".launcher" / "last-start");
    EXPECT_EQ(lastStart.size(), 16u) << lastStart;
}

// A prefix moved aside is named by the time of the move, the first name
// free for it: the latest move keeps its prefix and removes the ones moved
// before, even when the clock stood still or went back. Nothing else in the
// launcher's folder goes, and no link in a prefix is followed.
TEST(PrefixSetAside, TheLatestMoveIsKeptWhateverTheClockSays) {
    TempDir dir;
    const fs::path game = dir / "VelmoraDovavi";
    const fs::path launcher = game / ".launcher";
    std::map<std::string, std::string> others;
    for (const char* other : {"prefix-ready", "wineprefix-notes", "wineprefix-20250101T000000Z-1",
                              "wineprefix-20250101T000000Z.txt", "staging-abc123"}) {
        test::writeFile(launcher / other, "kept");
        others[other] = "kept";
    }
    test::writeFile(dir / "outside" / "file", "x");
    const auto entries = [&] {
        std::map<std::string, std::string> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(launcher)) {
            found[entry.path().filename().string()] =
                test::readFile(entry.is_directory() ? entry.path() / "user.reg" : entry.path());
        }
        return found;
    };

    constexpr std::time_t kMoment = 1750000000;  // 2025-06-15 15:06:40 UTC
    struct Case {
        const char* name;
        std::time_t now;
        const char* movedTo;
    } cases[] = {
        {.name = "first", .now = kMoment, .movedTo = "wineprefix-20250615T150640Z"},
        {.name = "same second", .now = kMoment, .movedTo = "wineprefix-20250615T150640Z-2"},
        {.name = "clock set back", .now = kMoment - 3600, .movedTo = "wineprefix-20250615T140640Z"},
        {.name = "the first second again", .now = kMoment, .movedTo = "wineprefix-20250615T150640Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(game / "wineprefix" / "user.reg", c.name);
        // As Wine links a drive to the root.
        fs::create_directory_symlink(dir / "outside", game / "wineprefix" / "z:");
        platform::Result<std::string> moved = movePrefixAside(game, c.now);
        ASSERT_TRUE(moved.ok()) << moved.error().description;
        EXPECT_EQ(moved.value(), std::string(".launcher/") + c.movedTo);
        EXPECT_FALSE(fs::exists(game / "wineprefix"));
        std::map<std::string, std::string> expected = others;
        expected[c.movedTo] = c.name;
        EXPECT_EQ(entries(), expected);
    }
    EXPECT_EQ(test::readFile(dir / "outside" / "file"), "x");

    // Without a prefix nothing moves, and the one moved last stays.
    const std::map<std::string, std::string> before = entries();
    platform::Result<std::string> moved = movePrefixAside(game, kMoment + 1);
    ASSERT_FALSE(moved.ok());
    EXPECT_TRUE(moved.error().is(std::errc::no_such_file_or_directory)) << moved.error().description;
    EXPECT_EQ(entries(), before);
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
    std::weak_ptr<RecordingHandler> watch = handler;
    handler.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(thread->progressHandler(), nullptr);
    thread->main();  // runs to its end with nobody listening

    // And a started thread may outlive the DownloadThread object itself.
    auto second = std::make_shared<RecordingHandler>();
    auto detached = std::make_unique<DownloadThread>(second, dir / "missing" / "VelmoraDovavi", endpoints);
    detached->start();
    detached.reset();
    ASSERT_TRUE(second->waitForEnd());
    EXPECT_EQ(second->messages().front(), progress(0, 100, "Preparing"));
    EXPECT_EQ(second->messages().back().text, "Game folder could not be created");
}

}  // namespace
}  // namespace velmora::pipeline
