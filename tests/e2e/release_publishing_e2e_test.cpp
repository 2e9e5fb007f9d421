// `velmora-manifest publish` while players update: releases of the client,
// of the layer by files, and signed releases of both, published into the
// folder a mirror (the tools' own, and nginx) serves while a player runs
// the launcher again and again. Every run that ends well ends with the old
// or the new release, never a mix, and the first run after the publish
// ends with the new one.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.h"
#include "e2e/manifest_tool_runner.h"
#include "e2e/web_server.h"
#include "pipeline/run/download_thread.h"
#include "platform/process.h"
#include "support/recording_handler.h"
#include "support/stub_loader.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// What a player has installed: the layer's version and the client's list.
struct Release {
    std::string layer;
    std::string clientList;
};

class PublishWhilePlaying : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        fs::permissions(temp.path(), fs::perms(0755));
        fs::create_directories(served);
        if (GetParam()) {
            if (webServerProgram(WebServerKind::Nginx).empty()) GTEST_SKIP() << "nginx is not installed";
            nginx = std::make_unique<WebServer>(WebServerKind::Nginx, served, temp / "nginx", /*https=*/true);
        }
        const auto [status, output] = test::runManifestTool(temp.path(), "keygen key.pem");
        ASSERT_EQ(status, 0) << output;
        publicKey = output.substr(0, output.find('\n'));
    }

    std::string base() const { return nginx ? nginx->baseUrl() : mirror.compatServer(); }

    client::Endpoints endpoints(bool keyed) const {
        client::Endpoints endpoints{.compatServer = base(),
                                    .clientRawBaseUrl = base() + mirror.clientRawPath(),
                                    .clientArchiveUrl = base() + mirror.archivePath(),
                                    .caFile = nginx ? test::TestServer::caFile() : std::string(),
                                    .limits = {}};
        if (keyed) endpoints.publisherKey = publicKey;
        return endpoints;
    }

    // A layer archive and its version text in the workshop (not served).
    void makeLayer(const std::string& version) {
        const fs::path tree = temp / "layer-tree";
        fs::remove_all(tree);
        test::writeStubLoader(tree / "wine" / "bin" / "wine64", stubRecord);
        writeFile(tree / "wine" / "VERSION", version);
        writeFile(tree / "wine" / "lib" / "kept.bin", std::string(256 * 1024, 'k'));
        auto ran = platform::runAndWait("/usr/bin/tar", {"cJf", (temp / "layer.tar.xz").string(), "wine"}, tree);
        ASSERT_TRUE(ran.ok() && ran.value() == 0);
        writeFile(temp / "layer-version.txt", version);
    }

    void makeClient(const std::string& flavour) {
        fs::remove_all(repository);
        for (const auto& [path, content] : makeClientFiles(30, flavour)) writeFile(repository / path, content);
    }

    void publish(bool client, bool layer, bool keyed) {
        std::string arguments = "publish";
        if (client) {
            arguments += " --client repo --client-to 'served" + mirror.clientRawPath() + "' --archive 'served" +
                         mirror.archivePath() + "'";
        }
        if (layer) arguments += " --layer layer.tar.xz --layer-version layer-version.txt --layer-to served";
        if (keyed) arguments += " --key key.pem";
        const auto [status, output] = test::runManifestTool(temp.path(), arguments);
        ASSERT_EQ(status, 0) << output;
    }

    std::optional<Release> installed() const {
        const std::string list = readFile(gameFolder / "client" / "download" / "client.txt");
        if (!filesNotMatching(gameFolder / "client", list).empty()) return std::nullopt;
        const std::string layer = readFile(gameFolder / "wine" / "VERSION");
        if (readFile(gameFolder / "CompatLayer_Version") != layer) return std::nullopt;
        return Release{layer, list};
    }

    Release published() const {
        return Release{readFile(served / "download" / "macos" / "VO_CompatLayerVersion.txt"),
                       readFile(served.string() + mirror.clientRawPath() + "/download/client.txt")};
    }

    // One run of the launcher; whether it ended well.
    bool play(bool keyed) {
        auto handler = std::make_shared<test::RecordingHandler>();
        DownloadThread thread(handler, gameFolder, endpoints(keyed));
        thread.main();
        const std::vector<test::Message> messages = handler->stepMessages();
        const bool finished = !messages.empty() && messages.back() == test::finished();
        if (finished) {
            EXPECT_TRUE(test::readStubRecord(stubRecord).has_value());
            fs::remove(stubRecord);
        }
        return finished;
    }

    // Publishes with `step` while a player plays in a loop; each run that
    // ends well holds the release before or after, and the next one after.
    void publishWhilePlaying(const std::function<void()>& step, bool keyed) {
        const Release before = published();
        std::atomic<bool> done{false};
        int runs = 0;
        std::thread player([&] {
            while (!done) {
                if (!play(keyed)) continue;
                ++runs;
                const std::optional<Release> now = installed();
                ASSERT_TRUE(now.has_value()) << "a run installed a mix";
                const Release after = published();
                EXPECT_TRUE((now->layer == before.layer || now->layer == after.layer) &&
                            (now->clientList == before.clientList || now->clientList == after.clientList));
            }
        });
        step();
        done = true;
        player.join();
        ASSERT_TRUE(play(keyed));
        const std::optional<Release> now = installed();
        ASSERT_TRUE(now.has_value());
        EXPECT_EQ(now->layer, published().layer);
        EXPECT_EQ(now->clientList, published().clientList);
        EXPECT_NE(now->clientList + now->layer, before.clientList + before.layer) << "nothing new was published";
        RecordProperty("runs during the publish", runs);
    }

    test::TempDir temp;
    fs::path served = temp / "served";
    fs::path repository = temp / "repo";
    fs::path gameFolder = temp / "game";
    fs::path stubRecord = temp / "stub-record.txt";
    Mirror mirror{served};
    std::unique_ptr<WebServer> nginx;
    std::string publicKey;
};

TEST_P(PublishWhilePlaying, PlayersMeetTheOldOrTheNewReleaseNeverAMix) {
    makeLayer("layer-1\n");
    makeClient("v1");
    publish(true, true, false);
    ASSERT_TRUE(play(false));

    // A client release, then a layer release (by its files).
    makeClient("v2");
    publishWhilePlaying([&] { publish(true, false, false); }, false);
    makeLayer("layer-2\n");
    publishWhilePlaying([&] { publish(false, true, false); }, false);
    EXPECT_FALSE(fs::exists(gameFolder / ".launcher" / "layer-files")) << "the layer came by its files";

    // Signed releases of both, for a launcher built with the key.
    makeLayer("layer-3\n");
    makeClient("v3");
    publish(true, true, true);
    ASSERT_TRUE(play(true));
    makeLayer("layer-4\n");
    makeClient("v4");
    publishWhilePlaying([&] { publish(true, true, true); }, true);
}

INSTANTIATE_TEST_SUITE_P(Servers, PublishWhilePlaying, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Nginx") : std::string("ItsOwnMirror");
                         });

}  // namespace
}  // namespace velmora::e2e
