#include "net/download_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/content_digest.h"
#include "net/text_fetch.h"
#include "same_bytes.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora::net {

// Found by argument lookup, so outside the anonymous namespace.
inline void PrintTo(const TransferFigures& f, std::ostream* os) {
    *os << "{done " << f.bytesDone << " of " << (f.bytesTotal ? std::to_string(*f.bytesTotal) : "?") << ", received "
        << f.bytesReceived << ", files " << f.filesDone << "/" << f.filesTotal << "}";
}

namespace {

using test::readFile;
using test::TempDir;
using test::TestServer;
using test::writeFile;

struct Report {
    int current = 0;
    int maximum = 0;
    std::string text;
    bool operator==(const Report&) const = default;
};

void PrintTo(const Report& r, std::ostream* os) {
    *os << "{" << r.current << "/" << r.maximum << " \"" << r.text << "\"}";
}

class RecordingProgress : public DownloadProgressHandler {
public:
    void setProgress(int current, int maximum, const std::string& text) override {
        reports.push_back(Report{current, maximum, text});
        figuresBefore.push_back(pendingFigures);
        pendingFigures.reset();
    }
    void setTransferFigures(const TransferFigures& figures) override { pendingFigures = figures; }
    std::vector<Report> reports;
    // The figures sent just before each report, if any.
    std::vector<std::optional<TransferFigures>> figuresBefore;
    std::optional<TransferFigures> pendingFigures;
};

using test::pattern;

std::string systemMessage(int errnoValue) { return std::strerror(errnoValue); }

// The names in a folder, sorted (none when it is missing): what a failed
// item must not leave behind shows here.
std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(folder, missing)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Limits short enough that a stalled transfer fails within a test.
constexpr TransferLimits kShortLimits{.connectSeconds = 5, .floorBytes = 1024, .floorSeconds = 1};

class DownloadBatchTest : public ::testing::Test {
protected:
    DownloadBatchTest() {
        batch.label = "Updating client";
        batch.progressHandler = &progress;
        batch.limits = kShortLimits;
    }

    TempDir dir;
    TestServer server;
    RecordingProgress progress;
    DownloadBatch batch;
};

TEST_F(DownloadBatchTest, EmptyQueueReportsTheWholeScaleOnceAndSucceeds) {
    EXPECT_TRUE(batch.run());
    EXPECT_EQ(progress.reports, (std::vector<Report>{{10000, 10000, "Updating client (0 MB downloaded)"}}));
    EXPECT_EQ(batch.totalCount, 0);
    EXPECT_EQ(batch.errorText, "");
    EXPECT_EQ(server.totalRequests(), 0);
}

// What stands at the destination before the download.
TEST_F(DownloadBatchTest, PreparesTheDestination) {
    struct Case {
        std::string name;
        std::string destination;
        std::function<void(const TempDir&)> prepare = [](const TempDir&) {};
        std::string error{};   // empty: the download succeeds
        std::string kept{};    // a prepared file that must survive the failure
        bool guarded = false;  // the item may change its folder only (`within`)
    };
    const std::vector<Case> cases = {
        {.name = "missing parents are created", .destination = "a/b/c/file.bin"},
        {.name = "an existing longer file is replaced",
         .destination = "old.bin",
         .prepare = [](const TempDir& d) { writeFile(d / "old.bin", std::string(5000, 'o')); }},
        {.name = "an empty folder is replaced by the file",
         .destination = "empty",
         .prepare = [](const TempDir& d) { std::filesystem::create_directories(d / "empty"); }},
        {.name = "a folder with content is replaced by the file",
         .destination = "full",
         .prepare = [](const TempDir& d) { writeFile(d / "full" / "gone.txt", "gone"); }},
        {.name = "a link at the destination is replaced, not written through",
         .destination = "link",
         .prepare =
             [](const TempDir& d) {
                 writeFile(d / "outside" / "keep.txt", "keep");
                 std::filesystem::create_symlink(d / "outside" / "keep.txt", d / "link");
             },
         .kept = "outside/keep.txt"},
        {.name = "a file where a parent folder must go fails the item",
         .destination = "blocker/file.bin",
         .prepare = [](const TempDir& d) { writeFile(d / "blocker", "not a folder"); },
         .error = systemMessage(ENOTDIR),
         .kept = "blocker"},
        {.name = "guarded: a file where a parent folder must go is replaced",
         .destination = "blocker/file.bin",
         .prepare = [](const TempDir& d) { writeFile(d / "blocker", "not a folder"); },
         .guarded = true},
        {.name = "guarded: a link to a folder outside is replaced, not written through",
         .destination = "evil/file.bin",
         .prepare =
             [](const TempDir& d) {
                 writeFile(d / "outside" / "keep.txt", "keep");
                 std::filesystem::create_directory_symlink(d / "outside", d / "evil");
             },
         .kept = "outside/keep.txt",
         .guarded = true},
    };
    const std::string body = pattern(3000);
    server.setFile("/file.bin", body);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        c.prepare(root);
        batch.enqueue({.url = server.url("/file.bin"),
                       .destination = root / c.destination,
                       .within = c.guarded ? root.path() : std::filesystem::path()});
        const bool ok = batch.run();
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(batch.errorText, c.error);
        if (ok) {
            EXPECT_TRUE(sameBytes(readFile(root / c.destination), body));
        }
        if (!c.kept.empty()) {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(root / c.kept)));
            EXPECT_NE(readFile(root / c.kept), body);
        }
        EXPECT_EQ(std::filesystem::exists(root / "outside" / "file.bin"), false);
        batch.errorText.clear();
    }
}

// How the server answers one item, and what the batch makes of it.
TEST_F(DownloadBatchTest, AnswersAndTheirOutcome) {
    TestServer https(TestServer::Scheme::Https);
    TestServer untrusted(TestServer::Scheme::UntrustedHttps);
    TestServer down;
    down.stop();
    const std::string body = pattern(20000);

    server.setFile("/file", body);
    server.setRedirect("/hop1", "/hop2", 301);
    server.setRedirect("/hop2", server.url("/file"), 307);
    server.setChunked("/chunked", body, 999);
    server.setStatus("/missing", 404, "<html>Not here</html>");
    server.setStatus("/broken", 500, "<html>Server error</html>");
    server.setRedirect("/to-missing", "/missing");
    server.setRedirect("/to-ftp", "ftp://127.0.0.1/file");
    server.setDrop("/dropped", body, 7000);
    // Ten redirects are allowed; a loop ends at the eleventh.
    for (int hop = 1; hop <= 10; ++hop) {
        server.setRedirect("/ten" + std::to_string(hop), hop == 10 ? "/file" : "/ten" + std::to_string(hop + 1));
    }
    server.setRedirect("/loop", "/loop");
    https.setFile("/file", body);
    untrusted.setFile("/file", body);

    struct Case {
        std::string name;
        std::string url;
        std::string error{};  // empty: success, and the file holds `body`
    };
    const std::vector<Case> cases = {
        {.name = "plain file", .url = server.url("/file")},
        {.name = "redirect chain is followed", .url = server.url("/hop1")},
        {.name = "body without a length", .url = server.url("/chunked")},
        {.name = "ten redirects", .url = server.url("/ten1")},
        {.name = "redirect loop",
         .url = server.url("/loop"),
         .error = "More than 10 redirects (" + server.url("/loop") + ")"},
        {.name = "https with the given authority", .url = https.url("/file")},
        {.name = "404 fails without saving the error page",
         .url = server.url("/missing"),
         .error = "The requested URL returned error: 404 (" + server.url("/missing") + ")"},
        {.name = "500 fails",
         .url = server.url("/broken"),
         .error = "The requested URL returned error: 500 (" + server.url("/broken") + ")"},
        {.name = "redirect to an error names the URL asked for",
         .url = server.url("/to-missing"),
         .error = "The requested URL returned error: 404 (" + server.url("/to-missing") + ")"},
        {.name = "redirect to another protocol", .url = server.url("/to-ftp"), .error = "Unsupported protocol"},
        {.name = "a URL of another protocol", .url = "file:///etc/hostname", .error = "Unsupported protocol"},
        {.name = "connection dropped mid-body", .url = server.url("/dropped"), .error = "Transferred a partial file"},
        {.name = "certificate from an unknown authority",
         .url = untrusted.url("/file"),
         .error = "SSL peer certificate or SSH remote key was not OK"},
        {.name = "nobody listening", .url = down.url("/file"), .error = "Couldn't connect to server"},
    };

    batch.caFile = TestServer::caFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto destination = dir / "out.bin";
        writeFile(destination, "previous content");
        batch.enqueue({.url = c.url, .destination = destination});
        const bool ok = batch.run();
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(batch.errorText, c.error);
        EXPECT_TRUE(batch.queue.empty());
        // A failure leaves the old file as it was, and no partial one beside it.
        EXPECT_TRUE(sameBytes(readFile(destination), ok ? body : "previous content"));
        EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"out.bin"});
        batch.errorText.clear();
    }
    EXPECT_EQ(server.requestCount("/hop2"), 1);
    EXPECT_EQ(server.requestCount("/loop"), 11);
    EXPECT_EQ(server.lastUserAgent("/file"), "Mozilla/5.0 VelmoraDovavi");
}

TEST_F(DownloadBatchTest, ProgressOfKnownLengthsClimbsToTheWholeScale) {
    batch.connectionsPerHost = 1;  // one after the other
    server.setFile("/a", pattern(300000, 1));
    server.setFile("/b", pattern(300000, 2));
    batch.enqueue({.url = server.url("/a"), .destination = dir / "a"});
    batch.enqueue({.url = server.url("/b"), .destination = dir / "b"});
    ASSERT_TRUE(batch.run());

    ASSERT_FALSE(progress.reports.empty());
    EXPECT_EQ(progress.reports.front(), (Report{0, 10000, "Updating client (0 MB downloaded)"}));
    EXPECT_EQ(progress.reports.back().current, 10000);
    int previous = 0;
    for (const Report& r : progress.reports) {
        EXPECT_EQ(r.maximum, 10000);
        EXPECT_GE(r.current, previous);
        previous = r.current;
    }
    // The second item's opening report sits at the half.
    EXPECT_NE(std::find(progress.reports.begin(), progress.reports.end(),
                        Report{5000, 10000, "Updating client (0 MB downloaded)"}),
              progress.reports.end());
    EXPECT_EQ(batch.completedCount, 2);
    EXPECT_EQ(batch.completedBytes, 600000u);
}

TEST_F(DownloadBatchTest, FiguresComeWithEveryReportOfATransfer) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::size_t>> files;  // path, size
        bool chunked;
        // The figures with the last report.
        TransferFigures last;
    } cases[] = {
        {.name = "one file with a length: the total is known",
         .files = {{"/archive", 700000}},
         .chunked = false,
         .last = {.bytesDone = 700000, .bytesTotal = 700000, .bytesReceived = 700000, .filesDone = 0, .filesTotal = 1}},
        {.name = "one file without a length",
         .files = {{"/archive", 700000}},
         .chunked = true,
         .last = {.bytesDone = 700000,
                  .bytesTotal = std::nullopt,
                  .bytesReceived = 700000,
                  .filesDone = 0,
                  .filesTotal = 1}},
        {.name = "several files: files of the total",
         .files = {{"/a", 300000}, {"/b", 200000}},
         .chunked = false,
         .last = {.bytesDone = 500000,
                  .bytesTotal = std::nullopt,
                  .bytesReceived = 500000,
                  .filesDone = 1,
                  .filesTotal = 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        progress = {};
        for (const auto& [path, size] : c.files) {
            if (c.chunked) {
                server.setChunked(path, pattern(size), 65536);
            } else {
                server.setFile(path, pattern(size));
            }
            batch.enqueue({.url = server.url(path), .destination = dir / path.substr(1)});
        }
        ASSERT_TRUE(batch.run());
        ASSERT_FALSE(progress.reports.empty());
        for (const auto& figures : progress.figuresBefore) ASSERT_TRUE(figures.has_value());
        EXPECT_EQ(*progress.figuresBefore.front(),
                  (TransferFigures{.bytesDone = 0,
                                   .bytesTotal = std::nullopt,
                                   .bytesReceived = 0,
                                   .filesDone = 0,
                                   .filesTotal = static_cast<std::int32_t>(c.files.size())}));
        // The last report comes once every file is in place: then every
        // length is known.
        TransferFigures last = c.last;
        last.filesDone = last.filesTotal;
        last.bytesTotal = last.bytesDone;
        EXPECT_EQ(*progress.figuresBefore.back(), last);
    }

    // An empty batch transfers nothing and has no figures.
    progress = {};
    ASSERT_TRUE(batch.run());
    EXPECT_EQ(progress.figuresBefore, (std::vector<std::optional<TransferFigures>>{std::nullopt}));
}

TEST_F(DownloadBatchTest, WithoutALengthOnlyTheMebibytesMove) {
    batch.connectionsPerHost = 1;  // one after the other
    server.setChunked("/unsized", pattern(3 * 1048576 + 10), 65536);
    server.setFile("/sized", "x");
    batch.enqueue({.url = server.url("/unsized"), .destination = dir / "unsized"});
    batch.enqueue({.url = server.url("/sized"), .destination = dir / "sized"});
    ASSERT_TRUE(batch.run());

    // libcurl reports at its own pace, so not every mebibyte need show; the
    // count must still climb while the number stays at the item's start.
    std::vector<std::string> firstItemTexts;
    for (const Report& r : progress.reports) {
        if (r.current >= 5000) break;  // the second item began
        EXPECT_EQ(r.current, 0) << r.text;
        if (firstItemTexts.empty() || firstItemTexts.back() != r.text) firstItemTexts.push_back(r.text);
    }
    ASSERT_GE(firstItemTexts.size(), 2u);
    EXPECT_TRUE(std::is_sorted(firstItemTexts.begin(), firstItemTexts.end()));
    EXPECT_EQ(firstItemTexts.front(), "Updating client (0 MB downloaded)");
    EXPECT_EQ(firstItemTexts.back(), "Updating client (3 MB downloaded)");
    EXPECT_EQ(progress.reports.back(), (Report{10000, 10000, "Updating client (3 MB downloaded)"}));
}

TEST_F(DownloadBatchTest, MebibytesAreWholeAndRoundedDown) {
    struct Case {
        std::size_t size = 0;
        std::string lastText{};
    };
    for (const Case& c : {Case{.size = 1048575, .lastText = "Updating client (0 MB downloaded)"},
                          Case{.size = 1048576, .lastText = "Updating client (1 MB downloaded)"}}) {
        SCOPED_TRACE(c.size);
        progress.reports.clear();
        server.setFile("/blob", pattern(c.size));
        batch.enqueue({.url = server.url("/blob"), .destination = dir / "blob"});
        ASSERT_TRUE(batch.run());
        EXPECT_EQ(progress.reports.back(), (Report{10000, 10000, c.lastText}));
        EXPECT_EQ(batch.completedBytes, c.size);
    }
}

TEST_F(DownloadBatchTest, SecondRunStartsAfreshWithItsOwnLabel) {
    server.setFile("/layer", pattern(1048576 + 5));
    server.setFile("/file", "abc");
    batch.label = "Updating compatibility layer";
    batch.enqueue({.url = server.url("/layer"), .destination = dir / "layer"});
    ASSERT_TRUE(batch.run());
    EXPECT_EQ(progress.reports.back().text, "Updating compatibility layer (1 MB downloaded)");

    progress.reports.clear();
    batch.label = "Updating client";
    batch.enqueue({.url = server.url("/file"), .destination = dir / "1"});
    batch.enqueue({.url = server.url("/file"), .destination = dir / "2"});
    ASSERT_TRUE(batch.run());
    EXPECT_EQ(progress.reports.front(), (Report{0, 10000, "Updating client (0 MB downloaded)"}));
    EXPECT_EQ(batch.totalCount, 2);
    EXPECT_EQ(batch.completedCount, 2);
    EXPECT_EQ(batch.completedBytes, 6u);
}

TEST_F(DownloadBatchTest, FailureOnTheThirdOfFiveLeavesTheRestQueued) {
    batch.connectionsPerHost = 1;  // one at a time, in queue order
    const std::string body = pattern(10000);
    for (const char* name : {"/1", "/2", "/4", "/5"}) server.setFile(name, body);
    server.setDrop("/3", body, 4000);
    for (const char* name : {"/1", "/2", "/3", "/4", "/5"}) {
        batch.enqueue({.url = server.url(name), .destination = dir / ("f" + std::string(name + 1))});
    }

    EXPECT_FALSE(batch.run());
    EXPECT_EQ(batch.errorText, "Transferred a partial file");
    EXPECT_EQ(batch.totalCount, 5);
    EXPECT_EQ(batch.completedCount, 2);
    ASSERT_EQ(batch.queue.size(), 2u);
    EXPECT_EQ(batch.queue[0].url, server.url("/4"));
    EXPECT_EQ(batch.queue[1].url, server.url("/5"));
    EXPECT_TRUE(sameBytes(readFile(dir / "f2"), body));
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(server.requestCount("/4"), 0);

    // The next failure replaces the text rather than adding to it.
    server.setStatus("/4", 404, "gone");
    EXPECT_FALSE(batch.run());
    EXPECT_EQ(batch.errorText, "The requested URL returned error: 404 (" + server.url("/4") + ")");
    EXPECT_EQ(batch.queue.size(), 1u);
}

// Each case downloads one item, with another queued behind it, against a
// body that arrives in many pieces.
TEST_F(DownloadBatchTest, PublishedDigestIsCheckedOnceTheWholeFileIsIn) {
    const std::string body = pattern(200000);
    const std::string digest = md5Hex(body);
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    server.setChunked("/file", body, 999);
    server.setFile("/after", "after");

    struct Case {
        std::string name;
        std::string expectedMd5;
        bool matches;
    };
    const std::vector<Case> cases = {
        {.name = "matching digest", .expectedMd5 = digest, .matches = true},
        {.name = "upper-case digest", .expectedMd5 = upper, .matches = true},
        {.name = "another file's digest", .expectedMd5 = md5Hex(body + "!"), .matches = false},
        // Lists that never carried usable digests were always accepted.
        {.name = "too short to be a digest", .expectedMd5 = "feedface", .matches = true},
        {.name = "32 characters that are not hex", .expectedMd5 = std::string(32, 'z'), .matches = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        batch.errorText.clear();
        batch.enqueue({.url = server.url("/file"), .destination = dir / "file", .expectedMd5 = c.expectedMd5});
        batch.enqueue({.url = server.url("/after"), .destination = dir / "after", .afterEarlierItems = true});
        std::filesystem::remove(dir / "after");
        writeFile(dir / "file", "old");

        EXPECT_EQ(batch.run(), c.matches);
        // A file that fails its check never replaces the one before it.
        EXPECT_TRUE(sameBytes(readFile(dir / "file"), c.matches ? body : "old"));
        if (c.matches) {
            EXPECT_EQ(batch.errorText, "");
            EXPECT_EQ(batch.completedCount, 2);
        } else {
            // Asked once more past the caches, it came wrong again.
            EXPECT_EQ(batch.errorText, std::string(kStillPublishedText) + " (" + server.url("/file") + ")");
            EXPECT_EQ(batch.completedCount, 0);
            ASSERT_EQ(batch.queue.size(), 1u);
            EXPECT_EQ(batch.queue.front().url, server.url("/after"));
            EXPECT_FALSE(std::filesystem::exists(dir / "after"));
            batch.queue.clear();
        }
    }
}

// A cache that still holds an earlier copy of a file: the wrong bytes are
// asked for once more from the same URL past the caches (the no-cache
// headers, a query naming the digest expected), and the mirror is kept.
TEST_F(DownloadBatchTest, AFileThatIsNotThePublishedOneIsAskedForAgainPastTheCaches) {
    const std::string fresh = pattern(150000, 3);
    const std::string stale = pattern(150000, 4);
    const TestServer::CacheRequest plain{};
    const TestServer::CacheRequest pastCaches{
        .query = "v=" + md5Hex(fresh), .cacheControl = "no-cache", .pragma = "no-cache"};
    const TestServer::CacheRequest headersOnly{.query = {}, .cacheControl = "no-cache", .pragma = "no-cache"};
    struct Case {
        std::string name;
        std::string firstAnswer;
        bool refusesQueries;
        bool signedDigest;
        std::vector<TestServer::CacheRequest> requests;
    };
    const std::vector<Case> cases = {
        {"right at once: asked once, as always", fresh, false, false, {plain}},
        {"a cache's earlier copy", stale, false, false, {plain, pastCaches}},
        {"an origin that refuses the query", stale, true, false, {plain, pastCaches, headersOnly}},
        {"a signed file: the query names its SHA-256",
         stale,
         false,
         true,
         {plain, {.query = "v=" + sha256Hex(fresh), .cacheControl = "no-cache", .pragma = "no-cache"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer origin;
        origin.setCachedFile("/f", c.firstAnswer, fresh, c.refusesQueries);
        DownloadItem item{.url = origin.url("/f"), .destination = dir / "f"};
        if (c.signedDigest) {
            item.expectedSha256 = sha256Hex(fresh);
        } else {
            item.expectedMd5 = md5Hex(fresh);
        }
        batch.enqueue(item);
        EXPECT_TRUE(batch.run()) << batch.errorText;
        EXPECT_TRUE(sameBytes(readFile(dir / "f"), fresh));
        EXPECT_EQ(origin.cacheRequests("/f"), c.requests);
        // Nothing else was asked twice, and the mirror was not given up.
        origin.setFile("/g", "g");
        batch.enqueue({.url = origin.url("/g"), .destination = dir / "g"});
        EXPECT_TRUE(batch.run()) << batch.errorText;
    }
}

// What the ask past the caches kept of a file that broke off is recorded
// under the file's own URL: the next run continues it from there.
TEST_F(DownloadBatchTest, BytesKeptFromAnAskPastTheCachesAreContinuedByTheNextRun) {
    constexpr std::size_t kSize = 1 << 20;
    constexpr std::size_t kCut = 300000;
    const std::string fresh = pattern(kSize, 6);
    server.setCachedFile("/f", pattern(kSize, 7), fresh, false, kCut);
    const DownloadItem item{.url = server.url("/f"),
                            .destination = dir / "f",
                            .expectedMd5 = md5Hex(fresh),
                            .partialFolder = dir / "partial",
                            .resumableFrom = 1};
    batch.enqueue(item);
    EXPECT_FALSE(batch.run());
    EXPECT_EQ(batch.errorText, "Transferred a partial file");
    batch.queue.clear();

    server.setRangeFile("/f", {.body = fresh, .etag = "\"fresh\""});
    batch.enqueue(item);
    EXPECT_TRUE(batch.run()) << batch.errorText;
    EXPECT_TRUE(sameBytes(readFile(dir / "f"), fresh));
    EXPECT_EQ(server.rangeRequests("/f").back(),
              (TestServer::RangeRequest{"bytes=" + std::to_string(kCut) + "-", "\"fresh\""}));
    EXPECT_EQ(server.bodyBytesSent("/f"), kSize - kCut);
}

// A signed SHA-256 and length: checked as the bytes stream in, and nothing
// beyond the signed length is taken, whatever the server sends.
TEST_F(DownloadBatchTest, SignedDigestAndLengthAreMetExactly) {
    const std::string body = pattern(300000);
    server.setChunked("/file", body, 4096);
    server.setFile("/after", "after");

    struct Case {
        std::string name;
        std::string sha256;
        std::optional<std::uint64_t> length;
        bool matches;
    };
    const std::vector<Case> cases = {
        {.name = "both match", .sha256 = sha256Hex(body), .length = body.size(), .matches = true},
        {.name = "digest only", .sha256 = sha256Hex(body), .length = std::nullopt, .matches = true},
        {.name = "another digest", .sha256 = sha256Hex(body + "!"), .length = body.size(), .matches = false},
        {.name = "signed longer", .sha256 = sha256Hex(body), .length = body.size() + 1, .matches = false},
        {.name = "signed shorter", .sha256 = sha256Hex(body.substr(0, 1000)), .length = 1000, .matches = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        batch.errorText.clear();
        DownloadItem item{.url = server.url("/file"), .destination = dir / "file"};
        item.expectedSha256 = c.sha256;
        item.expectedLength = c.length;
        batch.enqueue(item);
        batch.enqueue({.url = server.url("/after"), .destination = dir / "after", .afterEarlierItems = true});
        writeFile(dir / "file", "old");

        EXPECT_EQ(batch.run(), c.matches);
        EXPECT_EQ(batch.notAsSigned, !c.matches);
        // Bytes that are not the signed ones never replace the file before them.
        EXPECT_TRUE(sameBytes(readFile(dir / "file"), c.matches ? body : "old"));
        if (c.matches) continue;
        EXPECT_EQ(batch.errorText, std::string(kStillPublishedText) + " (" + server.url("/file") + ")");
        ASSERT_EQ(batch.queue.size(), 1u);
        EXPECT_EQ(batch.queue.front().url, server.url("/after"));
        batch.queue.clear();
    }
}

// A signed file that is resumed: the SHA-256 covers the kept bytes too, so
// kept bytes damaged on disk are never installed, however right the rest is:
// the whole file is fetched again.
TEST_F(DownloadBatchTest, SignedDigestCoversTheKeptBytesOfAResumedFile) {
    constexpr std::size_t kSize = 1 << 20;
    const std::string body = pattern(kSize, 5);
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "kept bytes damaged" : "kept bytes intact");
        const std::string path = damaged ? "/damaged" : "/intact";
        const std::filesystem::path folder = dir / path.substr(1);
        const std::filesystem::path keptFolder = folder / ".launcher" / "partial";
        DownloadItem item{.url = server.url(path), .destination = folder / "out.bin", .partialFolder = keptFolder};
        item.expectedSha256 = sha256Hex(body);
        item.expectedLength = body.size();

        server.setRangeFile(path, {.body = body, .etag = "\"v1\"", .dropAfter = 400000});
        batch.enqueue(item);
        EXPECT_FALSE(batch.run());
        EXPECT_FALSE(batch.notAsSigned);
        batch.queue.clear();
        if (damaged) {
            for (const auto& entry : std::filesystem::directory_iterator(keptFolder)) {
                if (entry.path().extension() == ".record") continue;
                std::string bytes = readFile(entry.path());
                bytes[1000] = static_cast<char>(bytes[1000] ^ 0x5A);
                writeFile(entry.path(), bytes);
            }
        }

        server.setRangeFile(path, {.body = body, .etag = "\"v1\""});
        batch.enqueue(item);
        EXPECT_TRUE(batch.run()) << batch.errorText;
        // Damaged kept bytes fail the whole digest, and the whole file comes again.
        std::vector<TestServer::RangeRequest> asked = {{}, {"bytes=400000-", "\"v1\""}};
        if (damaged) asked.emplace_back();
        EXPECT_EQ(server.rangeRequests(path), asked);
        EXPECT_FALSE(batch.notAsSigned);
        EXPECT_TRUE(sameBytes(readFile(folder / "out.bin"), body));
        EXPECT_EQ(entriesOf(keptFolder), std::vector<std::string>{});
    }
}

// Texts and batches of one session use one pool of connections: no more
// than the batch's connections per host, and none anew for a later run.
TEST_F(DownloadBatchTest, ARunSharesItsConnections) {
    for (const auto scheme : {TestServer::Scheme::Http, TestServer::Scheme::Https}) {
        SCOPED_TRACE(scheme == TestServer::Scheme::Http ? "http" : "https");
        TestServer mirror(scheme);
        mirror.setFile("/f", pattern(50000));
        mirror.setFile("/download/version.txt", "v1");
        TransferSession session(TestServer::caFile());
        const auto text = [&] {
            auto fetched = fetchUrlText(session, mirror.baseUrl(), "download/version.txt", TextKind::VersionText);
            return fetched.ok() ? fetched.value() : fetched.error().description;
        };
        EXPECT_EQ(text(), "v1");
        auto read = readUrl(session, mirror.url("/download/version.txt"));
        EXPECT_EQ(read.ok() ? read.value() : read.error().description, "v1");

        DownloadBatch quiet;  // no progress handler at all
        quiet.session = &session;
        quiet.enqueue({.url = mirror.url("/f"), .destination = dir / "first"});
        ASSERT_TRUE(quiet.run()) << quiet.errorText;
        EXPECT_EQ(mirror.connectionsAccepted(), 1);

        quiet.connectionsPerHost = 4;
        for (int i = 0; i < 40; ++i) quiet.enqueue({.url = mirror.url("/f"), .destination = dir / std::to_string(i)});
        ASSERT_TRUE(quiet.run()) << quiet.errorText;
        EXPECT_EQ(quiet.completedCount, 40);
        EXPECT_EQ(mirror.totalRequests(), 43);
        const int pool = mirror.connectionsAccepted();
        EXPECT_LE(pool, 4);

        quiet.enqueue({.url = mirror.url("/f"), .destination = dir / "last"});
        ASSERT_TRUE(quiet.run()) << quiet.errorText;
        EXPECT_EQ(text(), "v1");
        EXPECT_EQ(mirror.connectionsAccepted(), pool);
    }
}

// Side by side, a failure stops the transfers still running: their items go
// back to the queue in order, the failed one does not, and an item that
// waits for the earlier ones never starts.
TEST_F(DownloadBatchTest, AFailureStopsTheTransfersBesideIt) {
    const std::string body = pattern(10000);
    server.setFile("/done", body);
    server.setStall("/slow1", body, 100);
    server.setStall("/slow2", body, 100);
    server.setDrop("/broken", body, 4000);
    server.setFile("/state", "state");
    // The failing item waits for the first, so that one is surely done.
    for (const char* name : {"/done", "/broken", "/slow1", "/slow2"}) {
        batch.enqueue({.url = server.url(name),
                       .destination = dir / (std::string(name + 1) + ".bin"),
                       .afterEarlierItems = name == std::string("/broken")});
    }
    batch.enqueue({.url = server.url("/state"), .destination = dir / "state.txt", .afterEarlierItems = true});

    EXPECT_FALSE(batch.run());
    EXPECT_EQ(batch.errorText, "Transferred a partial file");
    EXPECT_EQ(batch.completedCount, 1);
    std::vector<std::string> queued;
    for (const DownloadItem& item : batch.queue) queued.push_back(item.url);
    EXPECT_EQ(queued, (std::vector<std::string>{server.url("/slow1"), server.url("/slow2"), server.url("/state")}));
    EXPECT_EQ(server.requestCount("/state"), 0);
    // Nothing partial of the failed or the stopped items is left.
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"done.bin"});
    EXPECT_TRUE(sameBytes(readFile(dir / "done.bin"), body));
}

// The number follows the bytes of every item, done or in transfer: one large
// file among small ones does not put the bar near its end once the small
// ones are in. The total shows in the figures once every length is known,
// and the count in the text is what this run received.
TEST_F(DownloadBatchTest, ProgressFollowsTheBytesOfEveryItem) {
    const std::string body = pattern(200000);
    server.setStall("/half", body, 100000);
    batch.enqueue({.url = server.url("/half"), .destination = dir / "half"});
    for (int i = 0; i < 4; ++i) {
        server.setFile("/small" + std::to_string(i), pattern(1000, i));
        batch.enqueue(
            {.url = server.url("/small" + std::to_string(i)), .destination = dir / ("small" + std::to_string(i))});
    }
    // Two files an earlier run left in place: done, not downloaded.
    batch.countAsDone(2, 3 << 20);
    EXPECT_FALSE(batch.run());  // the stall ends it
    // Of 3 MiB + 204000 bytes, 3 MiB + 104000 are in place: not the 5.5 of 7
    // files a count of files would show.
    constexpr double kTotal = (3 << 20) + 204000.0;
    const int expected = static_cast<int>(((3 << 20) + 104000.0) / kTotal * 10000);
    bool sawIt = false;
    for (std::size_t i = 0; i < progress.reports.size(); ++i) {
        const Report& r = progress.reports[i];
        sawIt = sawIt || r.current == expected;
        EXPECT_LE(r.current, expected);
        EXPECT_EQ(r.text, "Updating client (0 MB downloaded)") << "3 MiB were in place, 0.1 MiB arrived";
        ASSERT_TRUE(progress.figuresBefore[i].has_value());
        const TransferFigures& figures = *progress.figuresBefore[i];
        EXPECT_EQ(figures.bytesReceived, figures.bytesDone - (3u << 20));
        if (figures.filesDone == 6) {
            EXPECT_EQ(figures.bytesTotal, std::optional<std::uint64_t>(kTotal));
        }
    }
    EXPECT_TRUE(sawIt) << expected;
}

// A disk too small for an announced download refuses it before it is
// written; one that fills up during a download names the file and the
// system's reason instead of libcurl's "Failed writing received data".
TEST_F(DownloadBatchTest, ADiskTooSmallFailsTheItemSayingWhy) {
    const std::filesystem::path disk = dir / "disk";
    std::filesystem::create_directories(disk);
    server.setFile("/big", pattern(3 << 20));
    server.setChunked("/big-unannounced", pattern(3 << 20), 64 * 1024);
    const bool ran = test::runOnSmallDisk(disk, 2 << 20, [&] {
        const auto archive = disk / "layer.tar.xz";
        batch.enqueue({.url = server.url("/big"), .destination = archive, .freeSpaceFactor = 4});
        EXPECT_FALSE(batch.run());
        EXPECT_EQ(batch.errorText, "Not enough free space in " + disk.string() + ": 12 MB needed, 2 MB free");
        EXPECT_EQ(entriesOf(disk), std::vector<std::string>{}) << "nothing is left of it";

        for (const std::string path : {"/big", "/big-unannounced"}) {
            SCOPED_TRACE(path);
            const auto file = disk / "client" / "data.pak";
            batch.enqueue({.url = server.url(path), .destination = file});
            EXPECT_FALSE(batch.run());
            EXPECT_EQ(batch.errorText, "Cannot write '" + file.string() + "': " + systemMessage(ENOSPC));
            std::filesystem::remove(file);
        }
    });
    if (!ran) GTEST_SKIP() << "no private mount namespace here";
}

// Neither silence nor a drip of a few bytes may hold a run open: a transfer
// below the speed floor fails the run.
TEST_F(DownloadBatchTest, ATransferBelowTheSpeedFloorFailsTheItem) {
    // libcurl averages the speed over a few seconds, so bytes sent before the
    // silence would only delay the verdict; the server stalls right after the headers.
    server.setStall("/stall", pattern(100000), 0);
    server.setDrip("/drip", pattern(1000), 2, std::chrono::milliseconds(1500));
    server.setFile("/after", "x");
    for (const std::string path : {"/stall", "/drip"}) {
        SCOPED_TRACE(path);
        batch.queue.clear();
        batch.enqueue({.url = server.url(path), .destination = dir / "slow"});
        batch.enqueue({.url = server.url("/after"), .destination = dir / "after"});

        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(batch.run());
        // The server would go on for a minute; a second below the floor must end it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(batch.errorText, "Less than 1024 bytes arrived in 1 s (" + server.url(path) + ")");
        // No partial file of the slow item; the other one went on beside it.
        EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"after"});
        EXPECT_EQ(batch.completedCount, 1);
        EXPECT_EQ(batch.queue.size(), 0u);
        std::filesystem::remove(dir / "after");
    }
}

// A transfer that breaks off keeps what arrived, and the next attempt asks
// for the rest only while the server's file is still the one those bytes
// came from. Whatever the path, the result is the server's current file,
// byte for byte, or a failure that leaves nothing kept.
TEST_F(DownloadBatchTest, AKeptPartialIsContinuedOnlyWhileTheFileIsTheSame) {
    constexpr std::size_t kSize = 1 << 20;
    constexpr std::size_t kCut = 400000;
    const std::string before = pattern(kSize, 3);
    const std::string changed = pattern(kSize + 5000, 4);
    const std::string sameSize = pattern(kSize, 6);
    const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
    using File = TestServer::RangeFile;

    struct Case {
        std::string name;
        File first;   // served to the first attempt, which breaks off after kCut bytes
        File second;  // served to the second attempt
        bool kept = true;
        // The requests of the second attempt: two when the kept bytes were
        // dropped and the whole file fetched again.
        std::vector<TestServer::RangeRequest> secondAsks{{"bytes=" + std::to_string(kCut) + "-", "\"v1\""}};
        std::optional<std::size_t> secondSends = kSize - kCut;  // nothing: not checked
        std::uint64_t resumableFrom = 0;
        std::function<void(const std::filesystem::path& keptFolder)> between{};
        std::string error{};                     // followed by " (<url>)"; empty: success with second.body
        std::optional<std::string> published{};  // the item's digest is of this; nothing: of second.body
    };
    const std::vector<TestServer::RangeRequest> resumedThenWhole = {{"bytes=" + std::to_string(kCut) + "-", "\"v1\""},
                                                                    {}};
    const std::vector<Case> cases = {
        {.name = "same file by ETag: the rest is appended",
         .first = {.body = before, .etag = "\"v1\"", .lastModified = date},
         .second = {.body = before, .etag = "\"v1\"", .lastModified = date}},
        {.name = "same file by Last-Modified",
         .first = {.body = before, .lastModified = date},
         .second = {.body = before, .lastModified = date},
         .secondAsks = {{"bytes=" + std::to_string(kCut) + "-", date}}},
        {.name = "a weak ETag is not sent back; Last-Modified is",
         .first = {.body = before, .etag = "W/\"v1\"", .lastModified = date},
         .second = {.body = before, .etag = "W/\"v1\"", .lastModified = date},
         .secondAsks = {{"bytes=" + std::to_string(kCut) + "-", date}}},
        {.name = "file changed between attempts: starts from zero",
         .first = {.body = before, .etag = "\"v1\""},
         .second = {.body = changed, .etag = "\"v2\""},
         .secondSends = changed.size()},
        {.name = "server without ranges: starts from zero",
         .first = {.body = before, .etag = "\"v1\"", .honoursRanges = false},
         .second = {.body = before, .etag = "\"v1\"", .honoursRanges = false},
         .secondSends = kSize},
        {.name = "no validator: nothing is kept",
         .first = {.body = before},
         .second = {.body = before},
         .kept = false,
         .secondAsks = {{}},
         .secondSends = kSize},
        {.name = "smaller than what is kept",
         .first = {.body = before, .etag = "\"v1\""},
         .second = {.body = before, .etag = "\"v1\""},
         .kept = false,
         .secondAsks = {{}},
         .secondSends = kSize,
         .resumableFrom = kSize + 1},
        {.name = "kept bytes damaged: the digest covers them, and the whole file comes again",
         .first = {.body = before, .etag = "\"v1\""},
         .second = {.body = before, .etag = "\"v1\""},
         .secondAsks = resumedThenWhole,
         .secondSends = (kSize - kCut) + kSize,
         .between =
             [](const std::filesystem::path& keptFolder) {
                 for (const auto& entry : std::filesystem::directory_iterator(keptFolder)) {
                     if (entry.path().extension() == ".record") continue;
                     std::string bytes = readFile(entry.path());
                     bytes[1000] = static_cast<char>(bytes[1000] ^ 0x5A);
                     writeFile(entry.path(), bytes);
                 }
             }},
        // Servers that break the validator's promise, or ignore If-Range:
        // the kept bytes go, and the whole file is fetched in the same run.
        {.name = "shorter file under the same ETag: 416",
         .first = {.body = before, .etag = "\"v1\""},
         .second = {.body = before.substr(0, kCut - 1), .etag = "\"v1\""},
         .secondAsks = resumedThenWhole,
         .secondSends = kCut - 1},
        {.name = "longer file under the same ETag: the part does not fit",
         .first = {.body = before, .etag = "\"v1\""},
         .second = {.body = changed, .etag = "\"v1\""},
         .secondAsks = resumedThenWhole,
         .secondSends = std::nullopt},
        {.name = "If-Range ignored, another file of the same length: its ETag differs",
         .first = {.body = before, .etag = "\"v1\""},
         .second = {.body = sameSize, .etag = "\"v2\"", .ignoresIfRange = true},
         .secondAsks = resumedThenWhole,
         .secondSends = std::nullopt},
        {.name = "If-Range ignored, another file of another length",
         .first = {.body = before, .etag = "\"v1\"", .lastModified = date},
         .second = {.body = changed, .etag = "\"v2\"", .lastModified = date, .ignoresIfRange = true},
         .secondAsks = resumedThenWhole,
         .secondSends = std::nullopt},
        {.name = "If-Range ignored, another file under the same ETag: the digest shows it",
         .first = {.body = before, .etag = "\"v1\""},
         .second = {.body = sameSize, .etag = "\"v1\"", .ignoresIfRange = true},
         .secondAsks = resumedThenWhole,
         .secondSends = (kSize - kCut) + kSize},
        {.name = "a whole file that fails too: once again past the caches only",
         .first = {.body = before, .etag = "\"v1\""},
         .second = {.body = sameSize, .etag = "\"v1\"", .ignoresIfRange = true},
         .secondAsks = {resumedThenWhole[0], {}, {}},
         .secondSends = (kSize - kCut) + 2 * kSize,
         .error = kStillPublishedText,
         .published = before},
    };

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string path = "/file" + std::to_string(i);
        const std::filesystem::path folder = dir / ("case" + std::to_string(i));
        const std::filesystem::path keptFolder = folder / ".launcher" / "partial";
        const DownloadItem item{.url = server.url(path),
                                .destination = folder / "out.bin",
                                .expectedMd5 = md5Hex(c.published.value_or(c.second.body)),
                                .partialFolder = keptFolder,
                                .resumableFrom = c.resumableFrom};

        File first = c.first;
        first.dropAfter = kCut;
        server.setRangeFile(path, first);
        batch.enqueue(item);
        EXPECT_FALSE(batch.run());
        EXPECT_EQ(batch.errorText, "Transferred a partial file");
        batch.queue.clear();
        EXPECT_EQ(entriesOf(folder), c.kept ? std::vector<std::string>{".launcher"} : std::vector<std::string>{})
            << "nothing beside the destination";
        EXPECT_EQ(entriesOf(keptFolder).size(), c.kept ? 2u : 0u) << "the kept bytes and their record";
        if (c.between) c.between(keptFolder);

        server.setRangeFile(path, c.second);
        const std::uint64_t sentBefore = server.bodyBytesSent(path);
        batch.enqueue(item);
        const bool ok = batch.run();
        EXPECT_EQ(ok, c.error.empty()) << batch.errorText;
        std::vector<TestServer::RangeRequest> asked = {{}};
        asked.insert(asked.end(), c.secondAsks.begin(), c.secondAsks.end());
        EXPECT_EQ(server.rangeRequests(path), asked);
        if (c.secondSends) {
            EXPECT_EQ(server.bodyBytesSent(path) - sentBefore, *c.secondSends);
        }
        EXPECT_EQ(entriesOf(keptFolder), std::vector<std::string>{}) << "nothing kept once it is settled";
        if (ok) {
            EXPECT_TRUE(sameBytes(readFile(folder / "out.bin"), c.second.body));
            // Kept bytes count as done, not as received; of a file fetched
            // whole again, the last answer is what was received.
            const bool whole = c.secondAsks.back() == TestServer::RangeRequest{};
            ASSERT_TRUE(progress.figuresBefore.back().has_value());
            EXPECT_EQ(*progress.figuresBefore.back(),
                      (TransferFigures{.bytesDone = c.second.body.size(),
                                       .bytesTotal = c.second.body.size(),
                                       .bytesReceived = whole ? c.second.body.size() : c.secondSends.value_or(0),
                                       .filesDone = 1,
                                       .filesTotal = 1}));
        } else {
            EXPECT_EQ(batch.errorText, c.error + " (" + item.url + ")");
            EXPECT_FALSE(std::filesystem::exists(folder / "out.bin"));
            batch.queue.clear();
        }
    }
}

// Running out of memory while a transfer's bytes are handed on (here: a
// feed that cannot take them) fails the item with that reason; nothing is
// thrown through libcurl, and nothing of the file is left.
TEST_F(DownloadBatchTest, RunningOutOfMemoryInATransferFailsTheItem) {
    struct ExhaustedFeed : ByteFeed {
        void feed(const char* /*data*/, std::size_t /*size*/) override { throw std::bad_alloc(); }
    } exhausted;
    server.setFile("/file", pattern(100000));
    batch.enqueue({.url = server.url("/file"), .destination = dir / "file", .alsoTo = &exhausted});
    EXPECT_FALSE(batch.run());
    EXPECT_EQ(batch.errorText, "out of memory");
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{});
}

// A file that moves to another mirror half way, or is fetched whole again
// from its first byte there, gives its feed every byte once, in order.
TEST_F(DownloadBatchTest, AFeedTakesEachByteOnceWhateverMirrorSendsIt) {
    struct Recording : ByteFeed {
        std::string bytes;
        void feed(const char* data, std::size_t size) override { bytes.append(data, size); }
    };
    const std::string body = test::randomBytes(std::size_t{2} << 20, 7);
    for (const bool withDigest : {true, false}) {
        SCOPED_TRACE(withDigest ? "continued there (a digest checks the whole)" : "fetched whole there");
        TestServer first;
        TestServer second;
        first.setRangeFile("/file", {.body = body, .etag = "\"a\"", .dropAfter = body.size() / 2});
        second.setRangeFile("/file", {.body = body, .etag = "\"b\""});
        Recording recording;
        DownloadItem item{.url = first.url("/file"),
                          .otherUrls = {second.url("/file")},
                          .destination = dir / "out" / "file",
                          .within = dir / "out",
                          .partialFolder = dir / "out" / "partial",
                          .alsoTo = &recording};
        if (withDigest) item.expectedSha256 = sha256Hex(body);
        std::filesystem::create_directories(dir / "out");
        batch.enqueue(std::move(item));
        ASSERT_TRUE(batch.run()) << batch.errorText;
        EXPECT_TRUE(recording.bytes == body) << recording.bytes.size() << " bytes fed for " << body.size();
        std::filesystem::remove_all(dir / "out");
    }
}

// A disk that fills up mid-file, a tmpfs smaller than the download: the
// write error is the item's reason, and neither the old file nor a partial
// new one is lost or left, not even one that could have been resumed. The
// sizes make the last write come up short.
TEST_F(DownloadBatchTest, AFullDiskFailsTheItemAndLeavesTheOldFile) {
    const std::string body = pattern(300 * 1024 + 100);
    server.setFile("/big", body);
    server.setRangeFile("/resumable", {.body = body, .etag = "\"v1\""});
    const std::filesystem::path disk = dir / "disk";
    std::filesystem::create_directories(disk);

    for (const char* route : {"/big", "/resumable"}) {
        SCOPED_TRACE(route);
        const std::string outcome = test::runInChild({.tmpfsAt = disk, .tmpfsBytes = 300 * 1024}, [&] {
            writeFile(disk / "client" / "big.bin", "old");
            std::filesystem::create_directories(disk / "partial");
            batch.enqueue({.url = server.url(route),
                           .destination = disk / "client" / "big.bin",
                           .expectedMd5 = md5Hex(body),
                           .within = disk,
                           .partialFolder = route == std::string("/resumable") ? disk / "partial" : ""});
            const bool ok = batch.run();
            std::string entries;
            for (const std::string& name : entriesOf(disk / "client")) entries += name + " ";
            entries += "| kept: " + std::to_string(entriesOf(disk / "partial").size());
            return (ok ? "ok" : "failed") + std::string(" | ") + batch.errorText + " | " +
                   readFile(disk / "client" / "big.bin") + " | " + entries;
        });

        EXPECT_EQ(outcome, "failed | Cannot write '" + (disk / "client" / "big.bin").string() +
                               "': " + systemMessage(ENOSPC) + " | old | big.bin | kept: 0");
    }
}

}  // namespace
}  // namespace velmora::net
