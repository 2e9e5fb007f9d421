// Large client files updated by blocks: the client stage against a loopback
// mirror that publishes block indexes and answers byte ranges (or does not),
// with indexes, servers and installed copies that lie or are damaged. Every
// case must end in exactly the published file, or fail with the old one in place.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/block_index.h"
#include "net/content_digest.h"
#include "pipeline/client/block_rebuild.h"
#include "pipeline/run/run_context.h"
#include "platform/file_descriptor.h"
#include "platform/system_calls.h"
#include "support/fixtures.h"
#include "support/recording_handler.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora::pipeline {
namespace {

namespace fs = std::filesystem;
using test::TestServer;

constexpr std::uint32_t kBlock = 4096;
constexpr const char* kPackPath = "data\\pack.dat";
constexpr const char* kPackUrlPath = "/raw/data/pack.dat";

using test::randomBytes;

// The old pack, and a new one with scattered edits and an insertion that
// moves everything behind it off the block grid.
struct Packs {
    std::string oldPack = randomBytes(std::size_t{3} << 20, 1);
    std::string newPack = [this] {
        std::string next = oldPack;
        for (int i = 0; i < 8; ++i) {
            const std::string edit = randomBytes(10000, 10 + i);
            next.replace(static_cast<std::size_t>(i) * 350'000 + 777, edit.size(), edit);
        }
        next.insert(2'000'003, randomBytes(4000, 99));
        return next;
    }();
};

class BlockUpdateTest : public ::testing::Test {
public:  // the cases' functions reach in
    test::TempDir dir;
    TestServer server;
    const fs::path game = dir / "game";
    const fs::path client = game / "client";
    const fs::path repo = dir / "repo";
    const Packs packs;

    void SetUp() override {
        fs::create_directories(game);
        fs::create_directories(repo);
        server.serveDirectory("/raw", repo);
    }

    static std::string manifestOf(const std::string& pack) {
        return test::manifestLine("system64\\Game.exe", "game") + test::manifestLine(kPackPath, pack);
    }

    static void writeTree(const fs::path& root, const std::string& pack) {
        test::writeFile(root / "system64" / "Game.exe", "game");
        test::writeFile(root / "data" / "pack.dat", pack);
        test::writeFile(root / "download" / "client.txt", manifestOf(pack));
        test::writeFile(root / "download" / "version.txt", net::md5Hex(manifestOf(pack)));
    }

    std::string indexUrlPath() const { return "/raw/" + client::blockIndexUrlPath(net::md5Hex(packs.newPack)); }

    // The new pack published with its index (unless `index` says otherwise),
    // served as `file` (body: the new pack); the old one installed.
    void publish(TestServer::RangeFile file = {}) {
        writeTree(repo, packs.newPack);
        const platform::Result<client::BlockIndex> index = client::indexFile(repo / "data" / "pack.dat", kBlock);
        ASSERT_TRUE(index.ok());
        test::writeFile(repo / client::blockIndexUrlPath(net::md5Hex(packs.newPack)),
                        client::formatBlockIndex(index.value()));
        file.body = packs.newPack;
        server.setRangeFile(kPackUrlPath, std::move(file));
        writeTree(client, packs.oldPack);
    }

    std::shared_ptr<test::RecordingHandler> handler;

    bool runStage() {
        handler = std::make_shared<test::RecordingHandler>();
        RunContext run = makeRunContext(game, endpoints(), [recording = handler] { return recording; });
        run.createBatch();
        return updateClient(run);
    }

    // The client's mirrors: `server`, then those of `moreBases`.
    std::vector<std::string> moreBases;
    client::Endpoints endpoints() const {
        client::Endpoints e = test::mirrorEndpoints(server);
        e.moreClientRawBaseUrls = moreBases;
        return e;
    }

    // What a rebuild of the pack from the installed copy makes of `index`,
    // published as the new pack's: the items it would fetch and whether a
    // rebuild was started (its bytes written beside the pack).
    struct Plan {
        std::vector<net::DownloadItem> items;
        std::size_t rebuilds = 0;
    };
    Plan planWith(const client::BlockIndex& index, const fs::path& gameFolder) {
        test::writeFile(repo / client::blockIndexUrlPath(net::md5Hex(packs.newPack)), client::formatBlockIndex(index));
        RunContext run =
            makeRunContext(gameFolder, endpoints(), [] { return std::make_shared<test::RecordingHandler>(); });
        run.createBatch();
        BlockRebuilds rebuilds({server.url("/raw")});
        const auto whole = [&](const std::string&) {
            return net::DownloadItem{.url = server.url(kPackUrlPath),
                                     .destination = gameFolder / "client" / "data" / "pack.dat",
                                     .expectedMd5 = net::md5Hex(packs.newPack),
                                     .within = gameFolder};
        };
        Plan plan;
        plan.items = rebuilds.plan(run, {kPackPath}, whole);
        plan.rebuilds = rebuilds.count();
        return plan;
    }

    // Requests for the pack with a Range, and without (the whole file).
    int rangeRequests() const {
        const auto asked = server.rangeRequests(kPackUrlPath);
        return static_cast<int>(
            std::count_if(asked.begin(), asked.end(), [](const auto& r) { return !r.range.empty(); }));
    }
    int wholeRequests() const {
        const auto asked = server.rangeRequests(kPackUrlPath);
        return static_cast<int>(
            std::count_if(asked.begin(), asked.end(), [](const auto& r) { return r.range.empty(); }));
    }

    void expectPublishedPack() const {
        EXPECT_TRUE(test::readFile(client / "data" / "pack.dat") == packs.newPack)
            << "the pack is not the published one";
        EXPECT_EQ(test::readFile(client / "download" / "version.txt"), net::md5Hex(manifestOf(packs.newPack)));
    }

    // No temporary file of a rebuild is left beside the pack.
    void expectNoLeftovers() const {
        for (const auto& entry : fs::directory_iterator(client / "data")) {
            EXPECT_EQ(entry.path().filename(), "pack.dat") << entry.path();
        }
    }

    // A run killed while the pack's ranges arrive keeps the installed pack
    // (its bytes and its inode); the next run ends in the published one.
    void killHalfWayThenFinish() {
        publish({.body = {}, .dropAfter = 1000, .stallInsteadOfDrop = true});
        const fs::path pack = client / "data" / "pack.dat";
        struct stat before {};
        ASSERT_EQ(::stat(pack.c_str(), &before), 0);
        const std::uint64_t sentBefore = server.bodyBytesSent(kPackUrlPath);
        {
            test::ChildProcess child([this](int) { return runStage() ? 0 : 1; }, /*ownGroup=*/true);
            ASSERT_TRUE(child.started());
            ASSERT_TRUE(test::waitFor([&] { return server.bodyBytesSent(kPackUrlPath) > sentBefore; },
                                      std::chrono::seconds(30), "the first range arriving"));
            child.kill(SIGKILL);
        }
        struct stat after {};
        ASSERT_EQ(::stat(pack.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_TRUE(test::readFile(pack) == packs.oldPack);
        EXPECT_FALSE(fs::exists(client / "download" / "version.txt"));

        server.setRangeFile(kPackUrlPath, {.body = packs.newPack});
        ASSERT_TRUE(runStage());
        expectPublishedPack();
        expectNoLeftovers();
        EXPECT_EQ(wholeRequests(), 0);
    }
};

TEST_F(BlockUpdateTest, ScatteredEditsAndAnInsertionFetchOnlyTheChangedBlocks) {
    publish();
    ASSERT_TRUE(runStage());
    expectPublishedPack();
    expectNoLeftovers();
    EXPECT_EQ(wholeRequests(), 0);
    EXPECT_GT(rangeRequests(), 0);
    // One range per request, never multipart, never guarded by If-Range.
    for (const auto& asked : server.rangeRequests(kPackUrlPath)) {
        EXPECT_EQ(asked.range.find(','), std::string::npos) << asked.range;
        EXPECT_TRUE(asked.ifRange.empty());
    }
    // Each 10000-byte edit touches at most 4 blocks, the insertion 2.
    EXPECT_LE(server.bodyBytesSent(kPackUrlPath), (8 * 4 + 2) * kBlock);
    EXPECT_LE(rangeRequests(), 8 + 2) << "neighbouring blocks are asked for together";
    // The player sees one file, whole in the end, and what came over the network.
    const std::vector<net::TransferFigures> figures = handler->figures();
    ASSERT_FALSE(figures.empty());
    EXPECT_EQ(figures.back().filesTotal, 1);
    EXPECT_EQ(figures.back().filesDone, 1);
    EXPECT_EQ(figures.back().bytesDone, packs.newPack.size());
    EXPECT_EQ(figures.back().bytesReceived, server.bodyBytesSent(kPackUrlPath));
}

// Whatever is wrong with the index, or missing, the file comes whole, as before.
TEST_F(BlockUpdateTest, AMissingOrUnusableIndexFetchesTheWholeFile) {
    const auto withIndexBytes = [](const std::function<void(std::string&)>& change) {
        return [change](BlockUpdateTest& test) {
            const fs::path path = test.repo / client::blockIndexUrlPath(net::md5Hex(test.packs.newPack));
            std::string bytes = test::readFile(path);
            change(bytes);
            test::writeFile(path, bytes);
        };
    };
    const struct {
        const char* what;
        std::function<void(BlockUpdateTest&)> spoil;
    } cases[] = {
        {"a server without indexes (404)",
         [](BlockUpdateTest& test) { fs::remove_all(test.repo / "download" / "blocks"); }},
        {"a cut index", withIndexBytes([](std::string& bytes) { bytes.resize(bytes.size() - 3); })},
        {"a count that does not fit the length", withIndexBytes([](std::string& bytes) { bytes[13] ^= 0x01; })},
        {"a huge length", withIndexBytes([](std::string& bytes) { bytes[8] = '\x7f'; })},
        {"another file's index", withIndexBytes([](std::string& bytes) { bytes[16] ^= 1; })},
        {"digests that match nothing", withIndexBytes([](std::string& bytes) {
             for (std::size_t at = client::kBlockIndexHeaderBytes; at < bytes.size(); ++at) bytes[at] ^= 0x5A;
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(repo);
        fs::remove_all(client);
        publish();
        c.spoil(*this);
        const int wholeBefore = wholeRequests();
        const int rangesBefore = rangeRequests();
        ASSERT_TRUE(runStage());
        expectPublishedPack();
        expectNoLeftovers();
        EXPECT_EQ(wholeRequests() - wholeBefore, 1);
        EXPECT_EQ(rangeRequests() - rangesBefore, 0);
    }
}

// An index that names the published file but describes other bytes (here the
// old file's: everything seems to be there already), and a server whose
// parts are not of the published file: the rebuilt file does not match, and
// the whole file is fetched once in the same run.
TEST_F(BlockUpdateTest, LiesThatMakeAWrongFileCostOneWholeDownload) {
    const struct {
        const char* what;
        bool lyingIndex;
        bool lyingParts;
    } cases[] = {{"index", true, false}, {"server", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(repo);
        fs::remove_all(client);
        TestServer::RangeFile file;
        if (c.lyingParts) file.partsFrom = randomBytes(packs.newPack.size(), 5);
        publish(file);
        if (c.lyingIndex) {
            test::writeFile(dir / "old.dat", packs.oldPack);
            platform::Result<client::BlockIndex> index = client::indexFile(dir / "old.dat", kBlock);
            ASSERT_TRUE(index.ok());
            const platform::Result<client::BlockIndex> truth = client::indexFile(repo / "data" / "pack.dat", kBlock);
            index.value().fileMd5 = truth.value().fileMd5;
            test::writeFile(repo / client::blockIndexUrlPath(net::md5Hex(packs.newPack)),
                            client::formatBlockIndex(index.value()));
        }
        const int wholeBefore = wholeRequests();
        ASSERT_TRUE(runStage());
        expectPublishedPack();
        expectNoLeftovers();
        EXPECT_EQ(wholeRequests() - wholeBefore, 1);
    }
}

// A lying length in the index: its last ranges lie past the file's end; the
// server says so (416) or names another length, and the file comes whole.
TEST_F(BlockUpdateTest, AnIndexLongerThanTheFileFetchesTheWholeFile) {
    publish();
    platform::Result<client::BlockIndex> index = client::indexFile(repo / "data" / "pack.dat", kBlock);
    ASSERT_TRUE(index.ok());
    index.value().fileLength += 10 * kBlock;
    for (int i = 0; i < 10; ++i) {
        index.value().weak.push_back(1);
        index.value().strong.push_back(2);
    }
    test::writeFile(repo / client::blockIndexUrlPath(net::md5Hex(packs.newPack)),
                    client::formatBlockIndex(index.value()));
    ASSERT_TRUE(runStage());
    expectPublishedPack();
    expectNoLeftovers();
    EXPECT_EQ(wholeRequests(), 1);
}

// The new pack already in place (an earlier run moved it there and was cut
// off before it recorded the version): nothing of it is fetched, and it
// ends as published.
TEST_F(BlockUpdateTest, AnInstalledCopyThatIsAlreadyThePublishedFileFetchesNothingOfIt) {
    publish();
    test::writeFile(client / "data" / "pack.dat", packs.newPack);
    ASSERT_TRUE(runStage());
    expectPublishedPack();
    expectNoLeftovers();
    EXPECT_EQ(wholeRequests(), 0);
    EXPECT_EQ(rangeRequests(), 0);
}

TEST_F(BlockUpdateTest, ADamagedInstalledCopyCostsOnlyItsDamage) {
    publish();
    std::string damaged = packs.oldPack;
    for (std::size_t at = 100'000; at < damaged.size(); at += 500'000) damaged[at] ^= 0x01;
    test::writeFile(client / "data" / "pack.dat", damaged);
    ASSERT_TRUE(runStage());
    expectPublishedPack();
    EXPECT_EQ(wholeRequests(), 0);
    EXPECT_LE(server.bodyBytesSent(kPackUrlPath), (8 * 4 + 2 + 6) * kBlock);
}

// A server that ignores Range answers 200: that answer is the file, checked
// as any, and the host is asked for no more ranges.
TEST_F(BlockUpdateTest, AServerWithoutRangesSendsTheWholeFileOnce) {
    publish({.body = {}, .honoursRanges = false});
    ASSERT_TRUE(runStage());
    expectPublishedPack();
    expectNoLeftovers();
    EXPECT_EQ(wholeRequests(), 0) << "the 200 to a range is taken as the file";
    // Ranges already under way when the first 200 came may have been sent,
    // but none is asked for after it.
    const auto asked = server.rangeRequests(kPackUrlPath);
    EXPECT_LE(asked.size(), 16U);
}

// The index is not signed: whatever it claims, it costs bandwidth and
// nothing else. Blocks of the installed copy claimed far more often than a
// file could need them, and a length the disk cannot hold, make the file
// come whole before anything is written for it.
TEST_F(BlockUpdateTest, AnIndexThatClaimsMoreThanTheInstalledCopyCanGiveIsNotFollowed) {
    publish();
    const std::uint32_t block = std::uint32_t{1} << 20;
    const std::array<std::uint8_t, 16> md5 = client::indexFile(repo / "data" / "pack.dat", kBlock).value().fileMd5;
    // An index of `length` bytes whose blocks `found` are the installed
    // copy's blocks found[i] (3 of 1 MiB), the others nothing it holds.
    const auto indexOf = [&](std::uint64_t length, const std::map<std::size_t, std::size_t>& found) {
        client::BlockIndex index{.fileLength = length, .fileMd5 = md5, .blockSize = block, .weak = {}, .strong = {}};
        for (std::size_t i = 0; i < client::blockCountOf(length, block); ++i) {
            index.weak.push_back(static_cast<std::uint32_t>(i));
            index.strong.push_back(i);
        }
        for (const auto& [at, from] : found) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(packs.oldPack.data()) + from * block;
            index.weak[at] = client::weakOf(client::weakSumOf(bytes, block));
            index.strong[at] = index.strongOf(bytes, block);
        }
        return index;
    };
    const auto expectWhole = [](const Plan& plan) {
        EXPECT_EQ(plan.rebuilds, 0u) << "a rebuild was started";
        ASSERT_EQ(plan.items.size(), 1u);
        EXPECT_FALSE(plan.items.front().range.has_value());
    };

    // 64 MiB, every block the copy's first.
    std::map<std::size_t, std::size_t> firstEverywhere;
    for (std::size_t i = 0; i < 64; ++i) firstEverywhere[i] = 0;
    expectWhole(planWith(indexOf(std::uint64_t{64} << 20, firstEverywhere), game));
    expectNoLeftovers();

    // 48 MiB of which 6 are in the copy (each of its blocks twice: worth a
    // rebuild), on a disk of 40 MiB.
    const fs::path small = dir / "small";
    fs::create_directories(small);
    const bool mounted = test::runOnSmallDisk(small, std::size_t{40} << 20, [&] {
        test::writeFile(small / "client" / "data" / "pack.dat", packs.oldPack);
        expectWhole(
            planWith(indexOf(std::uint64_t{48} << 20, {{0, 0}, {1, 1}, {2, 2}, {10, 0}, {11, 1}, {12, 2}}), small));
    });
    if (!mounted) GTEST_SKIP() << "no small file system can be mounted here (needs root)";
}

// An index of small blocks where every other block changed: its gaps are
// joined so that a file never costs more than a bounded number of requests,
// and the file is the published one.
TEST_F(BlockUpdateTest, ManyGapsAreJoinedIntoABoundedNumberOfRanges) {
    publish();
    std::string next = packs.oldPack;
    for (std::size_t at = 0; at + 1024 <= next.size(); at += 2048) next[at + 100] ^= 0x5A;
    const_cast<Packs&>(packs).newPack = next;
    writeTree(repo, packs.newPack);
    const platform::Result<client::BlockIndex> index = client::indexFile(repo / "data" / "pack.dat", 1024);
    ASSERT_TRUE(index.ok());
    test::writeFile(repo / client::blockIndexUrlPath(net::md5Hex(packs.newPack)),
                    client::formatBlockIndex(index.value()));
    server.setRangeFile(kPackUrlPath, {.body = packs.newPack});
    ASSERT_TRUE(runStage());
    expectPublishedPack();
    expectNoLeftovers();
    EXPECT_EQ(wholeRequests(), 0);
    EXPECT_GT(rangeRequests(), 0);
    EXPECT_LE(rangeRequests(), static_cast<int>(BlockRebuilds::kMostRanges));
}

// The index comes from the mirror the list came from, then the others: a
// first mirror that is down, or that has no indexes, costs nothing.
TEST_F(BlockUpdateTest, TheIndexComesFromAnyMirrorOfTheRelease) {
    for (const bool firstDown : {false, true}) {
        SCOPED_TRACE(firstDown ? "the first mirror is down" : "the first mirror has no indexes");
        fs::remove_all(repo);
        fs::remove_all(client);
        publish();
        TestServer second;
        second.serveDirectory("/raw", repo);
        second.setRangeFile(kPackUrlPath, {.body = packs.newPack});
        moreBases = {second.url("/raw")};
        server.setStatus(indexUrlPath(), 404, "not here");
        if (firstDown) server.stop();
        ASSERT_TRUE(runStage());
        expectPublishedPack();
        expectNoLeftovers();
        EXPECT_EQ(second.requestCount(indexUrlPath()), 1);
        const auto asked = second.rangeRequests(kPackUrlPath);
        EXPECT_TRUE(std::none_of(asked.begin(), asked.end(), [](const auto& r) { return r.range.empty(); }));
        EXPECT_EQ(wholeRequests(), 0);
    }
}

// A rebuild cut short (a run killed while its ranges arrive) leaves the old
// file in place; the next run starts again from it and ends in the new one.
TEST_F(BlockUpdateTest, ARunKilledHalfWayKeepsTheOldFileAndTheNextOneFinishes) { killHalfWayThenFinish(); }

// On a file system that shares blocks the rebuilt pack starts as a clone of
// the installed copy: the blocks at their old place and those moved by a
// whole file-system block share the installed copy's, and only the changes
// are written. The installed file itself is never written through (a
// descriptor held from before the run still reads the old bytes), and a
// run killed during the rebuild leaves it as it was. Where the file system
// refuses to share (XFS without reflinks) the blocks are copied as before.
TEST_F(BlockUpdateTest, OnAFileSystemThatSharesBlocksOnlyTheChangesAreWritten) {
    std::string next = packs.oldPack;
    next.replace(100'000, 5000, randomBytes(5000, 50));
    next.insert(std::size_t{1} << 20, randomBytes(kBlock, 51));
    const_cast<Packs&>(packs).newPack = next;
    const bool clones = std::string_view(platform::sys::branchName()) == "linux";
    for (const bool reflink : {true, false}) {
        SCOPED_TRACE(reflink ? "with reflinks" : "without reflinks");
        const std::string skipped = test::runOnXfsDisk(game, dir / "xfs.img", std::uint64_t{320} << 20, reflink, [&] {
            publish();
            const fs::path pack = client / "data" / "pack.dat";
            const platform::FileDescriptor installed(::open(pack.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(runStage());
            expectPublishedPack();
            expectNoLeftovers();
            std::string held(packs.oldPack.size() + 1, '\0');
            held.resize(
                static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(installed.get(), held.data(), held.size(), 0))));
            EXPECT_TRUE(held == packs.oldPack) << "the installed file was written through";
            const std::uint64_t shared = test::sharedBytes(pack);
            if (reflink && clones) {
                EXPECT_GE(shared, next.size() - 4 * kBlock) << "the unchanged blocks are not shared";
            } else {
                EXPECT_EQ(shared, 0u);
            }
            fs::remove_all(client);
            fs::remove_all(game / ".launcher");
            killHalfWayThenFinish();
        });
        if (!skipped.empty()) GTEST_SKIP() << skipped;
    }
}

}  // namespace
}  // namespace velmora::pipeline
