// A launcher built with the publisher's key, against a loopback mirror whose
// releases are signed, tampered with, signed by someone else, or replayed.
// Whatever is refused is neither installed nor run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include "client/release_statement.h"
#include "net/content_digest.h"
#include "net/download_batch.h"
#include "pipeline/client/installed_files.h"
#include "pipeline/run/download_thread.h"
#include "platform/file_lock.h"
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
using test::Message;
using test::TempDir;
using test::TestServer;

// The compatibility layer is published on three routes: its version text, its xz archive and the
// signed statement covering both. The client's statement lives under /raw, beside the files of the
// client tree.
constexpr const char* kLayerVersionRoute = "/download/macos/VO_CompatLayerVersion.txt";
constexpr const char* kLayerArchiveRoute = "/download/macos/VO_CompatLayer.tar.xz";
constexpr const char* kLayerStatementRoute = "/download/macos/VO_CompatLayerVersion.sig";
constexpr const char* kClientStatementRoute = "/raw/download/version.sig";

// Public, so that the table of tampering cases below can reach in.
class SignedReleases : public ::testing::Test {
public:
    // Each test starts with layer release 3 and client release 5, both signed by the fixture key.
    // The tampering table calls this again for every case, so whatever a case changed on the
    // mirror is published afresh. The client version "1.0.7\r\n" keeps its CRLF, and the tests
    // expect it installed byte for byte.
    void SetUp() override {
        publishLayer("wine-9.1\n", "old layer", 3);
        publishClient({{"system64\\Game.exe", "MZ game"}, {"data\\map.dat", "map"}}, "1.0.7\r\n", 5);
    }

    // An xz tar whose wine/bin/wine64 is the stub, beside wine/layer.txt.
    std::string layerArchive(const std::string& layerText) {
        // Every archive gets a numbered directory of its own (layer-1, layer-2, …), so a later
        // call never packs files left over from an earlier one.
        const fs::path layer = dir / ("layer-" + std::to_string(++archives_));
        // The stub loader writes to dir/record.txt when it runs; run() reads that file to confirm
        // a launch really started the game.
        test::writeStubLoader(layer / "wine" / "bin" / "wine64", dir / "record.txt");
        test::writeFile(layer / "wine" / "layer.txt", layerText);
        // tar runs inside the layer directory, so the archive's members begin at wine/ and unpack
        // there under the game folder.
        auto tar = platform::runAndWait("/usr/bin/tar", {"cJf", (layer / "layer.tar.xz").string(), "wine"}, layer);
        // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
        // yields a string.
        EXPECT_TRUE(tar.ok() && tar.value() == 0);
        return test::readFile(layer / "layer.tar.xz");
    }

    // Builds a new archive on every call. Because tar output changes with the time, a republished
    // layer is never byte-identical to an earlier one; use serveLayer to serve the same bytes
    // again.
    void publishLayer(const std::string& version, const std::string& layerText, std::uint64_t release,
                      const test::SigningKey* signer = nullptr) {
        serveLayer(version, layerArchive(layerText), release, signer);
    }
    // The same archive bytes again: tar's output changes with the time.
    void serveLayer(const std::string& version, const std::string& archive, std::uint64_t release,
                    const test::SigningKey* signer = nullptr) {
        // The served version and archive are kept so that layerRecord and the tampering cases
        // compute their expectations from exactly the bytes on the mirror.
        layer = {version, archive};
        server.setFile(kLayerVersionRoute, version);
        server.setFile(kLayerArchiveRoute, layer.archive);
        // The statement binds kind, release number, version text, and the archive's SHA-256 and
        // length. The refusal tests alter one of these at a time. Without a signer, the fixture
        // key signs.
        server.setFile(kLayerStatementRoute, (signer ? *signer : key)
                                                 .signedStatement(ReleaseStatement{
                                                     .kind = ReleaseKind::CompatLayer,
                                                     .release = release,
                                                     .version = version,
                                                     .sha256 = net::sha256Hex(layer.archive),
                                                     .length = layer.archive.size(),
                                                 }));
    }

    // `files`: manifest path -> content.
    void publishClient(const std::map<std::string, std::string>& files, const std::string& version,
                       std::uint64_t release, const test::SigningKey* signer = nullptr) {
        // The manifest is built in the map's key order, so "data\\map.dat" comes before
        // "system64\\Game.exe". Its bytes must match clientManifest exactly, or clientRecord and
        // the statement digest disagree.
        std::string manifest;
        for (const auto& [path, content] : files) {
            manifest += test::manifestLine(path, content);
            std::string route = "/raw/" + path;
            // Manifest paths use backslashes but routes use slashes: "system64\\Game.exe" is
            // served at /raw/system64/Game.exe.
            std::replace(route.begin(), route.end(), '\\', '/');
            server.setFile(route, content);
        }
        server.setFile("/raw/download/client.txt", manifest);
        clientManifest = manifest;
        server.setFile("/raw/download/version.txt", version);
        clientVersion = version;
        // The client statement signs the manifest's digest and length, not the individual files. A
        // file is tied to the release only through its manifest line.
        server.setFile(kClientStatementRoute, (signer ? *signer : key)
                                                  .signedStatement(ReleaseStatement{
                                                      .kind = ReleaseKind::Client,
                                                      .release = release,
                                                      .version = version,
                                                      .sha256 = net::sha256Hex(manifest),
                                                      .length = manifest.size(),
                                                  }));
    }

    // An empty publisher key is what the last test uses to run with no statements at all.
    client::Endpoints endpoints(const std::string& publisherKey) const {
        client::Endpoints endpoints = test::mirrorEndpoints(server);
        endpoints.publisherKey = publisherKey;
        return endpoints;
    }

    // One whole run; whether the game was started.
    std::vector<Message> run(const std::string& publisherKey) {
        // Each run gets a fresh handler, so the messages returned belong to this run only.
        auto handler = std::make_shared<test::RecordingHandler>();
        DownloadThread thread(handler, game, endpoints(publisherKey));
        thread.main();
        std::vector<Message> messages = handler->stepMessages();
        // A launch is recognised only by the last step message being the finished message. Any
        // error ending leaves launched false.
        launched = !messages.empty() && messages.back() == test::finished();
        if (launched) {
            // The stub game writes its record after the launch returns.
            EXPECT_TRUE(test::readStubRecord(dir / "record.txt").has_value());
            // Removed so that the next run's check sees only a record that run itself wrote.
            fs::remove(dir / "record.txt");
        }
        return messages;
    }
    // Runs with the fixture key's public key. Statements signed by stranger therefore fail to
    // verify.
    std::vector<Message> run() { return run(key.publicKey()); }

    // "absent" stands for a missing record, so equality checks can cover both presence and
    // content.
    std::string record(const char* name) const {
        const fs::path path = game / ".launcher" / name;
        return fs::exists(path) ? test::readFile(path) : "absent";
    }
    // What the record of a release holds: its number and the SHA-256 of its
    // statement's version and sha256 lines.
    static std::string recordOf(std::uint64_t release, const std::string& version, const std::string& covered) {
        // Example: release 3, version "wine-9.1\n" and an archive give "3 " followed by the hex
        // SHA-256 of "version <base64 of wine-9.1\n>\nsha256 <hex SHA-256 of archive>\n", then
        // "\n". Base64 keeps a version text ending in a newline on one line of the hashed text.
        return std::to_string(release) + " " +
               net::sha256Hex("version " + client::encodeBase64(version) + "\nsha256 " + net::sha256Hex(covered) +
                              "\n") +
               "\n";
    }
    // Uses whatever was served last. Call it before publishing something else if the earlier
    // expectation is needed.
    std::string layerRecord(std::uint64_t release) const { return recordOf(release, layer.version, layer.archive); }
    std::string clientRecord(std::uint64_t release) const { return recordOf(release, clientVersion, clientManifest); }
    std::string installed(const fs::path& relative) const {
        return fs::exists(game / relative) ? test::readFile(game / relative) : "absent";
    }

    TempDir dir;
    // The game folder lies inside the temporary directory, so each test starts without an
    // installation.
    fs::path game = dir / "VelmoraDovavi";
    TestServer server;
    test::SigningKey key;
    // A second key whose public half the launcher is never given; its signatures must fail to
    // verify.
    test::SigningKey stranger{2};
    struct {
        std::string version;
        std::string archive;
    } layer;
    std::string clientManifest;
    std::string clientVersion;
    bool launched = false;

private:
    // Only layerArchive advances this, to name its working directories.
    int archives_ = 0;
};

TEST_F(SignedReleases, SignedReleaseInstallsAndRecordsItsNumbersOutsideTheClient) {
    // A fresh folder takes both releases. Their records go to .launcher beside the client, not
    // into it.
    EXPECT_EQ(run().back(), test::finished());
    EXPECT_EQ(installed("wine/layer.txt"), "old layer");
    EXPECT_EQ(installed("client/system64/Game.exe"), "MZ game");
    EXPECT_EQ(installed("client/download/version.txt"), "1.0.7\r\n");
    EXPECT_EQ(record("compat-layer-release"), layerRecord(3));
    EXPECT_EQ(record("client-release"), clientRecord(5));

    // Up to date: both statements are checked again, nothing else is fetched.
    const int before = server.totalRequests();
    EXPECT_EQ(run().back(), test::finished());
    // Four requests exactly: layer version and statement, client version and statement. No
    // archive, manifest or client file is asked for when the signed releases match the records.
    EXPECT_EQ(server.totalRequests() - before, 4);
    // Plain URLs, no cache headers: nothing came wrong.
    for (const char* route :
         {kLayerVersionRoute, kLayerStatementRoute, "/raw/download/version.txt", kClientStatementRoute}) {
        // A default CacheRequest means the request carried no cache headers. A statement that
        // agreed with its version text was never re-fetched past the caches.
        EXPECT_EQ(server.cacheRequests(route).back(), test::TestServer::CacheRequest{}) << route;
    }

    // A newer release of each installs and moves its record on.
    publishLayer("wine-9.2\n", "new layer", 4);
    publishClient({{"system64\\Game.exe", "MZ game 2"}, {"data\\map.dat", "map"}}, "1.0.8", 6);
    EXPECT_EQ(run().back(), test::finished());
    EXPECT_EQ(installed("wine/layer.txt"), "new layer");
    EXPECT_EQ(installed("client/system64/Game.exe"), "MZ game 2");
    EXPECT_EQ(record("compat-layer-release"), layerRecord(4));
    EXPECT_EQ(record("client-release"), clientRecord(6));
}

// A version text other than the one the statement signs (a cache's earlier
// copy, say) does not split the pair: the statement, asked for once more
// past the caches, names its version text, and that release is installed.
TEST_F(SignedReleases, TheSignedStatementNamesTheVersionTextTaken) {
    // The version texts now differ from the ones the statements sign. The statements are still the
    // ones SetUp published.
    server.setFile(kLayerVersionRoute, "wine-6.6\n");
    server.setFile("/raw/download/version.txt", "1.0.6");
    EXPECT_EQ(run().back(), test::finished());
    EXPECT_EQ(installed("wine/layer.txt"), "old layer");
    // The installed version text is the signed "wine-9.1\n", not the "wine-6.6\n" the version
    // route served.
    EXPECT_EQ(installed("CompatLayer_Version"), layer.version);
    EXPECT_EQ(record("compat-layer-release"), layerRecord(3));
    EXPECT_EQ(installed("client/system64/Game.exe"), "MZ game");
    EXPECT_EQ(installed("client/download/version.txt"), "1.0.7\r\n");
    EXPECT_EQ(record("client-release"), clientRecord(5));
    // The disagreement made the launcher ask for the statement once more with no-cache.
    EXPECT_EQ(server.cacheRequests(kLayerStatementRoute).back().cacheControl, "no-cache");
}

// A keyed release published while a cache still holds the previous one's
// statement, list and changed file: each is asked for once more past the
// caches, and the new release is installed in the same run.
TEST_F(SignedReleases, AReleasePublishedWhileCachedIsInstalledPastTheCaches) {
    ASSERT_EQ(run().back(), test::finished());
    // Rebuilds a statement for given contents. Signing is assumed deterministic here, so
    // oldStatement equals what the first run fetched.
    const auto statementOf = [this](const std::string& version, const std::string& manifest, std::uint64_t release) {
        return key.signedStatement(ReleaseStatement{.kind = ReleaseKind::Client,
                                                    .release = release,
                                                    .version = version,
                                                    .sha256 = net::sha256Hex(manifest),
                                                    .length = manifest.size()});
    };
    const std::string oldManifest = clientManifest;
    const std::string oldStatement = statementOf(clientVersion, oldManifest, 5);
    publishClient({{"system64\\Game.exe", "MZ game 2"}, {"data\\map.dat", "map"}}, "1.0.8", 6);
    // A plain request gets the old body and a no-cache request the new one, which is what the
    // request checks below rely on.
    server.setCachedFile(kClientStatementRoute, oldStatement, statementOf("1.0.8", clientManifest, 6));
    server.setCachedFile("/raw/download/client.txt", oldManifest, clientManifest);
    // map.dat is unchanged between the releases, so the run must not fetch it again.
    server.setCachedFile("/raw/system64/Game.exe", "MZ game", "MZ game 2");

    EXPECT_EQ(run().back(), test::finished());
    EXPECT_EQ(installed("client/system64/Game.exe"), "MZ game 2");
    EXPECT_EQ(installed("client/download/version.txt"), "1.0.8");
    EXPECT_EQ(record("client-release"), clientRecord(6));
    // Besides the first run's request: the plain one, then one past the caches.
    for (const char* route : {kClientStatementRoute, "/raw/download/client.txt", "/raw/system64/Game.exe"}) {
        const std::vector<test::TestServer::CacheRequest> asked = server.cacheRequests(route);
        // Three requests per route: one from the first run, then the plain one and the no-cache
        // one from the second.
        ASSERT_EQ(asked.size(), 3u) << route;
        EXPECT_EQ(asked[1], test::TestServer::CacheRequest{}) << route;
        EXPECT_EQ(asked[2].cacheControl, "no-cache") << route;
    }
    EXPECT_EQ(server.cacheRequests("/raw/data/map.dat").size(), 1u) << "asked for by the first run only";
}

// One table entry per kind of tampering. Each runs on a fresh folder and must end in an error,
// with no launch and with nothing tampered installed.
TEST_F(SignedReleases, WhatThePublisherDidNotSignIsRefusedAndNothingOfItIsInstalledOrRun) {
    struct Case {
        const char* name;
        std::function<void(SignedReleases&)> tamper;
        const char* message;
        const char* reason;
        const char* detailPart;
        // Only client-stage cases set this. Layer-stage refusals stop before the layer is
        // unpacked.
        bool layerInstalled;  // the refusal comes in the client stage
        // The layer's statement was good: its release is recorded before
        // the archive is fetched.
        bool layerRecorded = false;
        bool clientRecorded = false;  // the same for the client's statement
    };
    const char* const kLayerChecked = "Compatibility layer version could not be checked";
    const char* const kLayerDownload = "Compatibility layer update could not be downloaded";
    const char* const kClientDownload = "Game update could not be downloaded";
    // Refusals before the archive is fetched leave no layer record. Archive refusals come after
    // the layer statement was accepted and recorded. Client refusals come after the layer
    // installed. Manifest and file refusals come after the client statement was recorded.
    const Case cases[] = {
        {"layer without a statement", [](SignedReleases& t) { t.server.removeRoute(kLayerStatementRoute); },
         kLayerChecked, "not signed by the publisher", "VO_CompatLayerVersion.sig", false},
        {"layer statement that is an error page",
         [](SignedReleases& t) { t.server.setStatus(kLayerStatementRoute, 500, "oops"); }, kLayerChecked,
         "not signed by the publisher", "", false},
        {"layer signed by another key",
         [](SignedReleases& t) { t.publishLayer("wine-9.1\n", "old layer", 3, &t.stranger); }, kLayerChecked,
         "signature does not match", "", false},
        {"layer statement of the client's kind",
         [](SignedReleases& t) {
             // Correctly signed by the publisher key, but with the client kind under the layer
             // route. The launcher must refuse it as not a layer statement.
             t.server.setFile(kLayerStatementRoute, t.key.signedStatement(ReleaseStatement{
                                                        .kind = ReleaseKind::Client,
                                                        .release = 3,
                                                        .version = t.layer.version,
                                                        .sha256 = net::sha256Hex(t.layer.archive),
                                                        .length = t.layer.archive.size(),
                                                    }));
         },
         kLayerChecked, "not signed by the publisher", "", false},
        {"layer archive altered",
         [](SignedReleases& t) {
             std::string archive = t.layer.archive;
             // Flips the lowest bit of the middle byte. Length is unchanged, so only the digest
             // reveals it.
             archive[archive.size() / 2] ^= 0x01;
             t.server.setFile(kLayerArchiveRoute, archive);
         },
         kLayerDownload, "signature does not match", "VO_CompatLayer.tar.xz", false, true},
        {"layer archive truncated",
         [](SignedReleases& t) {
             // Drops the last 100 bytes. The digest and the signed length both differ.
             t.server.setFile(kLayerArchiveRoute, t.layer.archive.substr(0, t.layer.archive.size() - 100));
         },
         kLayerDownload, "signature does not match", "VO_CompatLayer.tar.xz", false, true},
        {"layer archive lengthened",
         [](SignedReleases& t) { t.server.setFile(kLayerArchiveRoute, t.layer.archive + "more"); }, kLayerDownload,
         "signature does not match", "VO_CompatLayer.tar.xz", false, true},
        {"client without a statement", [](SignedReleases& t) { t.server.removeRoute(kClientStatementRoute); },
         kClientDownload, "not signed by the publisher", "version.sig", true},
        {"client signed by another key",
         [](SignedReleases& t) {
             t.publishClient({{"system64\\Game.exe", "MZ game"}, {"data\\map.dat", "map"}}, "1.0.7\r\n", 5,
                             &t.stranger);
         },
         kClientDownload, "signature does not match", "", true},
        {"manifest altered",
         [](SignedReleases& t) {
             // The manifest and the file agree with each other. Only the statement's manifest
             // digest exposes the change.
             t.server.setFile("/raw/download/client.txt", test::manifestLine("system64\\Game.exe", "MZ evil"));
             t.server.setFile("/raw/system64/Game.exe", "MZ evil");
         },
         kClientDownload, "signature does not match", "download/client.txt", true, false, true},
        {"client file altered", [](SignedReleases& t) { t.server.setFile("/raw/system64/Game.exe", "MZ evil"); },
         kClientDownload, net::kStillPublishedText, "Game.exe", true, false, true},
    };
    // Each case removes the game folder and republishes everything, so one case's tampering or
    // installation cannot carry into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(game);
        SetUp();
        c.tamper(*this);

        const std::vector<Message> messages = run();
        ASSERT_FALSE(messages.empty());
        EXPECT_FALSE(launched);
        const Message& last = messages.back();
        EXPECT_EQ(last.kind, Message::Kind::Error);
        EXPECT_EQ(last.text, c.message);
        // A missing detail becomes "", so the prefix and substring checks below still run.
        const std::string detail = last.info.value_or("");
        // rfind from position 0 matches only at the start: the detail must begin with the reason.
        EXPECT_EQ(detail.rfind(c.reason, 0), 0u) << detail;
        // An empty detailPart matches any detail, which is how cases skip this check.
        EXPECT_NE(detail.find(c.detailPart), std::string::npos) << detail;

        EXPECT_EQ(installed("wine/layer.txt"), c.layerInstalled ? "old layer" : "absent");
        EXPECT_EQ(record("compat-layer-release"), c.layerInstalled || c.layerRecorded ? layerRecord(3) : "absent");
        // No case completes the client, so its version text is never installed.
        EXPECT_EQ(installed("client/download/version.txt"), "absent");
        // Either nothing or the signed "MZ game" may be in place, never the tampered content.
        EXPECT_NE(installed("client/system64/Game.exe"), "MZ evil");
        EXPECT_EQ(record("client-release"), c.clientRecorded ? clientRecord(5) : "absent");
    }
}

// No byte of a signed layer archive reaches tar before the whole archive is
// checked: while its download is held up halfway, nothing is being unpacked.
TEST_F(SignedReleases, ASignedLayerArchiveIsUnpackedOnlyOnceChecked) {
    // The server sends half of the archive and then holds the rest back.
    server.setStall(kLayerArchiveRoute, layer.archive, layer.archive.size() / 2);
    client::Endpoints where = endpoints(key.publicKey());
    where.limits.floorBytes = 1;
    where.limits.floorSeconds = 2;
    // Staging directories are named with a "staging-" prefix in .launcher. The error_code form
    // turns a missing .launcher into false instead of throwing.
    const auto staging = [this] {
        std::error_code ec;
        for (fs::directory_iterator it(game / ".launcher", ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().rfind("staging-", 0) == 0) return true;
        }
        return false;
    };
    std::atomic<bool> done{false};
    // The launcher runs on its own thread so that this one can watch the folder while the download
    // is held.
    std::thread running([&] {
        DownloadThread thread(std::make_shared<test::RecordingHandler>(), game, where);
        thread.main();
        done = true;
    });
    bool unpacking = false;
    while (!done) {
        // Only counts once the archive has been asked for, and stays true once seen, so one
        // sighting between polls is enough to fail.
        unpacking = unpacking || (server.requestCount(kLayerArchiveRoute) > 0 && staging());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    running.join();
    EXPECT_FALSE(unpacking);
    EXPECT_EQ(installed("wine/layer.txt"), "absent");
}

TEST_F(SignedReleases, AnOlderReleaseOrAnotherReleaseUnderTheSameNumberIsRefused) {
    ASSERT_EQ(run().back(), test::finished());
    // Saved now, because layerRecord and clientRecord follow later publications.
    const std::string installedLayer = layerRecord(3);
    const std::string installedClient = clientRecord(5);
    const auto installedArchive = layer.archive;

    // A mirror replaying an older, properly signed layer.
    publishLayer("wine-8.0\n", "vulnerable layer", 2);
    std::vector<Message> messages = run();
    EXPECT_EQ(messages.back(), test::error("Compatibility layer version could not be checked",
                                           "older than the installed release: release 2 is published, release 3 is "
                                           "installed"));
    EXPECT_EQ(installed("wine/layer.txt"), "old layer");
    EXPECT_EQ(record("compat-layer-release"), installedLayer);

    // Another layer under the installed number: a mirror holding both swaps them.
    publishLayer("wine-9.1b\n", "rebuilt layer", 3);
    messages = run();
    EXPECT_EQ(messages.back(), test::error("Compatibility layer version could not be checked",
                                           "release number reused: release 3 is already installed with other "
                                           "content"));
    EXPECT_EQ(installed("wine/layer.txt"), "old layer");
    EXPECT_EQ(installed("CompatLayer_Version"), "wine-9.1\n");
    EXPECT_EQ(record("compat-layer-release"), installedLayer);
    // Serves the installed layer's exact bytes again, so the layer passes and the client checks
    // below are reached.
    serveLayer("wine-9.1\n", installedArchive, 3);

    // Client release 4 is lower than the installed 5.
    publishClient({{"system64\\Game.exe", "MZ old game"}, {"data\\map.dat", "map"}}, "1.0.1", 4);
    messages = run();
    EXPECT_EQ(messages.back(), test::error("Game update could not be downloaded",
                                           "older than the installed release: release 4 is published, release 5 is "
                                           "installed"));
    EXPECT_EQ(installed("client/system64/Game.exe"), "MZ game");
    EXPECT_EQ(record("client-release"), installedClient);

    // Release 5 again, with a different manifest and version: refused by digest.
    publishClient({{"system64\\Game.exe", "MZ other game"}, {"data\\map.dat", "map"}}, "1.0.7b", 5);
    messages = run();
    EXPECT_EQ(messages.back(), test::error("Game update could not be downloaded",
                                           "release number reused: release 5 is already installed with other "
                                           "content"));
    EXPECT_EQ(installed("client/system64/Game.exe"), "MZ game");
    EXPECT_EQ(installed("client/download/version.txt"), "1.0.7\r\n");
    EXPECT_EQ(record("client-release"), installedClient);

    // The installed releases themselves, signed again, are fine.
    publishClient({{"system64\\Game.exe", "MZ game"}, {"data\\map.dat", "map"}}, "1.0.7\r\n", 5);
    EXPECT_EQ(run().back(), test::finished());
}

// A release caught half published (a version text not yet signed, a
// statement that does not verify) offers the complete installation offline and
// changes nothing of it; a reason of this machine's does not.
TEST_F(SignedReleases, AReleaseThatDoesNotVerifyOffersPlayingOfflineALocalReasonDoesNot) {
    ASSERT_EQ(run().back(), test::finished());
    // What is installed (the stub game's own output aside).
    const auto installation = [this] {
        return std::tuple{test::treeSnapshot(game / "client"), test::treeSnapshot(game / "wine"),
                          installed("CompatLayer_Version"), record("client-release"), record("compat-layer-release")};
    };
    const auto before = installation();
    const std::string layerArchive = layer.archive;
    const std::map<std::string, std::string> clientFiles{{"system64\\Game.exe", "MZ game"}, {"data\\map.dat", "map"}};
    // Restores signed releases matching the installation: the same layer bytes and the same client
    // files, version and number.
    const auto republish = [&] {
        serveLayer("wine-9.1\n", layerArchive, 3);
        publishClient(clientFiles, "1.0.7\r\n", 5);
    };
    // Offering play offline requires both an error classed as the server being unreachable and a
    // complete installation on disk.
    const auto offered = [&](const Message& last) {
        return pipeline::isServerUnreachableError(last.text, last.info) && pipeline::hasCompleteInstallation(game);
    };
    const struct {
        const char* name;
        std::function<void(SignedReleases&)> tamper;
    } unverified[] = {
        {"new layer release signed with another key",
         [](SignedReleases& t) { t.serveLayer("wine-9.2\n", t.layer.archive, 4, &t.stranger); }},
        {"new layer version text, no statement",
         [](SignedReleases& t) {
             t.server.setFile(kLayerVersionRoute, "wine-9.2\n");
             t.server.removeRoute(kLayerStatementRoute);
         }},
        {"new client release signed with another key",
         [](SignedReleases& t) {
             t.publishClient({{"system64\\Game.exe", "MZ game"}, {"data\\map.dat", "map"}}, "1.0.8", 6, &t.stranger);
         }},
        {"client statement missing", [](SignedReleases& t) { t.server.removeRoute(kClientStatementRoute); }},
    };
    // Each case is undone by republish before the next, so the cases stay independent.
    for (const auto& c : unverified) {
        SCOPED_TRACE(c.name);
        c.tamper(*this);
        const std::vector<Message> messages = run();
        EXPECT_FALSE(launched);
        EXPECT_EQ(messages.back().kind, Message::Kind::Error);
        EXPECT_TRUE(offered(messages.back())) << messages.back().text << " / " << messages.back().info.value_or("");
        EXPECT_EQ(installation(), before);
        republish();
    }

    // A newer release that verifies, whose record cannot be written here.
    publishClient({{"system64\\Game.exe", "MZ game 2"}, {"data\\map.dat", "map"}}, "1.0.8", 6);
    // A directory in place of the record file makes writing the record fail on this machine.
    fs::remove(game / ".launcher" / "client-release");
    test::writeFile(game / ".launcher" / "client-release" / "in-the-way", "x");
    std::vector<Message> messages = run();
    EXPECT_EQ(messages.back().text, "Game update could not be downloaded");
    // A failure on this machine is not presented as the server being unreachable.
    EXPECT_FALSE(offered(messages.back())) << messages.back().info.value_or("");
    fs::remove_all(game / ".launcher" / "client-release");

    // The game running holds the folder: the run is refused before any check.
    server.removeRoute(kClientStatementRoute);
    // Held until the end of the test, so the run sees the game-running lock taken.
    platform::Result<platform::FileLock> running = platform::FileLock::acquire(game / ".launcher", "game-running");
    ASSERT_TRUE(running.ok());
    messages = run();
    EXPECT_EQ(messages.back().text, "The game is already running");
    EXPECT_FALSE(offered(messages.back()));
}

// A record written before records held the release's digest takes its own
// number once, whatever the content, and is then rewritten with it.
TEST_F(SignedReleases, ARecordOfTheNumberAloneTakesThatNumberOnceAndIsRewritten) {
    ASSERT_EQ(run().back(), test::finished());
    // As such a launcher left them: one copy.
    fs::remove(game / ".launcher" / "compat-layer-release-copy");
    fs::remove(game / ".launcher" / "client-release-copy");
    test::writeFile(game / ".launcher" / "compat-layer-release", "3\n");
    test::writeFile(game / ".launcher" / "client-release", "5");

    // Up to date: only the records change.
    EXPECT_EQ(run().back(), test::finished());
    EXPECT_EQ(record("compat-layer-release"), layerRecord(3));
    EXPECT_EQ(record("client-release"), clientRecord(5));

    EXPECT_EQ(record("compat-layer-release-copy"), layerRecord(3));
    EXPECT_EQ(record("client-release-copy"), clientRecord(5));

    // Restores the number-only layer record, so release 3 with any content is accepted once.
    test::writeFile(game / ".launcher" / "compat-layer-release", "3\n");
    fs::remove(game / ".launcher" / "compat-layer-release-copy");
    publishLayer("wine-9.1b\n", "rebuilt layer", 3);
    EXPECT_EQ(run().back(), test::finished());
    EXPECT_EQ(installed("wine/layer.txt"), "rebuilt layer");
    EXPECT_EQ(record("compat-layer-release"), layerRecord(3));
    // From then on it is the only release 3.
    publishLayer("wine-9.1\n", "old layer", 3);
    EXPECT_EQ(run().back().info.value_or(""),
              "release number reused: release 3 is already installed with other content");
}

// The record is kept twice: whichever copy is damaged or stale, the other
// keeps the release; a later run writes both again.
TEST_F(SignedReleases, OneDamagedCopyOfTheRecordDoesNotForgetTheRelease) {
    ASSERT_EQ(run().back(), test::finished());
    const std::string installedLayer = layerRecord(3);
    const auto installedArchive = layer.archive;
    EXPECT_EQ(record("compat-layer-release"), installedLayer);
    EXPECT_EQ(record("compat-layer-release-copy"), installedLayer);
    EXPECT_EQ(record("client-release-copy"), clientRecord(5));

    // The damage forms are: empty; the right number with a 63-digit digest; garbage; a stale older
    // number; and 200 digits, far too long for 64 bits.
    const std::string damages[] = {"", "3 " + std::string(63, 'a') + "\n", "\x7fgarbage", "2\n", std::string(200, '3')};
    // Built once and reused, so every round serves the same release 2 bytes.
    const std::string olderArchive = layerArchive("older layer");
    // Each copy is damaged in turn while the other stays intact. The intact copy must still refuse
    // release 2.
    for (const char* copy : {"compat-layer-release", "compat-layer-release-copy"}) {
        for (const std::string& damage : damages) {
            SCOPED_TRACE(std::string(copy) + ": " + damage.substr(0, 20));
            test::writeFile(game / ".launcher" / copy, damage);
            serveLayer("wine-8.0\n", olderArchive, 2);
            EXPECT_EQ(run().back(),
                      test::error("Compatibility layer version could not be checked",
                                  "older than the installed release: release 2 is published, release 3 is "
                                  "installed"));
            EXPECT_EQ(installed("wine/layer.txt"), "old layer");

            // Republishing the installed release lets the run rewrite both copies before the next
            // damage.
            serveLayer("wine-9.1\n", installedArchive, 3);
            EXPECT_EQ(run().back(), test::finished());
            EXPECT_EQ(record("compat-layer-release"), installedLayer);
            EXPECT_EQ(record("compat-layer-release-copy"), installedLayer);
        }
    }

    // Neither copy readable: the published release is taken, and the run says so.
    test::writeFile(game / ".launcher" / "compat-layer-release", "damaged");
    test::writeFile(game / ".launcher" / "compat-layer-release-copy", "");
    serveLayer("wine-8.0\n", olderArchive, 2);
    const std::vector<Message> messages = run();
    EXPECT_EQ(messages.back(), test::finished());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        test::progress(-1, 100,
                                       "The record of the installed release was damaged; the published release "
                                       "was accepted")),
              messages.end());
    EXPECT_EQ(installed("wine/layer.txt"), "older layer");
    EXPECT_EQ(record("compat-layer-release"), layerRecord(2));
    EXPECT_EQ(record("compat-layer-release-copy"), layerRecord(2));
}

TEST_F(SignedReleases, ArchiveModeRecordsOnlyTheSignedStateFiles) {
    // 502 files in all: Game.exe plus file0 through file500.
    std::map<std::string, std::string> files{{"system64\\Game.exe", "MZ game"}};
    for (int i = 0; i < 501; ++i) files["data\\file" + std::to_string(i) + ".dat"] = "content " + std::to_string(i);
    publishClient(files, "2.0\n", 6);
    // The branch archive of the published tree, but with state files of its own.
    const fs::path top = dir / "staging" / "velmora-online-game-client-main";
    for (const auto& [path, content] : files) {
        std::string relative = path;
        std::replace(relative.begin(), relative.end(), '\\', '/');
        test::writeFile(top / relative, content);
    }
    // The archive carries its own state files: a manifest with an extra line and version "9.9\n".
    // The installation must take the signed ones instead.
    test::writeFile(top / "download" / "client.txt", clientManifest + test::manifestLine("extra", "x"));
    test::writeFile(top / "download" / "version.txt", "9.9\n");
    auto tar =
        platform::runAndWait("/usr/bin/tar", {"czf", (dir / "main.tar.gz").string(), top.filename()}, dir / "staging");
    ASSERT_TRUE(tar.ok() && tar.value() == 0);
    server.setFile("/archive/main.tar.gz", test::readFile(dir / "main.tar.gz"));

    EXPECT_EQ(run().back(), test::finished());
    // The client tree came from the branch archive, fetched once.
    EXPECT_EQ(server.requestCount("/archive/main.tar.gz"), 1);
    EXPECT_EQ(installed("client/download/client.txt"), clientManifest);
    EXPECT_EQ(installed("client/download/version.txt"), "2.0\n");
    EXPECT_EQ(installed("client/data/file500.dat"), "content 500");
    // The record covers the signed manifest and version, not the archive's own copies.
    EXPECT_EQ(record("client-release"), clientRecord(6));
}

TEST_F(SignedReleases, WithoutTheKeyStatementsAreNeitherFetchedNorRecorded) {
    // Both statement routes are gone, so any attempt to fetch them would fail the run.
    server.removeRoute(kLayerStatementRoute);
    server.removeRoute(kClientStatementRoute);
    // An empty publisher key: the run installs without statements and writes no records.
    EXPECT_EQ(run({}).back(), test::finished());
    EXPECT_EQ(installed("client/system64/Game.exe"), "MZ game");
    EXPECT_EQ(server.requestCount(kLayerStatementRoute), 0);
    EXPECT_EQ(server.requestCount(kClientStatementRoute), 0);
    EXPECT_FALSE(fs::exists(game / ".launcher" / "client-release"));
    EXPECT_FALSE(fs::exists(game / ".launcher" / "compat-layer-release"));
}

}  // namespace
}  // namespace velmora
