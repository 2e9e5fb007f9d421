// A batch whose files are on several mirrors: the ones that refuse, fail,
// serve other bytes or drip cost the run nothing but the mirror, and an item
// fails only once every mirror has failed it, saying why for each.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/content_digest.h"
#include "net/download_batch.h"
#include "net/kept_partial.h"
#include "same_bytes.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora::net {
namespace {

using test::pattern;
using test::readFile;
using test::TempDir;
using test::TestServer;

constexpr TransferLimits kShortLimits{.connectSeconds = 5, .floorBytes = 1024, .floorSeconds = 1};

// The same file at `path` on each of `mirrors`, in that order.
DownloadItem onMirrors(const std::vector<const TestServer*>& mirrors, const std::string& path,
                       const std::filesystem::path& destination, const std::string& body) {
    DownloadItem item{.url = mirrors.front()->url(path), .destination = destination, .expectedMd5 = md5Hex(body)};
    for (std::size_t i = 1; i < mirrors.size(); ++i) item.otherUrls.push_back(mirrors[i]->url(path));
    return item;
}

class MirrorFailover : public ::testing::Test {
protected:
    MirrorFailover() {
        batch.label = "Updating client";
        batch.limits = kShortLimits;
        refusing.stop();
    }

    TempDir dir;
    TestServer refusing;  // stopped: its port refuses connections
    TestServer failing;   // 503 for everything
    TestServer stale;     // the previous release's bytes
    TestServer good;
    DownloadBatch batch;
};

// Every file comes right from the good mirror, listed last; the others are
// left as soon as the run knows them: at once for refused connections, after
// the first file of other bytes, after three failures of TLS or answers of
// 503 and 429. One file at a time makes the counts exact.
TEST_F(MirrorFailover, DeadFailingAndStaleMirrorsAreLeftForTheGoodOne) {
    batch.caFile = TestServer::caFile();
    TestServer untrusted(TestServer::Scheme::UntrustedHttps);
    constexpr int kFiles = 12;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/f" + std::to_string(i);
        const std::string body = pattern(20000 + i, i);
        failing.setStatus(path, i % 2 == 0 ? 503 : 429, "busy");
        stale.setFile(path, pattern(20000 + i, i + 100));
        untrusted.setFile(path, body);
        good.setFile(path, body);
        DownloadItem item =
            onMirrors({&refusing, &untrusted, &failing, &stale, &good}, path, dir / ("f" + std::to_string(i)), body);
        item.afterEarlierItems = true;
        batch.enqueue(std::move(item));
    }
    ASSERT_TRUE(batch.run()) << batch.errorText;
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_TRUE(sameBytes(readFile(dir / ("f" + std::to_string(i))), pattern(20000 + i, i))) << i;
    }
    EXPECT_EQ(batch.completedCount, kFiles);
    EXPECT_EQ(failing.totalRequests(), 3);
    EXPECT_EQ(untrusted.connectionsAccepted(), 3);
    EXPECT_EQ(untrusted.totalRequests(), 0);
    // Its wrong file was asked for once more past the caches.
    EXPECT_EQ(stale.totalRequests(), 2);
    EXPECT_EQ(good.totalRequests(), kFiles);
}

// A file whose mirrors all fail it fails the batch: the first mirror's reason
// first, as with one mirror, then each mirror with its own, one line each.
TEST_F(MirrorFailover, EveryMirrorFailingNamesEachWithItsReason) {
    TestServer missing;
    const std::string body = pattern(5000, 1);
    failing.setStatus("/f", 503, "busy");
    stale.setFile("/f", pattern(5000, 2));
    const std::string failingUrl = failing.url("/f");
    const std::string staleUrl = stale.url("/f");
    const std::string missingUrl = missing.url("/f");
    batch.enqueue(onMirrors({&refusing, &failing, &stale, &missing}, "/f", dir / "f", body));
    batch.enqueue({.url = good.url("/after"), .destination = dir / "after", .afterEarlierItems = true});

    EXPECT_FALSE(batch.run());
    EXPECT_EQ(batch.errorText, "Couldn't connect to server\n" + refusing.baseUrl() + ": Couldn't connect to server\n" +
                                   failing.baseUrl() + ": The requested URL returned error: 503 (" + failingUrl +
                                   ")\n" + stale.baseUrl() + ": " + kStillPublishedText + " (" + staleUrl + ")\n" +
                                   missing.baseUrl() + ": The requested URL returned error: 404 (" + missingUrl + ")");
    EXPECT_FALSE(std::filesystem::exists(dir / "f"));
    EXPECT_EQ(good.totalRequests(), 0) << "nothing after the failed item is taken as done";
    ASSERT_EQ(batch.queue.size(), 1u);
    EXPECT_EQ(batch.queue.front().destination, dir / "after");
}

// A transfer that falls below the floor costs its mirror a failure, not the
// run: the file comes from the next mirror.
TEST_F(MirrorFailover, ATransferBelowTheFloorMovesToTheNextMirror) {
    TestServer stalling;
    const std::string body = pattern(200000, 3);
    stalling.setStall("/f", body, 50000);
    good.setFile("/f", body);
    batch.enqueue(onMirrors({&stalling, &good}, "/f", dir / "f", body));
    ASSERT_TRUE(batch.run()) << batch.errorText;
    EXPECT_TRUE(sameBytes(readFile(dir / "f"), body));
    EXPECT_EQ(stalling.requestCount("/f"), 1);
    EXPECT_EQ(good.requestCount("/f"), 1);
    stalling.stop();
}

// A mirror that drips gets no new transfers once the run sees it is under a
// tenth of the fastest one's speed, and its transfers move there: no file
// waits for the drip to end.
TEST_F(MirrorFailover, ADrippingMirrorsTransfersMoveToAFasterOne) {
    batch.limits.floorSeconds = 60;  // the drip stays above the floor
    TestServer dripping;
    constexpr int kFiles = 6;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/f" + std::to_string(i);
        const std::string body = pattern(300000, i);
        // 2 KB every 100 ms: 2.5 minutes for the file.
        dripping.setDrip(path, body, 2000, std::chrono::milliseconds(100));
        good.setFile(path, body);
        batch.enqueue(onMirrors({&dripping, &good}, path, dir / ("f" + std::to_string(i)), body));
    }
    ASSERT_TRUE(batch.run()) << batch.errorText;
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = "/f" + std::to_string(i);
        EXPECT_TRUE(sameBytes(readFile(dir / ("f" + std::to_string(i))), pattern(300000, i))) << i;
        EXPECT_EQ(good.requestCount(path), 1) << path;
    }
    EXPECT_GT(dripping.totalRequests(), 0) << "the dripping mirror was first in line";
    dripping.stop();
}

// A single large file on a dripping mirror has nothing to compare the drip
// with: the run sees it would take minutes more and tries the next mirror.
TEST_F(MirrorFailover, ALargeFileAloneOnADrippingMirrorMovesToTheNextMirror) {
    batch.limits.floorSeconds = 60;  // the drip stays above the floor
    TestServer dripping;
    const std::string body = pattern(6000000, 3);
    // 1 KB every 100 ms: 10 minutes for the file.
    dripping.setDrip("/big", body, 1000, std::chrono::milliseconds(100));
    good.setFile("/big", body);
    DownloadItem item = onMirrors({&dripping, &good}, "/big", dir / "big", body);
    item.expectedLength = body.size();  // as a signed file's; the drip sends none
    batch.enqueue(std::move(item));
    ASSERT_TRUE(batch.run()) << batch.errorText;
    EXPECT_TRUE(sameBytes(readFile(dir / "big"), body));
    EXPECT_EQ(dripping.totalRequests(), 1);
    EXPECT_EQ(good.requestCount("/big"), 1);
    dripping.stop();
}

// Bytes kept from one mirror are continued from another only where a digest
// checks the whole file: a Range without If-Range (the other mirror's
// validators are its own), taken when the part continues them with the
// recorded length; a whole file that then does not match comes again once.
TEST_F(MirrorFailover, KeptBytesContinueOnAnotherMirrorOnlyUnderADigest) {
    constexpr std::size_t kSize = 1 << 20;
    constexpr std::size_t kCut = 300000;
    const std::string body = pattern(kSize, 7);
    const std::string other = pattern(kSize, 8);
    using File = TestServer::RangeFile;
    const std::string continued = "bytes=" + std::to_string(kCut) + "-";
    struct Case {
        std::string name;
        File second;  // the second mirror's file
        bool digest = true;
        std::vector<TestServer::RangeRequest> secondAsks;
        std::optional<std::uint64_t> secondSends{};  // nothing: not checked
        bool ok = true;
    };
    const std::vector<Case> cases = {
        {.name = "the same file: the rest is appended",
         .second = {.body = body, .etag = "\"other-mirror\""},
         .secondAsks = {{continued, ""}},
         .secondSends = kSize - kCut},
        {.name = "no digest: nothing is joined, the whole file comes",
         .second = {.body = body, .etag = "\"other-mirror\""},
         .digest = false,
         .secondAsks = {{}},
         .secondSends = kSize},
        {.name = "a mirror without ranges: the whole file",
         .second = {.body = body, .honoursRanges = false},
         .secondAsks = {{continued, ""}},
         .secondSends = kSize},
        {.name = "another length: the part does not fit, the whole file comes, and is not the published one",
         .second = {.body = body + "tail"},
         .secondAsks = {{continued, ""}, {}, {}},
         .ok = false},
        {.name = "other bytes of the same length: the digest shows it, and the whole file once more",
         .second = {.body = other},
         .secondAsks = {{continued, ""}, {}, {}},
         .secondSends = (kSize - kCut) + 2 * kSize,
         .ok = false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        TestServer first;
        TestServer second;
        // The first mirror breaks off: the item goes to the second.
        first.setRangeFile("/file", {.body = body, .etag = "\"v1\"", .dropAfter = kCut});
        second.setRangeFile("/file", c.second);
        const std::filesystem::path folder = dir / ("case" + std::to_string(i));
        DownloadItem item = onMirrors({&first, &second}, "/file", folder / "out.bin", body);
        item.partialFolder = folder / ".launcher" / "partial";
        if (!c.digest) item.expectedMd5.clear();
        batch.enqueue(item);
        EXPECT_EQ(batch.run(), c.ok) << batch.errorText;
        EXPECT_EQ(first.rangeRequests("/file"), std::vector<TestServer::RangeRequest>{{}});
        EXPECT_EQ(second.rangeRequests("/file"), c.secondAsks);
        if (c.secondSends) {
            EXPECT_EQ(second.bodyBytesSent("/file"), *c.secondSends);
        }
        if (c.ok) {
            EXPECT_TRUE(sameBytes(readFile(folder / "out.bin"), body));
        } else {
            EXPECT_EQ(batch.errorText, "Transferred a partial file\n" + first.baseUrl() +
                                           ": Transferred a partial file\n" + second.baseUrl() + ": " +
                                           kStillPublishedText + " (" + second.url("/file") + ")");
            EXPECT_FALSE(std::filesystem::exists(folder / "out.bin"));
        }
        EXPECT_TRUE(!std::filesystem::exists(item.partialFolder) || std::filesystem::is_empty(item.partialFolder))
            << "nothing kept once it is settled";
        batch.queue.clear();
    }
}

// Bytes kept by a launcher whose records did not name the mirror yet are
// continued as before: from their URL, guarded by If-Range.
TEST_F(MirrorFailover, AKeptPartialOfAnOlderRecordIsContinued) {
    const std::string body = pattern(100000, 5);
    good.setRangeFile("/f", {.body = body, .etag = "\"v1\""});
    const std::filesystem::path kept = dir / ".partial";
    DownloadItem item = onMirrors({&good, &stale}, "/f", dir / "f", body);
    item.partialFolder = kept;
    item.within = dir.path();
    std::filesystem::create_directories(kept);
    test::writeFile(kept / keptPartialName(item.destination), body.substr(0, 40000));
    test::writeFile(kept / (keptPartialName(item.destination) + ".record"),
                    good.url("/f") + "\n\"v1\"\n" + std::to_string(body.size()) + "\n");
    batch.enqueue(item);
    ASSERT_TRUE(batch.run()) << batch.errorText;
    EXPECT_TRUE(sameBytes(readFile(dir / "f"), body));
    EXPECT_EQ(good.rangeRequests("/f"), (std::vector<TestServer::RangeRequest>{{"bytes=40000-", "\"v1\""}}));
    EXPECT_EQ(good.bodyBytesSent("/f"), body.size() - 40000);
    EXPECT_EQ(stale.totalRequests(), 0);
}

}  // namespace
}  // namespace velmora::net
