/*
 * Tests fetchLengths, which asks each URL for its length by HEAD through a TransferSession and
 * returns one optional length per URL, in order. A length comes only from a successful answer that
 * announces one; redirects are followed up to the limit. It asks in rounds of kLengthsAtOnce and
 * stops after the round whose sum passes the caller's threshold, or that lacks a length; URLs of
 * rounds never asked stay empty.
 */
#include "net/content_length.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace velmora::net {
namespace {

using Lengths = std::vector<std::optional<std::uint64_t>>;
using test::TestServer;

// A threshold no sum reaches, so every URL is asked.
constexpr std::uint64_t kNoLimit = UINT64_MAX;
constexpr TransferLimits kTestLimits{.connectSeconds = 5,
                                     .floorBytes = 100,
                                     .floorSeconds = 1,
                                     .maxRedirects = 2,
                                     .versionTextBytes = 1000,
                                     .versionTextSeconds = 1,
                                     .fileListBytes = 4000};

// Each answer a HEAD can get, and the length it gives; no body is fetched.
TEST(FetchLengths, ALengthOnlyFromASuccessfulAnswerThatAnnouncesOne) {
    TestServer server;
    server.setFile("/a.dat", std::string(1000, 'a'));
    server.setFile("/empty.dat", "");
    server.setRedirect("/moved.dat", "/a.dat");
    // A redirect to itself exceeds maxRedirects of 2 and gives no length.
    server.setRedirect("/loop.dat", "/loop.dat");
    server.setChunked("/chunked.dat", std::string(5000, 'c'));
    server.setStatus("/gone.dat", 404, "Not Found");
    // Only the headers are read, so a body that stalls still yields its announced 5000.
    server.setStall("/stalled.dat", std::string(5000, 's'), 10);
    TestServer down;
    const std::string unreachable = down.url("/a.dat");
    // The URL is taken before stopping, so it names a port where nothing listens.
    down.stop();
    struct Case {
        std::string url;
        std::optional<std::uint64_t> length;
    };
    const Case cases[] = {
        {server.url("/a.dat"), 1000},
        {server.url("/empty.dat"), 0},
        {server.url("/moved.dat"), 1000},
        {server.url("/loop.dat"), std::nullopt},
        {server.url("/chunked.dat"), std::nullopt},
        {server.url("/gone.dat"), std::nullopt},
        {server.url("/stalled.dat"), 5000},
        {unreachable, std::nullopt},
    };
    TransferSession session;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const std::vector<std::string> urls{c.url};
        EXPECT_EQ(fetchLengths(session, urls, kNoLimit, kTestLimits), Lengths{c.length});
    }
    // No request other than HEAD reached the server, while the next line shows the HEADs did.
    EXPECT_EQ(server.totalRequests(), 0) << "nothing but HEAD";
    EXPECT_GT(server.headRequests("/a.dat"), 0);

    // A server that knows only GET gives no length.
    server.refuseHead();
    const std::vector<std::string> refused{server.url("/a.dat")};
    EXPECT_EQ(fetchLengths(session, refused, kNoLimit, kTestLimits), Lengths{std::nullopt});
}

// Asking stops after the round that settles the sum: once it passes what
// the caller needs, or once a length is missing.
TEST(FetchLengths, AskingStopsOnceTheSumIsSettled) {
    TestServer server;
    server.setFile("/a.dat", std::string(1000, 'a'));
    std::vector<std::string> urls(3 * kLengthsAtOnce, server.url("/a.dat"));
    TransferSession session;
    // The test server's short backlog makes some of a round's first
    // connections wait for the system's retry.
    TransferLimits limits = kTestLimits;
    // Raised from 1 second so connections held up by the system's retry are not failed as too
    // slow.
    limits.versionTextSeconds = 10;

    // After the first round the sum is 1000 × kLengthsAtOnce, not past the threshold; the second
    // doubles it and passes, so the third round is never asked and stays empty.
    Lengths lengths = fetchLengths(session, urls, 1000 * kLengthsAtOnce + 1, limits);
    EXPECT_EQ(server.headRequests(), static_cast<int>(2 * kLengthsAtOnce)) << "the second round passes the sum";
    EXPECT_EQ(lengths[2 * kLengthsAtOnce - 1], 1000u);
    EXPECT_EQ(lengths[2 * kLengthsAtOnce], std::nullopt);

    lengths = fetchLengths(session, urls, kNoLimit, limits);
    EXPECT_EQ(lengths, Lengths(urls.size(), 1000)) << "the sum never passes: everything asked";

    urls[1] = server.url("/missing.dat");
    const int before = server.headRequests();
    lengths = fetchLengths(session, urls, kNoLimit, limits);
    // The missing length falls in the first round, so exactly one round is asked.
    EXPECT_EQ(server.headRequests() - before, static_cast<int>(kLengthsAtOnce)) << "a missing length settles it";
    EXPECT_EQ(lengths[1], std::nullopt);
}

}  // namespace
}  // namespace velmora::net
