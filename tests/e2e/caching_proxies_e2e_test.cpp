// The console front-end behind the caching proxies players meet (a CDN's
// edge, a LAN party's cache): nginx with proxy_cache, Varnish and Squid from
// Debian's packages, each started on 127.0.0.1 with a configuration written
// here, in front of the mirror. A release is published while the proxy
// still holds the previous one, warmed by an earlier player.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "manifest_tool_runner.h"
#include "pipeline/run/download_thread.h"
#include "support/fixtures.h"
#include "support/recording_handler.h"
#include "support/stub_loader.h"
#include "support/temp_dir.h"
#include "web_server.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using test::randomBytes;
using test::readFile;

constexpr std::size_t kPackSize = std::size_t{3} << 20;
constexpr const char* kPack = "data/packs/world.pak";
constexpr const char* kLayerArchive = "/download/macos/VO_CompatLayer.tar.xz";
constexpr const char* kStillPublishing =
    "The download server is still publishing this update; try again in a few minutes.";

class CachingProxies : public ::testing::TestWithParam<ProxyKind> {
protected:
    test::TempDir temp;
    fs::path stubRecord = temp / "stub-record.txt";
    std::optional<Mirror> mirror;
    std::optional<CachingProxy> proxy;

    void SetUp() override {
        if (proxyProgram(GetParam()).empty()) GTEST_SKIP() << proxyName(GetParam()) << " is not installed";
        // Squid's own user writes its logs below the test's folder.
        fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        mirror.emplace(temp / "mirror");
        mirror->publishCompatLayer("layer-1\n", "", stubRecord);
    }

    void startProxy(CachingProxy::Rules rules) {
        const std::string origin = mirror->compatServer();
        const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
        proxy.emplace(GetParam(), port, temp / "proxy", rules);
    }

    RunResult run(const fs::path& game) {
        fs::remove(stubRecord);
        const std::string base = proxy->baseUrl();
        LauncherProcess launcher({"--game-folder", game.string(), "--compat-server", base, "--client-raw-base",
                                  base + mirror->clientRawPath(), "--client-archive-url", base + mirror->archivePath()},
                                 temp.path());
        return launcher.wait(std::chrono::seconds(180));
    }

    // Requests for the client file `path` that reached the mirror.
    int originRequests(const std::string& path) const {
        const std::vector<std::string> asked = mirror->requests();
        return static_cast<int>(std::count(asked.begin(), asked.end(), mirror->clientRawPath() + "/" + path));
    }

    // Publishes layer `version` with its archive and, by the publisher's
    // tool, its file list and contents.
    void publishLayer(const std::string& version) {
        mirror->publishCompatLayer(version, "", stubRecord);
        const auto [status, output] =
            test::runManifestTool(temp.path(), "write-layer '" + (temp / "mirror").string() + "'");
        ASSERT_EQ(status, 0) << output;
    }

    // The layer `version` is in place, its marker says so, and it came by
    // its files: the mirror was not asked for the archive.
    void expectLayerByFiles(const fs::path& game, const std::string& version) const {
        EXPECT_EQ(readFile(game / "wine" / "VERSION"), version);
        EXPECT_EQ(readFile(game / "CompatLayer_Version"), version);
        const std::vector<std::string> asked = mirror->requests();
        EXPECT_EQ(std::count(asked.begin(), asked.end(), kLayerArchive), 0);
    }

    void expectInstalled(const fs::path& game) const {
        const std::string manifest = readFile(mirror->repository() / "download" / "client.txt");
        EXPECT_EQ(filesNotMatching(game / "client", manifest), std::vector<std::string>{});
        EXPECT_EQ(readFile(game / "client" / "download" / "client.txt"), manifest);
        EXPECT_EQ(readFile(game / "client" / "download" / "version.txt"),
                  readFile(mirror->repository() / "download" / "version.txt"));
    }
};

// Each release is published while the proxy holds the files and the list of
// the one before, which the earlier run fetched through it (the version
// texts pass, as a busy edge refreshes them within a second). One run
// brings the new release whole, asking past the caches for what came stale
// only.
TEST_P(CachingProxies, AReleasePublishedWhileCachedIsInstalledInOneRun) {
    startProxy({});
    FileTree files = makeClientFiles(12, "v1");
    files[kPack] = randomBytes(kPackSize, 1);
    mirror->publishClient(files);
    const fs::path game = temp / "game";
    RunResult result = run(game);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText << proxy->log();
    expectInstalled(game);

    struct Case {
        const char* name;
        std::function<void(FileTree&)> publish;
        const char* newFile;  // right at its first answer: asked for once
        const char* layer;    // a layer published by files instead
    };
    const std::vector<Case> cases = {
        {"a stale list and a stale small file",
         [](FileTree& tree) {
             tree["system64/Game.exe"] = "MZ stand-in game v2";
             tree["data/new.bin"] = "new in v2";
         },
         "data/new.bin", nullptr},
        {"a stale large file, rebuilt from its blocks",
         [](FileTree& tree) {
             std::string& pack = tree[kPack];
             for (std::size_t i = 0; i < 3; ++i) {
                 const std::string edit = randomBytes(16 * 1024, 10 + static_cast<unsigned>(i));
                 pack.replace(i * (kPackSize / 3) + 999, edit.size(), edit);
             }
         },
         nullptr, nullptr},
        // The first update by files leaves its list in the cache.
        {"a layer by files", nullptr, nullptr, "layer-2\n"},
        {"a stale layer file list and archive", nullptr, nullptr, "layer-3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.layer != nullptr) {
            ASSERT_NO_FATAL_FAILURE(publishLayer(c.layer));
        } else {
            c.publish(files);
            mirror->publishClient(files);
        }
        mirror->clearRequests();
        result = run(game);
        ASSERT_EQ(result.exitCode, 0) << result.stderrText << proxy->log();
        expectInstalled(game);
        if (c.newFile != nullptr) {
            EXPECT_EQ(originRequests(c.newFile), 1);
        }
        if (c.layer != nullptr) expectLayerByFiles(game, c.layer);
    }
}

// A launcher built with the publisher's key, behind the proxy: a signed
// release of both the layer and the client, published while the proxy
// holds the previous release's statements, layer archive, list and files
// (the version texts pass), comes whole in one run.
TEST_P(CachingProxies, ASignedReleasePublishedWhileCachedIsInstalledInOneRun) {
    startProxy({});
    const std::string root = (temp / "mirror").string();
    const auto tool = [&](const std::string& arguments) {
        const auto [status, output] = test::runManifestTool(temp.path(), arguments);
        EXPECT_EQ(status, 0) << arguments << ": " << output;
        return output;
    };
    const std::string output = tool("keygen key.pem");
    const std::string publicKey = output.substr(0, output.find('\n'));
    // Publishing the client anew makes its repository afresh: the number is given.
    const auto sign = [&](int release) {
        tool("sign key.pem '" + mirror->repository().string() + "' --release " + std::to_string(release));
        tool("sign-layer key.pem '" + root + "' --release " + std::to_string(release));
    };
    const fs::path game = temp / "keyed";
    // One run of a keyed launcher through the proxy; whether it ended well.
    const auto play = [&] {
        fs::remove(stubRecord);
        const std::string base = proxy->baseUrl();
        client::Endpoints endpoints{.compatServer = base,
                                    .clientRawBaseUrl = base + mirror->clientRawPath(),
                                    .clientArchiveUrl = base + mirror->archivePath(),
                                    .caFile = {},
                                    .limits = {}};
        endpoints.publisherKey = publicKey;
        auto handler = std::make_shared<test::RecordingHandler>();
        DownloadThread thread(handler, game, endpoints);
        thread.main();
        const std::vector<test::Message> messages = handler->stepMessages();
        const bool finished = !messages.empty() && messages.back() == test::finished();
        if (finished) {
            EXPECT_TRUE(test::readStubRecord(stubRecord).has_value());
        } else if (!messages.empty()) {
            ADD_FAILURE() << ::testing::PrintToString(messages.back());
        }
        return finished;
    };
    FileTree files = makeClientFiles(6, "v1");
    mirror->publishClient(files);
    sign(1);
    ASSERT_TRUE(play());

    mirror->publishCompatLayer("layer-2\n", "", stubRecord);
    files["system64/Game.exe"] = "MZ stand-in game v2";
    mirror->publishClient(files);
    sign(2);
    ASSERT_TRUE(play()) << proxy->log();
    expectInstalled(game);
    EXPECT_EQ(readFile(game / "wine" / "VERSION"), "layer-2\n");
    EXPECT_EQ(readFile(game / "CompatLayer_Version"), "layer-2\n");
}

// A cache that also holds the layer's version text: a player a release
// behind meets the version text an earlier player left there, older than the
// list it names. The file list and the version text asked for past the caches
// agree, and the new layer comes by its files in one run.
TEST_P(CachingProxies, AStaleLayerVersionTextGivesWayToTheListsRelease) {
    startProxy({.seconds = 300, .ignoresQueryAndNoCache = false, .cachesLists = true, .cachesLayerVersion = true});
    mirror->publishClient(makeClientFiles(4, "v1"));
    const fs::path behind = temp / "behind";
    RunResult result = runLauncher(behind, *mirror, temp.path(), stubRecord);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText;
    ASSERT_NO_FATAL_FAILURE(publishLayer("layer-2\n"));
    result = run(temp / "earlier");
    ASSERT_EQ(result.exitCode, 0) << result.stderrText << proxy->log();

    ASSERT_NO_FATAL_FAILURE(publishLayer("layer-3\n"));
    mirror->clearRequests();
    result = run(behind);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText << proxy->log();
    expectInstalled(behind);
    expectLayerByFiles(behind, "layer-3\n");
}

// A cache that keys by the path alone and ignores no-cache: nothing gets past
// it. The run ends with the plain words and the installed game as it was;
// once the cache's copy expires, the next run installs the release without
// fetching again what came right.
TEST_P(CachingProxies, ACacheNothingGetsPastEndsTheRunUntilItExpires) {
    if (GetParam() == ProxyKind::Squid) GTEST_SKIP() << "Squid takes no-cache as a reload";
    constexpr int kSeconds = 4;
    startProxy(
        {.seconds = kSeconds, .ignoresQueryAndNoCache = true, .cachesLists = false, .cachesLayerVersion = false});
    FileTree files = makeClientFiles(12, "v1");
    // Its stale copy takes longer to come twice than the new file to come once.
    files["system64/Game.exe"] = "MZ" + randomBytes(kPackSize, 2);
    mirror->publishClient(files);
    const fs::path game = temp / "game";
    RunResult result = run(game);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText << proxy->log();
    const auto cached = std::chrono::steady_clock::now();
    const std::string installedGame = readFile(game / "client" / "system64" / "Game.exe");

    files["system64/Game.exe"] = "MZ stand-in game v2";
    files["data/new.bin"] = "new in v2";
    mirror->publishClient(files);
    mirror->clearRequests();
    result = run(game);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_NE(result.stderrText.find(kStillPublishing), std::string::npos) << result.stderrText;
    EXPECT_EQ(readFile(game / "client" / "system64" / "Game.exe"), installedGame);
    // The new file is kept when it was in before the stale one stopped the
    // batch (a cache's hits can outrun its misses).
    std::error_code noFile;
    const bool kept = fs::exists(game / "client" / "data" / "new.bin", noFile) &&
                      readFile(game / "client" / "data" / "new.bin") == "new in v2";
    const int askedBefore = originRequests("data/new.bin");

    std::this_thread::sleep_until(cached + std::chrono::seconds(kSeconds + 1));
    result = run(game);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText << proxy->log();
    expectInstalled(game);
    if (kept) {
        EXPECT_EQ(originRequests("data/new.bin"), askedBefore) << "what came right was fetched again";
    }
}

INSTANTIATE_TEST_SUITE_P(Debian, CachingProxies,
                         ::testing::Values(ProxyKind::Nginx, ProxyKind::Varnish, ProxyKind::Squid),
                         [](const auto& info) {
                             switch (info.param) {
                                 case ProxyKind::Nginx:
                                     return std::string("Nginx");
                                 case ProxyKind::Varnish:
                                     return std::string("Varnish");
                                 case ProxyKind::Squid:
                                     return std::string("Squid");
                             }
                             return std::string("Unknown");
                         });

}  // namespace
}  // namespace velmora::e2e
