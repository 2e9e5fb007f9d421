#include "net/text_fetch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "same_bytes.h"
#include "support/fixtures.h"
#include "support/test_server.h"

namespace velmora::net {
namespace {

using test::TestServer;

using test::pattern;

TEST(FetchUrlTextTest, ReturnsWhateverBodyCame) {
    TestServer server;
    const std::string manyPieces = pattern(48 * 1024);
    server.setChunked("/download/client.txt", manyPieces, 100);
    server.setStatus("/download/missing.txt", 404, "404: Not Found");
    server.setRedirect("/download/moved.txt", "/download/client.txt");
    server.setDrop("/download/cut.txt", "first half|second half", 10);
    server.setFile("/download/empty.txt", "");

    struct Case {
        std::string path;
        std::string expected{};
    };
    const std::vector<Case> cases = {
        {.path = "download/client.txt", .expected = manyPieces},
        {.path = "download/missing.txt", .expected = "404: Not Found"},
        {.path = "download/moved.txt", .expected = ""},  // redirects are not followed
        {.path = "download/cut.txt", .expected = "first half"},
        {.path = "download/empty.txt", .expected = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_TRUE(sameBytes(fetchUrlText(server.baseUrl(), c.path), c.expected));
    }
    EXPECT_EQ(server.requestCount("/download/client.txt"), 1);
    EXPECT_EQ(server.lastUserAgent("/download/client.txt"), "r4k#updater");
}

TEST(FetchUrlTextTest, BuildsTheUrlAsGiven) {
    TestServer server;
    const std::string longPath = "download/" + std::string(300, 'a') + "/version.txt";
    server.setFile("/" + longPath, "long");
    server.setFile("//download/version.txt", "double");

    EXPECT_EQ(fetchUrlText(server.baseUrl(), longPath), "long");
    EXPECT_EQ(fetchUrlText(server.baseUrl() + "/", "download/version.txt"), "double");
    EXPECT_EQ(server.requestCount("/download/version.txt"), 0);
}

TEST(FetchUrlTextTest, NothingComesFromAServerItCannotReachOrTrust) {
    TestServer down;
    down.stop();
    TestServer trusted(TestServer::Scheme::Https);
    TestServer untrusted(TestServer::Scheme::UntrustedHttps);
    trusted.setFile("/download/version.txt", "v1");
    untrusted.setFile("/download/version.txt", "forged");

    EXPECT_EQ(fetchUrlText(down.baseUrl(), "download/version.txt"), "");
    EXPECT_EQ(fetchUrlText(trusted.baseUrl(), "download/version.txt", TestServer::caFile()), "v1");
    EXPECT_EQ(fetchUrlText(untrusted.baseUrl(), "download/version.txt", TestServer::caFile()), "");
    // Without the test authority the system's store knows neither.
    EXPECT_EQ(fetchUrlText(trusted.baseUrl(), "download/version.txt"), "");
}

TEST(ReadUrlTest, BodyOrNothing) {
    TestServer server;
    TestServer https(TestServer::Scheme::Https);
    TestServer untrusted(TestServer::Scheme::UntrustedHttps);
    TestServer down;
    down.stop();
    const std::string body = pattern(70000);
    server.setFile("/version", "7.1\n");
    server.setFile("/empty", "");
    server.setChunked("/chunked", body, 1000);
    server.setRedirect("/old", "/older", 301);
    server.setRedirect("/older", "/version", 302);
    server.setRedirect("/to-file", "file:///etc/hostname");
    server.setStatus("/missing", 404, "not here");
    server.setStatus("/broken", 503, "later");
    server.setDrop("/cut", body, 100);
    https.setFile("/version", "7.2");
    untrusted.setFile("/version", "forged");

    struct Case {
        std::string url;
        std::optional<std::string> expected{};
    };
    const std::vector<Case> cases = {
        {.url = server.url("/version"), .expected = "7.1\n"},
        {.url = server.url("/empty"), .expected = ""},
        {.url = server.url("/chunked"), .expected = body},
        {.url = server.url("/old"), .expected = "7.1\n"},
        {.url = https.url("/version"), .expected = "7.2"},
        {.url = server.url("/to-file")},
        {.url = "file:///etc/hostname"},
        {.url = server.url("/missing")},
        {.url = server.url("/broken")},
        {.url = server.url("/cut")},
        {.url = untrusted.url("/version")},
        {.url = down.url("/version")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto body = readUrl(c.url, TestServer::caFile());
        ASSERT_EQ(body.has_value(), c.expected.has_value());
        if (body) {
            EXPECT_TRUE(sameBytes(*body, *c.expected));
        }
    }
}

}  // namespace
}  // namespace velmora::net
