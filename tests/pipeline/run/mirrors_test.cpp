// Whole runs against several loopback mirrors of each endpoint: one that
// refuses connections, one that drips, one that serves the previous
// release, one that is good. The run takes the release the publisher's
// order (or, with the publisher's key, the signatures) says, installs exactly
// its files and never takes a file from the mirror of the previous release.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/release_statement.h"
#include "net/content_digest.h"
#include "pipeline/client/installed_files.h"
#include "pipeline/run/download_thread.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/recording_handler.h"
#include "support/signing_key.h"
#include "support/stub_loader.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using client::ReleaseKind;
using client::ReleaseStatement;
using std::chrono::milliseconds;
using test::Message;
using test::TempDir;
using test::TestServer;

constexpr const char* kLayerVersionRoute = "/download/macos/VO_CompatLayerVersion.txt";
constexpr const char* kLayerArchiveRoute = "/download/macos/VO_CompatLayer.tar.xz";
constexpr const char* kLayerStatementRoute = "/download/macos/VO_CompatLayerVersion.sig";
constexpr const char* kClientVersionRoute = "/raw/download/version.txt";
constexpr const char* kClientListRoute = "/raw/download/client.txt";
constexpr const char* kClientStatementRoute = "/raw/download/version.sig";

// Everything one release publishes, the layer's and the client's.
struct Release {
    std::uint64_t number = 0;
    std::string layerVersion;
    std::string layerText;  // wine/layer.txt in the archive
    std::string layerArchive;
    std::map<std::string, std::string> files;  // manifest path -> content
    std::string manifest;
    std::string clientVersion;  // the MD5 of the manifest, as the publisher's tool writes it
};

// How a mirror serves what it has.
enum class Serving { Plainly, Dripping };

class Mirrors : public ::testing::Test {
public:
    void SetUp() override {
        previous = makeRelease(3, "old");
        current = makeRelease(4, "new");
        refusing.stop();
    }

    // `layerBytes` of random bytes more in the layer make its archive that large.
    Release makeRelease(std::uint64_t number, const std::string& tag, std::size_t layerBytes = 0) {
        Release release;
        release.number = number;
        release.layerVersion = "wine-" + tag + "\n";
        release.layerText = tag + " layer";
        const fs::path layer = dir / ("layer-" + tag);
        test::writeStubLoader(layer / "wine" / "bin" / "wine64", dir / "record.txt");
        test::writeFile(layer / "wine" / "layer.txt", release.layerText);
        if (layerBytes > 0) test::writeFile(layer / "wine" / "lib" / "big.dll", test::randomBytes(layerBytes, 3));
        auto tar = platform::runAndWait("/usr/bin/tar", {"cJf", (layer / "layer.tar.xz").string(), "wine"}, layer);
        EXPECT_TRUE(tar.ok() && tar.value() == 0);
        release.layerArchive = test::readFile(layer / "layer.tar.xz");
        release.files = {{"system64\\Game.exe", "MZ game " + tag}, {"data\\map.dat", "map " + tag}};
        for (int i = 0; i < 6; ++i) release.files["data\\pack\\file" + std::to_string(i)] = tag + std::to_string(i);
        for (const auto& [path, content] : release.files) release.manifest += test::manifestLine(path, content);
        release.clientVersion = net::md5Hex(release.manifest);
        return release;
    }

    static std::string route(std::string path) {
        std::replace(path.begin(), path.end(), '\\', '/');
        return "/raw/" + path;
    }

    // Serves `release` on `server`: the layer at its root, the client below
    // "/raw", both statements signed with the publisher's key.
    void serve(TestServer& server, const Release& release, Serving serving = Serving::Plainly) const {
        const auto set = [&](const std::string& path, const std::string& body) {
            if (serving == Serving::Dripping) {
                // About 5 KB/s.
                server.setDrip(path, body, 512, milliseconds(100));
            } else {
                server.setFile(path, body);
            }
        };
        set(kLayerVersionRoute, release.layerVersion);
        set(kLayerArchiveRoute, release.layerArchive);
        set(kLayerStatementRoute, key.signedStatement(ReleaseStatement{.kind = ReleaseKind::CompatLayer,
                                                                       .release = release.number,
                                                                       .version = release.layerVersion,
                                                                       .sha256 = net::sha256Hex(release.layerArchive),
                                                                       .length = release.layerArchive.size()}));
        for (const auto& [path, content] : release.files) set(route(path), content);
        set(kClientListRoute, release.manifest);
        set(kClientVersionRoute, release.clientVersion);
        set(kClientStatementRoute, key.signedStatement(ReleaseStatement{.kind = ReleaseKind::Client,
                                                                        .release = release.number,
                                                                        .version = release.clientVersion,
                                                                        .sha256 = net::sha256Hex(release.manifest),
                                                                        .length = release.manifest.size()}));
    }

    // Endpoints listing `servers` in this order for both the layer and the client.
    client::Endpoints endpoints(const std::vector<const TestServer*>& servers, bool withKey) const {
        client::Endpoints endpoints = test::mirrorEndpoints(*servers.front());
        for (std::size_t i = 1; i < servers.size(); ++i) {
            endpoints.moreCompatServers.push_back(servers[i]->baseUrl());
            endpoints.moreClientRawBaseUrls.push_back(servers[i]->url("/raw"));
        }
        endpoints.caFile = TestServer::caFile();
        endpoints.limits = limits;
        if (withKey) endpoints.publisherKey = key.publicKey();
        return endpoints;
    }

    std::vector<Message> run(const client::Endpoints& endpoints) {
        auto handler = std::make_shared<test::RecordingHandler>();
        DownloadThread thread(handler, game, endpoints);
        thread.main();
        std::vector<Message> messages = handler->stepMessages();
        if (!messages.empty() && messages.back() == test::finished()) {
            EXPECT_TRUE(test::readStubRecord(dir / "record.txt").has_value());
            fs::remove(dir / "record.txt");
        }
        return messages;
    }

    // Whether the game folder holds exactly `release`'s layer and client files.
    void expectInstalled(const Release& release) const {
        EXPECT_EQ(test::readFile(game / "wine" / "layer.txt"), release.layerText);
        for (const auto& [path, content] : release.files) {
            std::string local = path;
            std::replace(local.begin(), local.end(), '\\', '/');
            EXPECT_EQ(test::readFile(game / "client" / local), content) << path;
        }
        EXPECT_EQ(test::readFile(game / "client" / "download" / "client.txt"), release.manifest);
        EXPECT_EQ(test::readFile(game / "client" / "download" / "version.txt"), release.clientVersion);
    }

    // Requests `server` had for any file of `release` or the layer's archive.
    int fileRequests(const TestServer& server, const Release& release) const {
        int count = server.requestCount(kLayerArchiveRoute);
        for (const auto& [path, content] : release.files) count += server.requestCount(route(path));
        return count;
    }

    TempDir dir;
    fs::path game = dir / "VelmoraDovavi";
    test::SigningKey key;
    net::TransferLimits limits{};
    Release previous;
    Release current;
    TestServer refusing;
    TestServer dripping;
    TestServer stale;
    TestServer good{TestServer::Scheme::Https};
};

// With the publisher's key the highest signed release among the mirrors'
// answers is taken, wherever the mirror stands in the list; the mirror of
// the previous release gets no request for a file.
TEST_F(Mirrors, WithTheKeyTheHighestSignedReleaseIsInstalledAndTheStaleMirrorGetsNoFile) {
    serve(dripping, current, Serving::Dripping);
    serve(stale, previous);
    serve(good, current);
    const client::Endpoints listed = endpoints({&refusing, &dripping, &stale, &good}, true);

    ASSERT_EQ(run(listed).back(), test::finished());
    expectInstalled(current);
    EXPECT_EQ(fileRequests(stale, previous), 0);
    EXPECT_EQ(fileRequests(stale, current), 0);
    EXPECT_EQ(stale.requestCount(kClientListRoute), 0);

    // The stale mirror listed first changes nothing: an older signed release
    // never replaces the installed one.
    const client::Endpoints staleFirst = endpoints({&stale, &good}, true);
    ASSERT_EQ(run(staleFirst).back(), test::finished());
    expectInstalled(current);
    EXPECT_EQ(fileRequests(stale, previous), 0);

    // Only the stale mirror answering: refused, each mirror with its reason.
    const std::vector<Message> messages = run(endpoints({&refusing, &stale}, true));
    ASSERT_EQ(messages.back().kind, Message::Kind::Error);
    EXPECT_EQ(messages.back().text, "Compatibility layer version could not be checked");
    EXPECT_EQ(messages.back().info,
              "Couldn't connect to server (" + refusing.url(kLayerVersionRoute) + ")\n" +
                  "older than the installed release: release 3 is published, release 4 is installed (" +
                  stale.baseUrl() + ")");
    expectInstalled(current);
}

// Without the key, the first mirror in the publisher's order whose answer
// came within the grace is taken, even when a later one answered sooner;
// its file list and files make the installation.
TEST_F(Mirrors, WithoutTheKeyTheFirstAnswerInThePublishersOrderIsTaken) {
    serve(dripping, current, Serving::Dripping);
    // Its version texts take about half a second, the stale mirror's none.
    dripping.setDrip(kLayerVersionRoute, current.layerVersion, 1, milliseconds(40));
    dripping.setDrip(kClientVersionRoute, current.clientVersion, 2, milliseconds(30));
    serve(stale, previous);
    serve(good, current);

    ASSERT_EQ(run(endpoints({&refusing, &dripping, &stale, &good}, false)).back(), test::finished());
    expectInstalled(current);
    EXPECT_EQ(fileRequests(stale, previous), 0);
    EXPECT_EQ(fileRequests(stale, current), 0);
}

// Without the key, a mirror whose version text is byte for byte the chosen
// one's is as good as the chosen one: the layer's archive moves there from
// a first mirror that drips it; a mirror of another version gets nothing.
TEST_F(Mirrors, WithoutTheKeyTheLayerComesFromAnyMirrorOfTheSameVersionText) {
    const Release large = makeRelease(4, "large", std::size_t{2} << 20);
    serve(dripping, large, Serving::Dripping);
    dripping.setFile(kLayerVersionRoute, large.layerVersion);
    dripping.setDrip(kLayerArchiveRoute, large.layerArchive, 512, milliseconds(100), /*announceLength=*/true);
    serve(stale, previous);
    serve(good, large);

    ASSERT_EQ(run(endpoints({&dripping, &stale, &good}, false)).back(), test::finished());
    expectInstalled(large);
    EXPECT_EQ(good.requestCount(kLayerArchiveRoute), 1);
    EXPECT_EQ(stale.requestCount(kLayerArchiveRoute), 0);
}

// A mirror whose list is not the one its version text stands for (damaged,
// or caught half-way through an upload) is that mirror's fault: the list
// comes from the next one, and the update goes on.
TEST_F(Mirrors, AFileListThatDoesNotMatchTheVersionComesFromTheNextMirror) {
    serve(stale, current);
    stale.setFile(kClientListRoute, current.manifest + "extra\tline\t" + net::md5Hex("x") + "\n");
    serve(good, current);

    ASSERT_EQ(run(endpoints({&stale, &good}, false)).back(), test::finished());
    expectInstalled(current);
    // Once, and once more past the caches unless the other's came first.
    EXPECT_GE(stale.requestCount(kClientListRoute), 1);
    EXPECT_LE(stale.requestCount(kClientListRoute), 2);
    // Raced with the other, and asked once more if it was given up for it.
    EXPECT_GE(good.requestCount(kClientListRoute), 1);
    EXPECT_LE(good.requestCount(kClientListRoute), 2);
}

// The list may come from any mirror of the chosen version (it is checked
// against it): they are raced, so a mirror that drips the list, though its
// version text came first, is not waited for.
TEST_F(Mirrors, TheFileListIsTakenFromTheMirrorThatSendsItFirst) {
    serve(dripping, current);
    // About 20 s for the list at this pace.
    dripping.setDrip(kClientListRoute, current.manifest, 8,
                     milliseconds(std::max<std::size_t>(1, 20000 * 8 / current.manifest.size())));
    serve(good, current);

    ASSERT_EQ(run(endpoints({&dripping, &good}, false)).back(), test::finished());
    expectInstalled(current);
    EXPECT_EQ(good.requestCount(kClientListRoute), 1);
}

// Every mirror failing ends the run within the texts' deadline, naming each
// mirror with its reason on a line of its own; the client's detail keeps its
// first words, so that playing offline is offered.
TEST_F(Mirrors, EveryMirrorFailingNamesEachWithItsReasonWithinTheDeadline) {
    limits.versionTextSeconds = 2;
    TestServer erring;
    TestServer untrusted(TestServer::Scheme::UntrustedHttps);
    erring.setStatus(kLayerVersionRoute, 503, "busy");
    erring.setStatus(kClientVersionRoute, 503, "busy");
    dripping.setStall(kLayerVersionRoute, current.layerVersion, 2);
    dripping.setStall(kClientVersionRoute, current.clientVersion, 2);
    const std::vector<const TestServer*> dead = {&refusing, &erring, &dripping, &untrusted};

    const auto started = std::chrono::steady_clock::now();
    std::vector<Message> messages = run(endpoints(dead, false));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(limits.versionTextSeconds + 2));
    ASSERT_EQ(messages.back().kind, Message::Kind::Error);
    EXPECT_EQ(messages.back().text, "Compatibility layer version could not be fetched");
    ASSERT_TRUE(messages.back().info.has_value());
    const std::string layerDetail = *messages.back().info;
    EXPECT_TRUE(layerDetail.starts_with("Couldn't connect to server (" + refusing.url(kLayerVersionRoute) + ")"))
        << layerDetail;
    EXPECT_EQ(std::count(layerDetail.begin(), layerDetail.end(), '\n'), 3) << layerDetail;
    for (const TestServer* mirror : dead) EXPECT_NE(layerDetail.find(mirror->baseUrl()), std::string::npos);
    EXPECT_TRUE(pipeline::isServerUnreachableError(messages.back().text, messages.back().info));

    // The layer installed from a good mirror, the client's mirrors all dead.
    serve(good, current);
    client::Endpoints clientDead = endpoints(dead, false);
    clientDead.compatServer = good.baseUrl();
    clientDead.moreCompatServers.clear();
    messages = run(clientDead);
    ASSERT_EQ(messages.back().kind, Message::Kind::Error);
    EXPECT_EQ(messages.back().text, "Game update could not be downloaded");
    ASSERT_TRUE(messages.back().info.has_value());
    const std::string clientDetail = *messages.back().info;
    EXPECT_TRUE(clientDetail.starts_with("Server hash query error: Couldn't connect to server (" +
                                         refusing.url(kClientVersionRoute) + ")"))
        << clientDetail;
    EXPECT_EQ(std::count(clientDetail.begin(), clientDetail.end(), '\n'), 3) << clientDetail;
    EXPECT_NE(clientDetail.find("error: 503 (" + erring.url(kClientVersionRoute) + ")"), std::string::npos);
    EXPECT_NE(clientDetail.find("Not complete within 2 s (" + dripping.url(kClientVersionRoute) + ")"),
              std::string::npos);
    EXPECT_NE(clientDetail.find(untrusted.url("/raw")), std::string::npos);
    EXPECT_TRUE(pipeline::isServerUnreachableError(messages.back().text, messages.back().info));
}

}  // namespace
}  // namespace velmora
