// Whole runs of the pipeline against a loopback mirror and a stub wine64.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "net/content_digest.h"
#include "pipeline/client/installed_files.h"
#include "pipeline/run/download_thread.h"
#include "pipeline/run/game_folder.h"
#include "pipeline/run/utf8.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/recording_handler.h"
#include "support/stub_loader.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::finished;
using test::Message;
using test::progress;
using test::RecordingHandler;
using test::TempDir;
using test::TestServer;

class PipelineRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(publishLayer("wine-9.1\n"));

        // The client repository.
        server.setFile("/raw/download/version.txt", "1.0.7\r\n");
        // Every downloaded file is checked against its MD5.
        server.setFile("/raw/download/client.txt", test::manifestLine("system64\\Game.exe", "MZ game") +
                                                       test::manifestLine("data\\map one.dat", "map"));
        server.setFile("/raw/system64/Game.exe", "MZ game");
        server.setFile("/raw/data/map%20one.dat", "map");
        server.setFile("/raw/data/mapone.dat", "map");
    }

    // The compatibility layer: an xz tar whose wine/bin/wine64 is the stub.
    void publishLayer(const std::string& version, const test::StubBehaviour& behaviour = {}) {
        test::writeStubLoader(dir / "layer" / "wine" / "bin" / "wine64", dir / "record.txt", behaviour);
        auto tar =
            platform::runAndWait("/usr/bin/tar", {"cJf", (dir / "layer.tar.xz").string(), "wine"}, dir / "layer");
        ASSERT_TRUE(tar.ok() && tar.value() == 0);
        server.setFile("/download/macos/VO_CompatLayerVersion.txt", version);
        server.setFile("/download/macos/VO_CompatLayer.tar.xz", test::readFile(dir / "layer.tar.xz"));
    }

    client::Endpoints endpoints() const { return test::mirrorEndpoints(server); }

    std::vector<Message> run() { return run(endpoints()); }

    std::vector<Message> run(const client::Endpoints& where, DownloadThread::Task task = DownloadThread::Task::Play,
                             const std::optional<fs::path>& folder = std::nullopt) {
        auto handler = std::make_shared<RecordingHandler>();
        DownloadThread thread(handler, folder.value_or(game), where, task);
        thread.main();
        std::vector<Message> messages = handler->stepMessages();
        if (!messages.empty() && messages.back() == finished()) {
            // The stub game writes its record after the launch returns; wait
            // for it so that it never writes into a removed temporary folder.
            record = test::readStubRecord(dir / "record.txt");
            fs::remove(dir / "record.txt");
        }
        return messages;
    }

    // A verify run starts no game, so there is no record to wait for.
    // `statusTexts`, when given, gets every status text, downloads' included.
    std::vector<Message> verify(std::vector<std::string>* statusTexts = nullptr) {
        auto handler = std::make_shared<RecordingHandler>();
        DownloadThread thread(handler, game, endpoints(), DownloadThread::Task::Verify);
        thread.main();
        if (statusTexts != nullptr) *statusTexts = handler->statusTexts();
        return handler->stepMessages();
    }

    static bool anyStartsWith(const std::vector<std::string>& texts, const std::string& start) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(start); });
    }

    std::optional<test::StubRecord> record;

    TempDir dir;
    fs::path game = dir / "VelmoraDovavi";
    TestServer server;
};

TEST_F(PipelineRun, FirstRunInstallsEverythingThenLaunches) {
    EXPECT_EQ(run(), (std::vector<Message>{
                         progress(0, 100, "Preparing"),
                         progress(-1, 100, "Checking compatibility layer version"),
                         progress(0, 100, "Extracting compatibility layer"),
                         progress(-1, 100, "Checking client version"),
                         progress(-1, 100, "Setting up the compatibility layer"),
                         progress(100, 100, "Launching client"),
                         finished(),
                     }));
    EXPECT_EQ(test::readFile(game / "CompatLayer_Version"), "wine-9.1\n");
    EXPECT_EQ(test::readFile(game / "client" / "system64" / "Game.exe"), "MZ game");
    EXPECT_EQ(test::readFile(game / "client" / "download" / "version.txt"), "1.0.7\r\n");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->arguments.at(1), "startgame");
}

TEST_F(PipelineRun, SecondRunOnlyChecksAndLaunches) {
    run();
    const int requestsBefore = server.totalRequests();
    const int connectionsBefore = server.connectionsAccepted();
    EXPECT_EQ(run(), (std::vector<Message>{
                         progress(0, 100, "Preparing"),
                         progress(-1, 100, "Checking compatibility layer version"),
                         progress(-1, 100, "Checking client version"),
                         progress(100, 100, "Launching client"),
                         finished(),
                     }));
    // Exactly the two version texts were fetched, side by side: over a
    // connection each from this server, which does not multiplex.
    EXPECT_EQ(server.totalRequests() - requestsBefore, 2);
    EXPECT_LE(server.connectionsAccepted() - connectionsBefore, 2);
}

// The two version texts cost one round trip, not two: the layer's is
// answered only once the client's has been asked for.
TEST_F(PipelineRun, TheTwoVersionTextsAreAskedForTogether) {
    run();
    const int asked = server.requestCount("/raw/download/version.txt");
    server.setGate("/download/macos/VO_CompatLayerVersion.txt", "wine-9.1\n", "/raw/download/version.txt");
    client::Endpoints where = endpoints();
    where.limits.versionTextSeconds = 3;
    EXPECT_EQ(run(where), (std::vector<Message>{
                              progress(0, 100, "Preparing"),
                              progress(-1, 100, "Checking compatibility layer version"),
                              progress(-1, 100, "Checking client version"),
                              progress(100, 100, "Launching client"),
                              finished(),
                          }));
    // Asked for once: the client stage takes the text fetched alongside.
    EXPECT_EQ(server.requestCount("/raw/download/version.txt") - asked, 1);
}

// Where the file list is sure to be needed, it is asked for in the same
// round trip as the version texts: with no client version installed, and
// in a verify run. Each gate answers only once the list has been asked for.
TEST_F(PipelineRun, TheFileListComesAlongsideTheVersionTextsWhenItIsSureToBeNeeded) {
    run();
    client::Endpoints where = endpoints();
    where.limits.versionTextSeconds = 3;

    // The client's installation was cut short before its state was recorded.
    fs::remove_all(game / "client" / "download");
    server.setGate("/download/macos/VO_CompatLayerVersion.txt", "wine-9.1\n", "/raw/download/client.txt");
    const std::vector<Message> repaired = run(where);
    ASSERT_FALSE(repaired.empty());
    EXPECT_EQ(repaired.back(), finished());
    EXPECT_EQ(test::readFile(game / "client" / "download" / "version.txt"), "1.0.7\r\n");

    // A verify run leaves the layer's server alone and asks for the client's two texts together.
    server.setFile("/download/macos/VO_CompatLayerVersion.txt", "wine-9.1\n");
    server.setGate("/raw/download/version.txt", "1.0.7\r\n", "/raw/download/client.txt");
    const int listsBefore = server.requestCount("/raw/download/client.txt");
    auto handler = std::make_shared<RecordingHandler>();
    DownloadThread verifying(handler, game, where, DownloadThread::Task::Verify);
    verifying.main();
    const std::vector<Message> verified = handler->stepMessages();
    ASSERT_FALSE(verified.empty());
    EXPECT_EQ(verified.back(), finished());
    EXPECT_EQ(server.requestCount("/raw/download/client.txt") - listsBefore, 1);
}

TEST_F(PipelineRun, EveryFailureEndsWithOneErrorAndNoFinish) {
    server.stop();
    const std::vector<Message> messages = run();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2], test::error("Compatibility layer version could not be fetched",
                                       "Couldn't connect to server (" +
                                           server.url("/download/macos/VO_CompatLayerVersion.txt") + ")"));
}

// Front-ends take UTF-8. A detail that is not (here a base URL holding the
// Latin-1 byte 0xE9) still reaches the player, with that byte spelled out.
TEST_F(PipelineRun, ADetailThatIsNotUtf8IsShownWithItsBytesSpelledOut) {
    const std::string base = "/caf\xE9";
    server.setFile(base + "/download/macos/VO_CompatLayerVersion.txt", "wine-9.1\n");
    server.setFile(base + "/download/version.txt", "1.0.7\r\n");
    server.setFile(base + "/download/client.txt", test::manifestLine("Game.exe", "MZ"));
    struct Case {
        const char* name;
        client::Endpoints endpoints;
        const char* message;
    };
    client::Endpoints layerBase = endpoints();
    layerBase.compatServer = server.url(base);
    client::Endpoints clientBase = endpoints();
    clientBase.clientRawBaseUrl = server.url(base);
    const Case cases[] = {
        {"layer archive missing", layerBase, "Compatibility layer update could not be downloaded"},
        {"client file missing", clientBase, "Game update could not be downloaded"},
    };
    for (const Case& c : cases) {
        const std::vector<Message> messages = run(c.endpoints);
        ASSERT_FALSE(messages.empty()) << c.name;
        EXPECT_EQ(messages.back().text, c.message) << c.name;
        ASSERT_TRUE(messages.back().info.has_value()) << c.name;
        EXPECT_NE(messages.back().info->find("/caf\\xE9/"), std::string::npos)
            << c.name << ": " << *messages.back().info;
        EXPECT_TRUE(pipeline::isValidUtf8(*messages.back().info)) << c.name;
    }
}

// Two launchers on one game folder: the second changes nothing and says so,
// and neither a run nor an uninstall goes ahead until the first is done.
TEST_F(PipelineRun, ALockedGameFolderStopsASecondRunAndAnUninstall) {
    fs::create_directories(game);
    std::optional<platform::FileLock> held;
    {
        auto lock = pipeline::lockGameFolder(game);
        ASSERT_TRUE(lock.ok()) << lock.error().description;
        held.emplace(std::move(lock).value());
    }
    const std::string lockFile = (game / ".launcher" / "lock").string();

    EXPECT_EQ(run(), (std::vector<Message>{progress(0, 100, "Preparing"),
                                           test::error("The game is being updated by another launcher", lockFile)}));
    EXPECT_EQ(server.totalRequests(), 0);
    const platform::Status removed = pipeline::removeGameFolder(game);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().description, "The game is being updated by another launcher");
    EXPECT_EQ(fs::status(game / ".launcher").permissions(), fs::perms::owner_all);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(game)) entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{".launcher"});

    held.reset();
    EXPECT_EQ(run().back(), finished());
    // Each run lets go of the folder when it ends. Downloads kept for
    // resuming are in the game folder, so they go with it.
    test::writeFile(game / ".launcher" / "partial" / "kept", "the start of a file");
    EXPECT_TRUE(pipeline::removeGameFolder(game).ok());
    EXPECT_FALSE(fs::exists(game));
}

// Seven bytes overwritten in one file and another file deleted: verifying
// finds exactly those two, fetches only them and does not start the game.
TEST_F(PipelineRun, VerifyRepairsDamagedAndMissingFilesAndFetchesNothingElse) {
    run();
    // The list's fields lose their white space: the file is "mapone.dat".
    const fs::path map = game / "client" / "data" / "mapone.dat";
    test::writeFile(map, "MAP");
    fs::remove(game / "client" / "system64" / "Game.exe");
    const int requestsBefore = server.totalRequests();

    std::vector<std::string> texts;
    const std::vector<Message> messages = verify(&texts);

    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), finished());
    EXPECT_EQ(messages.end()[-2], progress(100, 100, "2 files repaired"));
    EXPECT_FALSE(fs::exists(dir / "record.txt")) << "verifying does not start the game";
    EXPECT_EQ(server.totalRequests() - requestsBefore, 4) << "version, list and the two files";
    EXPECT_EQ(server.requestCount("/raw/system64/Game.exe"), 2);
    EXPECT_EQ(server.requestCount("/download/macos/VO_CompatLayerVersion.txt"), 1) << "the layer is left alone";
    EXPECT_EQ(test::readFile(map), "map");
    EXPECT_EQ(test::readFile(game / "client" / "system64" / "Game.exe"), "MZ game");
    EXPECT_EQ(test::readFile(game / "client" / "download" / "version.txt"), "1.0.7\r\n");

    // The repair says so in its own words.
    EXPECT_TRUE(anyStartsWith(texts, "Repairing game files (")) << testing::PrintToString(texts);
    EXPECT_FALSE(anyStartsWith(texts, "Updating client"));

    const int requestsAfter = server.totalRequests();
    const std::vector<Message> again = verify(&texts);
    ASSERT_GE(again.size(), 2u);
    EXPECT_EQ(again.end()[-2], progress(100, 100, "All game files are correct"));
    EXPECT_EQ(server.totalRequests() - requestsAfter, 2);
    // Nothing was fetched, so nothing claims to have been downloaded.
    for (const std::string& text : texts) EXPECT_EQ(text.find("downloaded"), std::string::npos) << text;
}

// A newer release published since the last run: verifying installs it and
// calls it an update, not a repair.
TEST_F(PipelineRun, VerifyReportsANewerReleaseAsAnUpdate) {
    run();
    server.setFile("/raw/download/version.txt", "1.0.8\r\n");
    server.setFile("/raw/system64/Game.exe", "MZ game 2");
    server.setFile("/raw/download/client.txt", test::manifestLine("system64\\Game.exe", "MZ game 2") +
                                                   test::manifestLine("data\\map one.dat", "map"));
    std::vector<std::string> texts;
    const std::vector<Message> messages = verify(&texts);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.back(), finished());
    EXPECT_EQ(messages.end()[-2], progress(100, 100, "Updated to the published release"));
    EXPECT_FALSE(anyStartsWith(texts, "Repairing game files")) << testing::PrintToString(texts);
    EXPECT_EQ(test::readFile(game / "client" / "system64" / "Game.exe"), "MZ game 2");
}

// Verifying an empty game folder installs the game and says so, rather than
// counting every file as repaired.
TEST_F(PipelineRun, VerifyOnAnEmptyFolderReportsAnInstallation) {
    std::vector<std::string> texts;
    const std::vector<Message> messages = verify(&texts);

    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.back(), finished());
    EXPECT_EQ(messages.end()[-2], progress(100, 100, "The game was installed"));
    EXPECT_TRUE(anyStartsWith(texts, "Installing game files (")) << testing::PrintToString(texts);
    EXPECT_EQ(test::readFile(game / "client" / "system64" / "Game.exe"), "MZ game");
}

// Without the servers, verifying can only say what is wrong, against the
// list recorded at the last update.
TEST_F(PipelineRun, VerifyWithoutTheServersReportsTheDamageAgainstTheInstalledList) {
    run();
    test::writeFile(game / "client" / "data" / "mapone.dat", "MAP");
    server.stop();

    const std::vector<Message> messages = verify();

    ASSERT_FALSE(messages.empty());
    const Message& last = messages.back();
    EXPECT_EQ(last.kind, Message::Kind::Error);
    EXPECT_EQ(last.text, "Game files could not be verified");
    EXPECT_NE(last.info.value_or("").find("Server hash query error"), std::string::npos) << *last.info;
    EXPECT_NE(last.info.value_or("").find("(1):\ndata\\mapone.dat"), std::string::npos) << *last.info;
    EXPECT_EQ(test::readFile(game / "client" / "download" / "version.txt"), "1.0.7\r\n");
}

TEST_F(PipelineRun, VerifyReinstallsTheLayerWhenItsLoaderIsMissing) {
    run();
    fs::remove(game / "wine" / "bin" / "wine64");

    const std::vector<Message> messages = verify();

    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), finished());
    EXPECT_EQ(server.requestCount("/download/macos/VO_CompatLayer.tar.xz"), 2);
    EXPECT_TRUE(fs::is_regular_file(game / "wine" / "bin" / "wine64"));
    EXPECT_EQ(test::readFile(game / "CompatLayer_Version"), "wine-9.1\n");
}

// Verifying checks every file of the installed layer against what the
// launcher recorded when it installed it: a damaged, missing or linked-over
// file is put back and counted, the same layer's prefix kept.
TEST_F(PipelineRun, VerifyRepairsTheLayerAndKeepsItsPrefix) {
    const fs::path big = fs::path("wine") / "lib" / "wine" / "big.dll";
    test::writeFile(dir / "layer" / big, "a library of the layer");
    publishLayer("wine-9.1\n");
    const std::pair<const char*, void (*)(const fs::path&)> cases[] = {
        {"a flipped byte", [](const fs::path& file) { test::writeFile(file, "a library of the lazer"); }},
        {"missing", [](const fs::path& file) { fs::remove(file); }},
        {"a link",
         [](const fs::path& file) {
             fs::remove(file);
             fs::create_symlink("../../bin/wine64", file);
         }},
    };
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        run();
        test::writeFile(game / "wineprefix" / "drive_c" / "saved.txt", "the player's");
        damage(game / big);

        const std::vector<Message> messages = verify();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages.back(), finished());
        EXPECT_EQ(messages.end()[-2], progress(100, 100, "1 file repaired"));
        EXPECT_EQ(test::readFile(game / big), "a library of the layer");
        EXPECT_FALSE(fs::is_symlink(game / big));
        EXPECT_EQ(test::readFile(game / "wineprefix" / "drive_c" / "saved.txt"), "the player's");
        EXPECT_EQ(test::readFile(game / "CompatLayer_Version"), "wine-9.1\n");
        EXPECT_EQ(verify().end()[-2], progress(100, 100, "All game files are correct"));
    }
}

// Offline play runs only the launch step, with the command line of a normal start.
TEST_F(PipelineRun, OfflinePlayStartsTheInstalledGameAsANormalRunDoes) {
    run();
    ASSERT_TRUE(record.has_value());
    const test::StubRecord online = *record;
    EXPECT_TRUE(pipeline::hasCompleteInstallation(game));
    server.stop();
    record.reset();

    EXPECT_EQ(run(endpoints(), DownloadThread::Task::PlayOffline),
              (std::vector<Message>{progress(100, 100, "Launching client"), finished()}));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->arguments, online.arguments);
    EXPECT_EQ(record->workingDirectory, online.workingDirectory);
    EXPECT_EQ(record->environment.at("WINEPREFIX"), online.environment.at("WINEPREFIX"));
}

// Tells whether the game folder's lock was free when "Launching client" came.
class LockProbe : public RecordingHandler {
public:
    explicit LockProbe(fs::path gameFolder) : gameFolder_(std::move(gameFolder)) {}
    void setCurrentProgress(std::int32_t current, std::int32_t maximum, const std::string& text) override {
        if (text == "Launching client") lockFreeAtLaunch = pipeline::lockGameFolder(gameFolder_).ok();
        RecordingHandler::setCurrentProgress(current, maximum, text);
    }
    std::optional<bool> lockFreeAtLaunch;

private:
    fs::path gameFolder_;
};

// While a Play Offline waited (an alert open), another launcher may have
// taken the folder or changed the game: the offline start takes the lock
// itself, checks the installation under it and keeps it to its last message.
TEST_F(PipelineRun, OfflinePlayTakesTheLockAndChecksTheInstallationUnderIt) {
    run();
    server.stop();
    record.reset();
    const std::string lockFile = (game / ".launcher" / "lock").string();
    {
        auto held = pipeline::lockGameFolder(game);
        ASSERT_TRUE(held.ok());
        EXPECT_EQ(run(endpoints(), DownloadThread::Task::PlayOffline),
                  (std::vector<Message>{test::error("The game is being updated by another launcher", lockFile)}));
    }
    const fs::path version = game / "client" / "download" / "version.txt";
    const std::string versionBytes = test::readFile(version);
    fs::remove(version);
    const Message incomplete =
        test::error("Client launch failed", "The game is not completely installed; press Play to finish the update");
    EXPECT_EQ(run(endpoints(), DownloadThread::Task::PlayOffline), std::vector<Message>{incomplete});
    EXPECT_EQ(run(endpoints(), DownloadThread::Task::PlayOffline, dir / "nowhere"), std::vector<Message>{incomplete});
    EXPECT_FALSE(fs::exists(dir / "record.txt")) << "a game was started";

    // Complete again, with a set-up that never finished: it is made first.
    test::writeFile(version, versionBytes);
    fs::remove(game / ".launcher" / "prefix-ready");
    auto probe = std::make_shared<LockProbe>(game);
    DownloadThread(probe, game, endpoints(), DownloadThread::Task::PlayOffline).main();
    EXPECT_EQ(probe->stepMessages(), (std::vector<Message>{progress(-1, 100, "Setting up the compatibility layer"),
                                                           progress(100, 100, "Launching client"), finished()}));
    EXPECT_EQ(probe->lockFreeAtLaunch, false);
    EXPECT_TRUE(test::readStubRecord(dir / "record.txt").has_value());
    EXPECT_TRUE(pipeline::lockGameFolder(game).ok()) << "the run let go of the folder at its end";
}

// The layer's own loader sets the prefix up once per layer version, beside
// the client stage and with nothing that could open a window.
TEST_F(PipelineRun, ThePrefixIsSetUpOncePerLayerWithoutAWindow) {
    ::setenv("DISPLAY", ":99", 1);
    ::setenv("WAYLAND_DISPLAY", "wayland-9", 1);
    run();
    ASSERT_TRUE(record.has_value());
    std::vector<test::StubRecord> setUps = test::readSetUpRecords(dir / "record.txt");
    ASSERT_EQ(setUps.size(), 1u);
    test::StubRecord setUp = setUps[0];
    EXPECT_EQ(setUp.arguments, (std::vector<std::string>{"wineboot", "--init"}));
    EXPECT_EQ(setUp.environment["WINEPREFIX"], (game / "wineprefix").string());
    EXPECT_EQ(setUp.environment["USER"], "Velmora");
    EXPECT_EQ(setUp.environment["WINEDEBUG"], "-all,err+all");
    // The layer ships neither runtime: nobody is asked to download one.
    EXPECT_EQ(setUp.environment["WINEDLLOVERRIDES"], "winex11.drv,winemac.drv,winewayland.drv=d;mscoree=d;mshtml=d");
    EXPECT_EQ(setUp.environment.count("DISPLAY"), 0u);
    EXPECT_EQ(setUp.environment.count("WAYLAND_DISPLAY"), 0u);
    // The game itself gets the display.
    EXPECT_EQ(record->environment["DISPLAY"], ":99");
    EXPECT_EQ(record->environment.count("WINEDLLOVERRIDES"), 0u);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(test::readFile(game / ".launcher" / "prefix-ready"), "wine-9.1\n");

    // Current: not again.
    EXPECT_EQ(run().back(), finished());
    EXPECT_EQ(test::readSetUpRecords(dir / "record.txt").size(), 1u);
    // A verify run never sets it up.
    fs::remove(game / ".launcher" / "prefix-ready");
    EXPECT_EQ(verify().back(), finished());
    EXPECT_EQ(test::readSetUpRecords(dir / "record.txt").size(), 1u);

    // A new layer that ships both runtimes: a new prefix, set up with them.
    fs::create_directories(dir / "layer" / "wine" / "share" / "wine" / "mono");
    fs::create_directories(dir / "layer" / "wine" / "share" / "wine" / "gecko");
    auto tar = platform::runAndWait("/usr/bin/tar", {"cJf", (dir / "layer2.tar.xz").string(), "wine"}, dir / "layer");
    ASSERT_TRUE(tar.ok() && tar.value() == 0);
    server.setFile("/download/macos/VO_CompatLayerVersion.txt", "wine-9.2\n");
    server.setFile("/download/macos/VO_CompatLayer.tar.xz", test::readFile(dir / "layer2.tar.xz"));
    test::writeFile(game / "wineprefix" / "from-the-old-layer", "x");
    EXPECT_EQ(run().back(), finished());
    setUps = test::readSetUpRecords(dir / "record.txt");
    ASSERT_EQ(setUps.size(), 2u);
    const auto newest = std::find_if(setUps.begin(), setUps.end(), [](const test::StubRecord& r) {
        return r.environment.at("WINEDLLOVERRIDES") == "winex11.drv,winemac.drv,winewayland.drv=d";
    });
    EXPECT_NE(newest, setUps.end()) << "the runtimes the layer ships were switched off";
    EXPECT_FALSE(fs::exists(game / "wineprefix" / "from-the-old-layer"));
    EXPECT_EQ(test::readFile(game / ".launcher" / "prefix-ready"), "wine-9.2\n");
}

// A set-up that never finished (a killed run) runs again on the prefix as it
// is, which Wine updates in place; a link in the prefix's place is not followed.
TEST_F(PipelineRun, ASetUpThatNeverFinishedRunsAgainInPlace) {
    run();
    fs::remove(game / ".launcher" / "prefix-ready");
    test::writeFile(game / "wineprefix" / "user.reg", "the player's settings");
    EXPECT_EQ(run().back(), finished());
    EXPECT_EQ(test::readSetUpRecords(dir / "record.txt").size(), 2u);
    EXPECT_EQ(test::readFile(game / "wineprefix" / "user.reg"), "the player's settings");
    EXPECT_EQ(test::readFile(game / ".launcher" / "prefix-ready"), "wine-9.1\n");

    fs::remove_all(game / "wineprefix");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", game / "wineprefix");
    EXPECT_EQ(run().back(), finished());
    EXPECT_FALSE(fs::is_symlink(game / "wineprefix"));
    EXPECT_TRUE(fs::is_directory(game / "wineprefix"));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// The prefixes moved aside into the launcher's folder: name -> the player's
// file in it.
std::map<std::string, std::string> setAside(const fs::path& game) {
    std::map<std::string, std::string> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(game / ".launcher")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("wineprefix-")) found[".launcher/" + name] = test::readFile(entry.path() / "user.reg");
    }
    return found;
}

// A set-up cut short with all of Wine's processes (a power loss) can leave
// a prefix that Wine cannot set up in place again. Failing there, it goes
// aside into the launcher's folder, never deleted, and is made anew, once;
// only the latest prefix moved aside is kept, whatever the clock says.
TEST_F(PipelineRun, AnUnfinishedPrefixThatFailsAgainIsMovedAsideAndMadeAnew) {
    ASSERT_EQ(run().back(), finished());
    // Fails in a prefix that an earlier set-up half made, as Wine does.
    const fs::path loader = game / "wine" / "bin" / "wine64";
    test::writeStubLoader(loader, dir / "record.txt", {.setUpStatus = 53, .setUpFailsWith = "half-made"});
    const auto cutShort = [&](const std::string& playerFile) {
        fs::remove(game / ".launcher" / "prefix-ready");
        test::writeFile(game / "wineprefix" / "half-made", "");
        test::writeFile(game / "wineprefix" / "user.reg", playerFile);
    };
    const std::string anew = "Setting up the compatibility layer anew; the unfinished prefix was moved to ";
    const auto movedTo = [&](const std::vector<Message>& messages) {
        for (const Message& m : messages) {
            if (m.text.starts_with(anew)) return m.text.substr(anew.size());
        }
        return std::string();
    };

    // Moved aside and made anew; the game starts.
    cutShort("the player's settings");
    std::vector<Message> messages = run();
    EXPECT_EQ(messages.back(), finished());
    std::string moved = movedTo(messages);
    EXPECT_EQ(setAside(game), (std::map<std::string, std::string>{{moved, "the player's settings"}}));
    EXPECT_EQ(test::readSetUpRecords(dir / "record.txt").size(), 3u);
    EXPECT_FALSE(fs::exists(game / "wineprefix" / "half-made"));
    EXPECT_FALSE(fs::exists(game / "wineprefix" / "user.reg"));
    EXPECT_EQ(test::readFile(game / ".launcher" / "prefix-ready"), "wine-9.1\n");

    // Again, beside a prefix moved aside by a clock that ran ahead: the one
    // moved now replaces both.
    test::writeFile(game / ".launcher" / "wineprefix-29991231T235959Z" / "user.reg", "from the future");
    cutShort("newer settings");
    messages = run();
    EXPECT_EQ(messages.back(), finished());
    moved = movedTo(messages);
    EXPECT_EQ(setAside(game), (std::map<std::string, std::string>{{moved, "newer settings"}}));

    // Failing in the fresh prefix too: the run ends as any failed set-up
    // does, with one prefix moved aside, the latest.
    test::writeStubLoader(loader, dir / "record.txt", {.setUpStatus = 53});
    cutShort("settings of a broken layer");
    const Message failed = test::error("Compatibility layer could not be set up",
                                       "The set-up stopped with exit status 53\nstub set-up error");
    messages = run();
    EXPECT_EQ(messages.back(), failed);
    moved = movedTo(messages);
    EXPECT_EQ(setAside(game), (std::map<std::string, std::string>{{moved, "settings of a broken layer"}}));
    EXPECT_FALSE(fs::exists(dir / "record.txt")) << "the game was started";
    EXPECT_FALSE(fs::exists(game / ".launcher" / "prefix-ready"));
    EXPECT_EQ(test::readSetUpRecords(dir / "record.txt").size(), 7u);

    // The next run meets the launcher's own fresh prefix unfinished: it is
    // made anew in place, and the player's copy stays where it was moved.
    test::writeFile(game / "wineprefix" / "half-made", "");
    messages = run();
    EXPECT_EQ(messages.back(), failed);
    EXPECT_EQ(movedTo(messages), "");
    EXPECT_EQ(setAside(game), (std::map<std::string, std::string>{{moved, "settings of a broken layer"}}));

    // Once the layer sets up again, the game starts as ever.
    test::writeStubLoader(loader, dir / "record.txt", {});
    EXPECT_EQ(run().back(), finished());
    EXPECT_FALSE(fs::exists(game / ".launcher" / "prefix-fresh"));
    EXPECT_EQ(setAside(game), (std::map<std::string, std::string>{{moved, "settings of a broken layer"}}));
}

// A set-up that fails ends the run with Wine's last words; no game starts.
TEST_F(PipelineRun, AFailedSetUpEndsTheRunAndStartsNoGame) {
    test::writeStubLoader(dir / "layer" / "wine" / "bin" / "wine64", dir / "record.txt", {.setUpStatus = 7});
    auto tar = platform::runAndWait("/usr/bin/tar", {"cJf", (dir / "layer.tar.xz").string(), "wine"}, dir / "layer");
    ASSERT_TRUE(tar.ok() && tar.value() == 0);
    server.setFile("/download/macos/VO_CompatLayer.tar.xz", test::readFile(dir / "layer.tar.xz"));

    EXPECT_EQ(run().back(), test::error("Compatibility layer could not be set up",
                                        "The set-up stopped with exit status 7\nstub set-up error"));
    EXPECT_FALSE(fs::exists(dir / "record.txt")) << "the game was started";
    EXPECT_FALSE(fs::exists(game / ".launcher" / "prefix-ready"));
}

// A run that fails while the set-up is under way ends the set-up's
// processes and whatever runs in its prefix; the next run sets up again.
TEST_F(PipelineRun, ARunThatFailsDuringTheSetUpEndsIt) {
    test::writeStubLoader(dir / "layer" / "wine" / "bin" / "wine64", dir / "record.txt", {.setUpSeconds = 60});
    test::writeFile(dir / "layer" / "wine" / "bin" / "wineserver",
                    "#!/bin/sh\nprintf '%s %s\\n' \"$*\" \"$WINEPREFIX\" >> '" + (dir / "server.txt").string() + "'\n");
    fs::permissions(dir / "layer" / "wine" / "bin" / "wineserver", fs::perms::owner_all);
    auto tar = platform::runAndWait("/usr/bin/tar", {"cJf", (dir / "layer.tar.xz").string(), "wine"}, dir / "layer");
    ASSERT_TRUE(tar.ok() && tar.value() == 0);
    server.setFile("/download/macos/VO_CompatLayer.tar.xz", test::readFile(dir / "layer.tar.xz"));
    // Fails once the set-up is well under way: a file that trickles in, wrong.
    server.setDrip("/raw/system64/Game.exe", "MZ gamf", 1, std::chrono::milliseconds(200));

    const auto started = std::chrono::steady_clock::now();
    const std::vector<Message> messages = run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().text, "Game update could not be downloaded");
    const std::vector<test::StubRecord> setUps = test::readSetUpRecords(dir / "record.txt");
    ASSERT_EQ(setUps.size(), 1u);
    EXPECT_NE(::kill(setUps[0].processId, 0), 0) << "the set-up still runs";
    EXPECT_EQ(test::readFile(dir / "server.txt"), "-k " + (game / "wineprefix").string() + "\n");
    EXPECT_FALSE(fs::exists(game / ".launcher" / "prefix-ready"));
    // The set-up held the game's lock, and nothing of it holds it any more.
    EXPECT_TRUE(test::waitFor([&] { return !pipeline::isGameRunning(game); }, std::chrono::seconds(30),
                              "the game folder's release"));

    // Set up again, and this time it finishes.
    test::writeStubLoader(game / "wine" / "bin" / "wine64", dir / "record.txt");
    server.setFile("/raw/system64/Game.exe", "MZ game");
    EXPECT_EQ(run().back(), finished());
    EXPECT_EQ(test::readSetUpRecords(dir / "record.txt").size(), 2u);
    EXPECT_EQ(test::readFile(game / ".launcher" / "prefix-ready"), "wine-9.1\n");
}

// A front-end that quits during the set-up (the window closed) ends it first:
// its processes, and whatever runs in its prefix.
TEST_F(PipelineRun, EndingTheSetUpsOfAQuittingFrontEnd) {
    test::writeStubLoader(dir / "layer" / "wine" / "bin" / "wine64", dir / "record.txt", {.setUpSeconds = 60});
    test::writeFile(dir / "layer" / "wine" / "bin" / "wineserver",
                    "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir / "server.txt").string() + "'\n");
    fs::permissions(dir / "layer" / "wine" / "bin" / "wineserver", fs::perms::owner_all);
    auto tar = platform::runAndWait("/usr/bin/tar", {"cJf", (dir / "layer.tar.xz").string(), "wine"}, dir / "layer");
    ASSERT_TRUE(tar.ok() && tar.value() == 0);
    server.setFile("/download/macos/VO_CompatLayer.tar.xz", test::readFile(dir / "layer.tar.xz"));

    auto handler = std::make_shared<RecordingHandler>();
    DownloadThread thread(handler, game, endpoints());
    thread.start();
    ASSERT_TRUE(test::waitFor([&] { return test::readSetUpRecords(dir / "record.txt").size() == 1; },
                              std::chrono::seconds(30), "the set-up's start"));
    const int setUp = test::readSetUpRecords(dir / "record.txt")[0].processId;
    endPrefixSetUps();
    EXPECT_EQ(test::readFile(dir / "server.txt"), "-k\n");
    ASSERT_TRUE(handler->waitForEnd(30));
    EXPECT_EQ(handler->messages().back().text, "Compatibility layer could not be set up");
    EXPECT_NE(::kill(setUp, 0), 0) << "the set-up still runs";
    EXPECT_FALSE(fs::exists(dir / "record.txt")) << "the game was started";
    EXPECT_FALSE(fs::exists(game / ".launcher" / "prefix-ready"));

    // Ended in a prefix that was there before, it leaves that prefix where it is.
    test::writeFile(game / "wineprefix" / "user.reg", "the player's settings");
    auto again = std::make_shared<RecordingHandler>();
    DownloadThread(again, game, endpoints()).start();
    ASSERT_TRUE(test::waitFor([&] { return test::readSetUpRecords(dir / "record.txt").size() == 2; },
                              std::chrono::seconds(30), "the set-up's start"));
    endPrefixSetUps();
    ASSERT_TRUE(again->waitForEnd(30));
    EXPECT_EQ(again->messages().back().text, "Compatibility layer could not be set up");
    EXPECT_EQ(test::readFile(game / "wineprefix" / "user.reg"), "the player's settings");
    EXPECT_EQ(setAside(game), (std::map<std::string, std::string>{}));
}

// While the game runs (here the test holds its lock), every run and the
// uninstall refuse before asking any server or changing anything; a second
// launcher's run is still told that the game is being updated.
TEST_F(PipelineRun, WhileTheGameRunsNothingChangesAndNothingStarts) {
    ASSERT_EQ(run().back(), finished());
    ASSERT_NO_FATAL_FAILURE(publishLayer("wine-9.2\n"));
    server.setFile("/raw/download/version.txt", "1.0.8\r\n");
    server.setFile("/raw/download/client.txt", test::manifestLine("system64\\Game.exe", "MZ game 2") +
                                                   test::manifestLine("data\\map one.dat", "map"));
    server.setFile("/raw/system64/Game.exe", "MZ game 2");
    // What a killed run leaves, which a run would otherwise tidy away.
    test::writeFile(game / ".launcher" / "staging-leftover" / "file", "x");

    platform::Result<platform::FileLock> acquired = platform::FileLock::acquire(game / ".launcher", "game-running");
    ASSERT_TRUE(acquired.ok());
    std::optional<platform::FileLock> running(std::move(acquired).value());
    ASSERT_TRUE(pipeline::isGameRunning(game));
    const std::map<std::string, std::string> before = test::treeSnapshot(game);
    const Message refused = test::error("The game is already running", "Close the game first, then try again.");
    const struct {
        DownloadThread::Task task;
        std::vector<Message> messages;
    } cases[] = {
        {DownloadThread::Task::Play, {progress(0, 100, "Preparing"), refused}},
        {DownloadThread::Task::Verify, {progress(0, 100, "Preparing"), refused}},
        {DownloadThread::Task::PlayOffline, {refused}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.task));
        EXPECT_EQ(run(endpoints(), c.task), c.messages);
        EXPECT_EQ(test::treeSnapshot(game), before);
        EXPECT_FALSE(fs::exists(dir / "record.txt")) << "a second game was started";
    }
    EXPECT_EQ(server.requestCount("/download/macos/VO_CompatLayerVersion.txt"), 1);
    EXPECT_EQ(server.requestCount("/raw/download/version.txt"), 1);

    const platform::Status removed = pipeline::removeGameFolder(game);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().description, "The game is already running");
    EXPECT_EQ(test::treeSnapshot(game), before);

    {
        // Two launchers at once: the one that finds the other at work says so.
        platform::Result<platform::FileLock> other = pipeline::lockGameFolder(game);
        ASSERT_TRUE(other.ok());
        const std::vector<Message> busy = run();
        ASSERT_FALSE(busy.empty());
        EXPECT_EQ(busy.back().text, "The game is being updated by another launcher");
    }

    // Once the game has ended, Play installs the update.
    running.reset();
    EXPECT_FALSE(pipeline::isGameRunning(game));
    EXPECT_EQ(run().back(), finished());
    EXPECT_EQ(test::readFile(game / "CompatLayer_Version"), "wine-9.2\n");
    EXPECT_EQ(test::readFile(game / "client" / "system64" / "Game.exe"), "MZ game 2");
}

// The lock lives in the processes of the start: the prefix's set-up and the
// game get it, a child the game leaves behind keeps it after the game and
// the run have ended, and it is free once that child ends too.
TEST_F(PipelineRun, TheGameAndWhatItStartsHoldTheFolderUntilTheLastEnds) {
    ASSERT_NO_FATAL_FAILURE(
        publishLayer("wine-9.1\n", {.gameWaitsFor = (dir / "quit").string(), .gameLeavesChild = true}));
    client::Endpoints where = endpoints();
    // Long enough to see the game itself end: the launcher then has let go.
    where.startCheck = std::chrono::seconds(60);
    EXPECT_EQ(run(where).back(), finished());
    const fs::path lockFile = game / ".launcher" / "game-running";
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->handedDescriptor, lockFile.string());
    const std::vector<test::StubRecord> setUps = test::readSetUpRecords(dir / "record.txt");
    ASSERT_EQ(setUps.size(), 1u);
    EXPECT_EQ(setUps[0].handedDescriptor, lockFile.string());

    EXPECT_TRUE(pipeline::isGameRunning(game)) << "the game's child still runs";
    EXPECT_EQ(run().back().text, "The game is already running");
    test::writeFile(dir / "quit", "");
    EXPECT_TRUE(test::waitFor([&] { return !pipeline::isGameRunning(game); }, std::chrono::seconds(30),
                              "the game folder's release"));
}

}  // namespace
}  // namespace velmora
