/*
 * Checks the text-fetching functions against loopback test servers that serve whole, chunked,
 * endless, dripping, cut, redirected, gated and failing answers. Each check gives an Expected
 * outcome to expectOutcome, which asks for either exactly the body or an error whose description
 * contains a fragment. fetchUrlText and readUrl each run a table of cases under kTestLimits.
 * fetchTexts and fetchMirrorTexts are checked for side-by-side requests, results kept in request
 * order, and grace periods within mirror groups. fetchKnownText is checked for conditional
 * requests built from the validators a server gave.
 */
#include "net/text_fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "same_bytes.h"
#include "support/fixtures.h"
#include "support/test_server.h"

namespace velmora::net {
namespace {

using std::chrono::milliseconds;
using test::TestServer;

using test::pattern;

// Small enough that every bound shows within a second or two.
constexpr TransferLimits kTestLimits{.connectSeconds = 5,
                                     .floorBytes = 100,
                                     .floorSeconds = 1,
                                     .maxRedirects = 10,
                                     .versionTextBytes = 1000,
                                     .versionTextSeconds = 1,
                                     .fileListBytes = 4000};

// What a fetch must give: the body, or an error whose description holds `error`.
struct Expected {
    // Set means the fetch must succeed with exactly these bytes, so {""} asks for a successful
    // empty text. Empty means the fetch must fail.
    std::optional<std::string> body;
    // Read only when body is empty, and matched as a substring of the description rather than as
    // the whole of it.
    std::string error{};
};

// ASSERT inside this void helper returns only from the helper, so a failed case does not stop the
// loops that call it.
void expectOutcome(const platform::Result<std::string>& fetched, const Expected& expected) {
    if (expected.body) {
        // gtest evaluates the streamed message only when the assertion fails, so error() is read
        // only on a failed result.
        ASSERT_TRUE(fetched.ok()) << fetched.error().description;
        EXPECT_TRUE(sameBytes(fetched.value(), *expected.body));
    } else {
        // On an unexpected success the message reports how many bytes came instead of the error.
        ASSERT_FALSE(fetched.ok()) << "got " << fetched.value().size() << " bytes";
        EXPECT_NE(fetched.error().description.find(expected.error), std::string::npos) << fetched.error().description;
    }
}

TEST(FetchUrlTextTest, TheWholeBodyOfASuccessfulAnswerWithinItsBounds) {
    TestServer server;
    const std::string manyPieces = pattern(4000);
    const std::string slowList = pattern(3000);
    // 4000 bytes, exactly the file-list cap, sent as 40 pieces of 100.
    server.setChunked("/download/client.txt", manyPieces, 100);
    server.setFile("/download/empty.txt", "");
    // 1000 is exactly the version-text cap, and the next file is one byte over it.
    server.setFile("/download/at-cap.txt", pattern(1000));
    server.setFile("/download/over-cap.txt", pattern(1001));
    // One byte over the 4000-byte file-list cap, so the excess comes only in the last 1-byte
    // piece.
    server.setChunked("/download/over-cap-chunked.txt", pattern(4001), 100);
    // Never ends, so each kind must stop it at its own cap: 1000 bytes for a version text, 4000
    // for a file list.
    server.setEndless("/download/endless.txt", "1.0.7\n");
    // An error page that looks like a file list is still an error page.
    server.setStatus("/download/missing.txt", 404, "a\tb\t0123456789abcdef0123456789abcdef\n");
    // fetchUrlText does not follow this redirect: its case expects "status 302". This also keeps
    // client.txt at one request below.
    server.setRedirect("/download/moved.txt", "/download/client.txt");
    // The connection is dropped after 10 bytes, which must be reported as partial, not returned as
    // a short text.
    server.setDrop("/download/cut.txt", "first half|second half", 10);
    // 1500 bytes a second: above the floor, but the list takes two seconds.
    server.setDrip("/download/slow-list.txt", slowList, 150, milliseconds(100));
    // Fast enough for the floor, too slow for the deadline.
    server.setDrip("/download/slow-version.txt", "1.0.7" + std::string(600, ' '), 60, milliseconds(200));
    // 2 bytes per 1.5 s stays under 100 bytes in the first second, so the floor ends it.
    server.setDrip("/download/drip.txt", pattern(1000), 2, milliseconds(1500));

    struct Case {
        std::string path;
        TextKind kind;
        Expected expected;
    };
    // Gives full URLs, so error expectations can require the URL in parentheses.
    const auto url = [&](const std::string& path) { return server.url("/" + path); };
    // slow-list succeeds in about 2 s while slow-version fails at 1 s, so the 1-second deadline
    // binds version texts only.
    const std::vector<Case> cases = {
        {"download/client.txt", TextKind::FileList, {manyPieces}},
        {"download/empty.txt", TextKind::VersionText, {""}},
        {"download/at-cap.txt", TextKind::VersionText, {pattern(1000)}},
        {"download/over-cap.txt", TextKind::VersionText, {std::nullopt, "larger than 1000 bytes"}},
        {"download/over-cap-chunked.txt", TextKind::FileList, {std::nullopt, "larger than 4000 bytes"}},
        {"download/endless.txt", TextKind::VersionText, {std::nullopt, "larger than 1000 bytes"}},
        {"download/endless.txt", TextKind::FileList, {std::nullopt, "larger than 4000 bytes"}},
        {"download/missing.txt", TextKind::FileList, {std::nullopt, "error: 404 (" + url("download/missing.txt")}},
        {"download/moved.txt", TextKind::FileList, {std::nullopt, "status 302 (" + url("download/moved.txt")}},
        {"download/cut.txt", TextKind::VersionText, {std::nullopt, "partial"}},
        {"download/slow-list.txt", TextKind::FileList, {slowList}},
        {"download/slow-version.txt", TextKind::VersionText, {std::nullopt, "Not complete within 1 s"}},
        {"download/drip.txt", TextKind::FileList, {std::nullopt, "Less than 100 bytes arrived in 1 s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The base URL and path are passed separately, and {} leaves the CA-file argument empty.
        expectOutcome(fetchUrlText(server.baseUrl(), c.path, c.kind, {}, kTestLimits), c.expected);
    }
    // Only the client.txt case reaches this path, since the 302 from moved.txt is not followed.
    EXPECT_EQ(server.requestCount("/download/client.txt"), 1);
    EXPECT_EQ(server.lastUserAgent("/download/client.txt"), "r4k#updater");
}

TEST(FetchUrlTextTest, BuildsTheUrlAsGiven) {
    TestServer server;
    const std::string longPath = "download/" + std::string(300, 'a') + "/version.txt";
    server.setFile("/" + longPath, "long");
    server.setFile("//download/version.txt", "double");

    // A path past 300 characters is passed through unchanged.
    expectOutcome(fetchUrlText(server.baseUrl(), longPath, TextKind::VersionText), {"long"});
    // A base ending in "/" joined to the path gives "//download/...". The next line shows nothing
    // collapses it to one slash.
    expectOutcome(fetchUrlText(server.baseUrl() + "/", "download/version.txt", TextKind::VersionText), {"double"});
    EXPECT_EQ(server.requestCount("/download/version.txt"), 0);
}

TEST(FetchUrlTextTest, NothingComesFromAServerItCannotReachOrTrust) {
    TestServer down;
    // Stopped, so connections are refused and the error names "connect".
    down.stop();
    TestServer trusted(TestServer::Scheme::Https);
    TestServer untrusted(TestServer::Scheme::UntrustedHttps);
    trusted.setFile("/download/version.txt", "v1");
    untrusted.setFile("/download/version.txt", "forged");
    const std::string path = "download/version.txt";
    const std::string ca = TestServer::caFile();

    expectOutcome(fetchUrlText(down.baseUrl(), path, TextKind::VersionText), {std::nullopt, "connect"});
    expectOutcome(fetchUrlText(trusted.baseUrl(), path, TextKind::VersionText, ca), {"v1"});
    // Giving the test CA does not make the untrusted server's certificate pass.
    expectOutcome(fetchUrlText(untrusted.baseUrl(), path, TextKind::VersionText, ca), {std::nullopt, "SSL"});
    // Without the test authority the system's store knows neither.
    expectOutcome(fetchUrlText(trusted.baseUrl(), path, TextKind::VersionText), {std::nullopt, "SSL"});
}

// readUrl takes a full URL, follows redirects, and uses the 1000-byte bound seen in the endless
// case.
TEST(ReadUrlTest, BodyOrAReason) {
    TestServer server;
    TestServer https(TestServer::Scheme::Https);
    TestServer untrusted(TestServer::Scheme::UntrustedHttps);
    TestServer down;
    down.stop();
    const std::string body = pattern(900);
    server.setFile("/version", "7.1\n");
    server.setFile("/empty", "");
    server.setChunked("/chunked", body, 100);
    // A 301 then a 302 chain to /version, and the case expects that body.
    server.setRedirect("/old", "/older", 301);
    server.setRedirect("/older", "/version", 302);
    // Redirects to itself without end. With maxRedirects at 10 it fails with "More than 10
    // redirects".
    server.setRedirect("/loop", "/loop");
    // A redirect to a file: URL is refused in the same way as asking for that URL directly.
    server.setRedirect("/to-file", "file:///etc/hostname");
    server.setStatus("/missing", 404, "not here");
    server.setStatus("/broken", 503, "later");
    server.setDrop("/cut", body, 100);
    server.setEndless("/endless", "7.1-");
    // 900 bytes at 200 per 300 ms is about 667 bytes a second, above the floor, but it takes about
    // 1.5 s, past the 1 s deadline.
    server.setDrip("/drip", body, 200, milliseconds(300));
    https.setFile("/version", "7.2");
    untrusted.setFile("/version", "forged");

    struct Case {
        std::string url;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {server.url("/version"), {"7.1\n"}},
        {server.url("/empty"), {""}},
        {server.url("/chunked"), {body}},
        {server.url("/old"), {"7.1\n"}},
        {https.url("/version"), {"7.2"}},
        {server.url("/loop"), {std::nullopt, "More than 10 redirects (" + server.url("/loop") + ")"}},
        {server.url("/to-file"), {std::nullopt, "Unsupported protocol"}},
        {"file:///etc/hostname", {std::nullopt, "Unsupported protocol"}},
        {server.url("/missing"), {std::nullopt, "error: 404"}},
        {server.url("/broken"), {std::nullopt, "error: 503"}},
        {server.url("/cut"), {std::nullopt, "partial"}},
        {server.url("/endless"), {std::nullopt, "larger than 1000 bytes"}},
        {server.url("/drip"), {std::nullopt, "Not complete within 1 s"}},
        {untrusted.url("/version"), {std::nullopt, "SSL"}},
        {down.url("/version"), {std::nullopt, "connect"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Every case gets the test CA, so the https server is trusted and the untrusted one must
        // still fail.
        expectOutcome(readUrl(c.url, TestServer::caFile(), kTestLimits), c.expected);
    }
    // 11 is the first request plus the 10 redirects followed before giving up.
    EXPECT_EQ(server.requestCount("/loop"), 11);
}

// Texts asked for together run side by side (the gate answers only once its
// pair has been asked for) and each ends as it would alone, in the order asked.
TEST(FetchTextsTest, SideBySideEachWithItsOwnOutcome) {
    TestServer plain;
    TestServer https(TestServer::Scheme::Https);
    // /b.txt comes after /a.txt in the list, so fetching in order one at a time could not finish
    // /a.txt.
    plain.setGate("/a.txt", "first", "/b.txt");
    plain.setFile("/b.txt", "second");
    plain.setStatus("/missing.txt", 404, "no");
    https.setGate("/c.txt", "third", "/d.txt");
    https.setFile("/d.txt", "fourth");
    // The session holds the test CA, so the https gate and its pair can answer.
    TransferSession session(TestServer::caFile());
    const std::vector<TextRequest> requests = {
        urlTextRequest(plain.url("/a.txt"), kTestLimits),
        clientTextRequest(plain.baseUrl(), "b.txt", TextKind::VersionText, kTestLimits),
        clientTextRequest(plain.baseUrl(), "missing.txt", TextKind::VersionText, kTestLimits),
        urlTextRequest(https.url("/c.txt"), kTestLimits),
        urlTextRequest(https.url("/d.txt"), kTestLimits),
    };
    // One result per request, by index, so a 404 in the middle leaves its neighbours unaffected.
    const std::vector<platform::Result<std::string>> texts = fetchTexts(session, requests, kTestLimits);
    ASSERT_EQ(texts.size(), requests.size());
    expectOutcome(texts[0], {"first"});
    expectOutcome(texts[1], {"second"});
    expectOutcome(texts[2], {std::nullopt, "error: 404 (" + plain.url("/missing.txt") + ")"});
    expectOutcome(texts[3], {"third"});
    expectOutcome(texts[4], {"fourth"});
    // The client's texts keep their own user agent.
    EXPECT_EQ(plain.lastUserAgent("/b.txt"), "r4k#updater");
    EXPECT_EQ(plain.lastUserAgent("/a.txt"), "Mozilla/5.0 VelmoraDovavi");
    // And the session's connections serve what comes next.
    const int connections = plain.connectionsAccepted();
    expectOutcome(fetchUrlText(session, plain.baseUrl(), "b.txt", TextKind::VersionText, kTestLimits), {"second"});
    EXPECT_EQ(plain.connectionsAccepted(), connections);
}

// One text's mirrors side by side: once one has brought it, the slower ones
// of its group get the grace and no more; failures start no wait, and other
// groups run to their own ends.
TEST(FetchMirrorTextsTest, TheSlowerMirrorsOfATextGetTheGraceOnly) {
    TestServer quick;
    TestServer slow;
    TestServer refusing;
    refusing.stop();
    quick.setFile("/v.txt", "quick");
    quick.setStatus("/gone.txt", 500, "no");
    // 12 bytes over 2.2 s: well past the grace after the quick one.
    slow.setDrip("/v.txt", "slow version", 1, milliseconds(200));
    slow.setDrip("/w.txt", "slow but alone", 2, milliseconds(100));
    TransferSession session;
    // A 10 s deadline and a floor of 1 byte in 5 s mean neither bound can end the slow mirrors.
    // Only the grace can.
    TransferLimits limits = kTestLimits;
    limits.versionTextSeconds = 10;
    limits.floorBytes = 1;
    limits.floorSeconds = 5;
    const std::vector<TextRequest> requests = {
        urlTextRequest(refusing.url("/v.txt"), limits), urlTextRequest(slow.url("/v.txt"), limits),
        urlTextRequest(quick.url("/v.txt"), limits),
        // A group whose only answer that arrives is slow: the failure beside it starts no wait.
        urlTextRequest(quick.url("/gone.txt"), limits), urlTextRequest(slow.url("/w.txt"), limits)};
    // One group index per request: the first three are mirrors of one text, the last two of
    // another.
    const std::vector<std::size_t> groups = {0, 0, 0, 1, 1};
    const std::vector<platform::Result<std::string>> texts =
        fetchMirrorTexts(session, requests, groups, milliseconds(300), limits);
    ASSERT_EQ(texts.size(), requests.size());
    // Only the refused URL is required in the error, whatever the connect failure says.
    expectOutcome(texts[0], {std::nullopt, "(" + refusing.url("/v.txt") + ")"});
    expectOutcome(texts[1], {std::nullopt, "No answer within 300 ms of another mirror's (" + slow.url("/v.txt") + ")"});
    expectOutcome(texts[2], {"quick"});
    expectOutcome(texts[3], {std::nullopt, "error: 500 (" + quick.url("/gone.txt") + ")"});
    // The 500 beside it started no grace, so all 14 bytes arrive at 2 per 100 ms in about 0.7 s.
    expectOutcome(texts[4], {"slow but alone"});

    // Without groups, every text is its own: as fetchTexts.
    const std::vector<platform::Result<std::string>> alone =
        fetchMirrorTexts(session, std::span(requests).subspan(1, 2), {}, milliseconds(1), limits);
    expectOutcome(alone[0], {"slow version"});
    expectOutcome(alone[1], {"quick"});
}

}  // namespace
}  // namespace velmora::net

namespace velmora::net {
namespace {

// A text asked for again with the validators its server gave costs a 304
// while it is unchanged, and comes whole once it changed; a 304 is never
// taken for an empty text.
TEST(FetchKnownTextTest, AnUnchangedTextCostsA304AndNeverReadsAsEmpty) {
    TestServer server;
    const std::string path = "/version.txt";
    // Served with both an ETag and a Last-Modified value, which the first fetch must hand back.
    server.setRangeFile(path, {.body = "1.0\n", .etag = "\"a\"", .lastModified = "Mon, 07 Dec 2026 10:00:00 GMT"});
    TransferSession session;
    const TextRequest request = urlTextRequest(server.url(path));

    // No known text means an unconditional request. Its result records the server's validators for
    // later conditional ones.
    const auto first = fetchKnownText(session, request, std::nullopt);
    ASSERT_TRUE(first.ok()) << first.error().description;
    EXPECT_FALSE(first.value().unchanged);
    EXPECT_EQ(first.value().text,
              (KnownText{.text = "1.0\n", .etag = "\"a\"", .lastModified = "Mon, 07 Dec 2026 10:00:00 GMT"}));

    struct Case {
        const char* name;
        KnownText known;
        bool unchanged;
    } cases[] = {
        {"both validators", first.value().text, true},
        {"the ETag alone", {.text = "1.0\n", .etag = "\"a\"", .lastModified = {}}, true},
        {"the date alone", {.text = "1.0\n", .etag = {}, .lastModified = "Mon, 07 Dec 2026 10:00:00 GMT"}, true},
        {"another ETag", {.text = "0.9\n", .etag = "\"old\"", .lastModified = {}}, false},
        {"no validator", {.text = "0.9\n", .etag = {}, .lastModified = {}}, false},
        {"a validator that cannot be sent", {.text = "0.9\n", .etag = "\"a\"\r\nX: y", .lastModified = {}}, false},
    };
    // unchanged is true only for a 304. Then the known text is returned as it is, otherwise the
    // server's "1.0\n".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t sentBefore = server.bodyBytesSent(path);
        const auto fetched = fetchKnownText(session, request, c.known);
        ASSERT_TRUE(fetched.ok()) << fetched.error().description;
        EXPECT_EQ(fetched.value().unchanged, c.unchanged);
        EXPECT_EQ(fetched.value().text.text, c.unchanged ? c.known.text : "1.0\n");
        // A 304 carries no body bytes, while a full answer carries the 4 bytes of "1.0\n".
        EXPECT_EQ(server.bodyBytesSent(path) - sentBefore, c.unchanged ? 0u : 4u);
    }

    // A changed file comes whole with its new validators.
    server.setRangeFile(path, {.body = "1.1\n", .etag = "\"b\"", .lastModified = {}});
    // The old validators no longer match, so the new body comes whole with ETag "b" and no date.
    const auto changed = fetchKnownText(session, request, first.value().text);
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(changed.value().text, (KnownText{.text = "1.1\n", .etag = "\"b\"", .lastModified = {}}));

    // A 304 to a request that named no validator is no text at all.
    server.setStatus(path, 304, "");
    // Neither choice names a validator: one has no known text, the other has neither an ETag nor a
    // date.
    for (const std::optional<KnownText>& known :
         {std::optional<KnownText>(),
          std::optional<KnownText>(KnownText{.text = "1.0\n", .etag = {}, .lastModified = {}})}) {
        const auto answered = fetchKnownText(session, request, known);
        ASSERT_FALSE(answered.ok());
        EXPECT_EQ(answered.error().description,
                  "The requested URL answered with status 304 (" + server.url(path) + ")");
    }
    // fetchText also refuses a 304 rather than returning it as an empty text.
    EXPECT_FALSE(fetchText(session, request).ok());
}

}  // namespace
}  // namespace velmora::net
