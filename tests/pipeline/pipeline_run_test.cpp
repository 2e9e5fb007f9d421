// Whole runs of the pipeline against a loopback mirror and a stub wine64.

#include <gtest/gtest.h>

#include "net/content_digest.h"
#include "pipeline/download_thread.h"
#include "platform/process.h"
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
        const auto line = [](const std::string& path, const std::string& content) {
            return path + "\t" + net::md5Hex(path) + "\t" + net::md5Hex(content) + "\n";
        };
        server.setFile("/raw/download/client.txt",
                       line("system64\\Game.exe", "MZ game") + line("data\\map one.dat", "map"));
        server.setFile("/raw/system64/Game.exe", "MZ game");
        server.setFile("/raw/data/map%20one.dat", "map");
        server.setFile("/raw/data/mapone.dat", "map");
    }

    client::Endpoints endpoints() const {
        return client::Endpoints{.compatServer = server.baseUrl(),
                                 .clientRawBaseUrl = server.url("/raw"),
                                 .clientArchiveUrl = server.url("/archive/main.tar.gz"),
                                 .caFile = {}};
    }

    std::vector<Message> run() {
        auto handler = std::make_shared<RecordingHandler>();
        DownloadThread thread(handler, game, endpoints());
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
    EXPECT_EQ(run(), (std::vector<Message>{
                         progress(0, 100, "Preparing"),
                         progress(-1, 100, "Checking compatibility layer version"),
                         progress(-1, 100, "Checking client version"),
                         progress(100, 100, "Launching client"),
                         finished(),
                     }));
    // Exactly the two version texts were fetched.
    EXPECT_EQ(server.totalRequests() - requestsBefore, 2);
}

TEST_F(PipelineRun, EveryFailureEndsWithOneErrorAndNoFinish) {
    server.stop();
    const std::vector<Message> messages = run();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[2], test::error("Compatibility layer version could not be fetched"));
}

}  // namespace
}  // namespace velmora
