/*
 * Checks UpdateWatch::updateAvailable against a local test server that serves the two version
 * texts, compared with the texts the test writes into a game folder. In the first test one watch
 * is asked repeatedly, so later calls must send conditional requests and fetch no unchanged body
 * again. The second test builds a fresh watch for each case, with a publisher key in the
 * endpoints, so that a signed release statement decides. While the folder's lock is held
 * elsewhere, a call must still return and leave every entry as it was.
 */
#include "pipeline/run/update_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "client/release_statement.h"
#include "net/content_digest.h"
#include "pipeline/run/game_folder.h"
#include "pipeline/run/signed_release.h"
#include "support/fixtures.h"
#include "support/signing_key.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora::pipeline {
namespace {

namespace fs = std::filesystem;
using test::TestServer;

constexpr const char* kLayerPath = "/download/macos/VO_CompatLayerVersion.txt";
constexpr const char* kClientPath = "/raw/download/version.txt";
constexpr const char* kClientStatementPath = "/raw/download/version.sig";

// Every entry below `folder` with its size: what a look must leave as it was.
std::map<std::string, std::uintmax_t> entries(const fs::path& folder) {
    // Maps each path to its size, with 0 for folders and other non-regular entries, so a
    // comparison catches an entry that was created, removed or resized.
    std::map<std::string, std::uintmax_t> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        found[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
    }
    return found;
}

TEST(UpdateWatch, SaysSoForANewVersionTextOnlyAndTakesNoLock) {
    test::TempDir dir;
    const fs::path game = dir / "VelmoraDovavi";
    test::writeFile(game / "CompatLayer_Version", "wine-9.1\n");
    test::writeFile(game / "client" / "download" / "version.txt", "7\n");
    TestServer server;
    // One text carries an ETag and the other a Last-Modified date, so both kinds of conditional
    // request are exercised.
    server.setRangeFile(kLayerPath, {.body = "wine-9.1\n", .etag = "\"l1\"", .lastModified = {}});
    server.setRangeFile(kClientPath, {.body = "7\n", .etag = {}, .lastModified = "Mon, 07 Dec 2026 10:00:00 GMT"});
    UpdateWatch watch(game, test::mirrorEndpoints(server));

    EXPECT_FALSE(watch.updateAvailable());
    // Asked again, the unchanged texts cost two 304s.
    const std::uint64_t bodies = server.bodyBytesSent(kLayerPath) + server.bodyBytesSent(kClientPath);
    EXPECT_FALSE(watch.updateAvailable());
    EXPECT_EQ(server.bodyBytesSent(kLayerPath) + server.bodyBytesSent(kClientPath), bodies);
    EXPECT_EQ(server.requestCount(kLayerPath), 2);
    EXPECT_EQ(server.requestCount(kClientPath), 2);

    // A new client while a second launcher holds the game folder: the look
    // neither waits for its lock nor changes anything in the folder.
    server.setRangeFile(kClientPath, {.body = "8\n", .etag = "\"c8\"", .lastModified = {}});
    {
        // Held only for this block; updateAvailable must return without waiting for it.
        auto held = lockGameFolder(game);
        ASSERT_TRUE(held.ok()) << held.error().description;
        const auto before = entries(game);
        EXPECT_TRUE(watch.updateAvailable());
        EXPECT_EQ(entries(game), before);
    }
    // The client text matches the installed one again, so only the layer's change below makes an
    // update.
    server.setRangeFile(kClientPath, {.body = "7\n", .etag = {}, .lastModified = {}});
    EXPECT_FALSE(watch.updateAvailable());
    server.setRangeFile(kLayerPath, {.body = "wine-9.2\n", .etag = "\"l2\"", .lastModified = {}});
    EXPECT_TRUE(watch.updateAvailable());

    // Servers out of reach: nothing new to say.
    server.stop();
    // A fetch that cannot reach the server counts as no update.
    EXPECT_FALSE(watch.updateAvailable());
}

// With the publisher's key compiled in, a new version text is an update
// only when its statement verifies and is newer than the installed release.
TEST(UpdateWatch, WithAPublisherKeyOnlyAVouchedNewerReleaseCounts) {
    const test::SigningKey key;
    const test::SigningKey stranger(2);
    test::TempDir dir;
    const fs::path game = dir / "VelmoraDovavi";
    test::writeFile(game / "CompatLayer_Version", "wine-9.1\n");
    test::writeFile(game / "client" / "download" / "version.txt", "7\n");
    const std::string manifest = "installed list\n";
    // Builds a client release statement whose hash and length describe the same manifest bytes, so
    // the cases differ only in release number, version text and signing key.
    const auto statement = [&manifest](std::uint64_t release, std::string version) {
        return client::ReleaseStatement{.kind = client::ReleaseKind::Client,
                                        .release = release,
                                        .version = std::move(version),
                                        .sha256 = net::sha256Hex(manifest),
                                        .length = manifest.size()};
    };
    // The installed release is 5: a statement for 6 counts as newer, one for 4 does not.
    ASSERT_TRUE(recordInstalledRelease(game, statement(5, "7\n")).ok());
    TestServer server;
    server.setFile(kLayerPath, "wine-9.1\n");
    server.setFile(kClientPath, "8\n");
    client::Endpoints endpoints = test::mirrorEndpoints(server);
    endpoints.publisherKey = key.publicKey();

    struct Case {
        const char* name;
        std::optional<std::string> statement;  // none: not published
        bool update;
    };
    const Case cases[] = {
        {"signed and newer", key.signedStatement(statement(6, "8\n")), true},
        {"not signed", std::nullopt, false},
        {"signed with another key", stranger.signedStatement(statement(6, "8\n")), false},
        {"older than the installed release", key.signedStatement(statement(4, "8\n")), false},
        // The statement names its version text: a newer release all the same.
        {"for another version text", key.signedStatement(statement(6, "9\n")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a statement the route is removed, so the watch finds none published.
        if (c.statement) {
            server.setFile(kClientStatementPath, *c.statement);
        } else {
            server.removeRoute(kClientStatementPath);
        }
        // A fresh watch for each case, so nothing seen for the previous statement carries over.
        UpdateWatch watch(game, endpoints);
        EXPECT_EQ(watch.updateAvailable(), c.update);
    }
}

TEST(UpdateWatch, NothingInstalledIsNoUpdate) {
    test::TempDir dir;
    TestServer server;
    server.setFile(kLayerPath, "wine-9.1\n");
    server.setFile(kClientPath, "7\n");
    UpdateWatch watch(dir / "VelmoraDovavi", test::mirrorEndpoints(server));
    EXPECT_FALSE(watch.updateAvailable());
    // With no game folder there is nothing to compare, and no request is sent at all.
    EXPECT_EQ(server.totalRequests(), 0);
}

}  // namespace
}  // namespace velmora::pipeline
