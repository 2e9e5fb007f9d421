// Whole runs of the pipeline against a loopback mirror and a stub wine64.

#include <gtest/gtest.h>

#include <algorithm>

#include "net/content_digest.h"
#include "pipeline/download_thread.h"
#include "pipeline/game_folder.h"
#include "pipeline/installed_files.h"
#include "pipeline/utf8.h"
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
        // The compatibility layer: an xz tar whose wine/bin/wine64 is the stub.
        test::writeStubLoader(dir / "layer" / "wine" / "bin" / "wine64", dir / "record.txt");
        auto tar =
            platform::runAndWait("/usr/bin/tar", {"cJf", (dir / "layer.tar.xz").string(), "wine"}, dir / "layer");
        ASSERT_TRUE(tar.ok() && tar.value() == 0);
        server.setFile("/download/macos/VO_CompatLayerVersion.txt", "wine-9.1\n");
        server.setFile("/download/macos/VO_CompatLayer.tar.xz", test::readFile(dir / "layer.tar.xz"));

        // The client repository.
        server.setFile("/raw/download/version.txt", "1.0.7\r\n");
        // Every downloaded file is checked against its MD5.
        server.setFile("/raw/download/client.txt", test::manifestLine("system64\\Game.exe", "MZ game") +
                                                       test::manifestLine("data\\map one.dat", "map"));
        server.setFile("/raw/system64/Game.exe", "MZ game");
        server.setFile("/raw/data/map%20one.dat", "map");
        server.setFile("/raw/data/mapone.dat", "map");
    }

    client::Endpoints endpoints() const { return test::mirrorEndpoints(server); }

    std::vector<Message> run() { return run(endpoints()); }

    std::vector<Message> run(const client::Endpoints& where, DownloadThread::Task task = DownloadThread::Task::Play) {
        auto handler = std::make_shared<RecordingHandler>();
        DownloadThread thread(handler, game, where, task);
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

}  // namespace
}  // namespace velmora
