// Large client files updated by blocks: the client stage against a loopback
// mirror that publishes block indexes and answers byte ranges (or does not),
// with indexes, servers and installed copies that lie or are damaged. Every
// case must end in exactly the published file, or fail with the old one in place.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/block_index.h"
#include "net/content_digest.h"
#include "pipeline/run_context.h"
#include "support/fixtures.h"
#include "support/recording_handler.h"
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
        RunContext run =
            makeRunContext(game, test::mirrorEndpoints(server), [recording = handler] { return recording; });
        run.createBatch();
        return updateClient(run);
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

// A rebuild cut short (a run killed while its ranges arrive) leaves the old
// file in place; the next run starts again from it and ends in the new one.
TEST_F(BlockUpdateTest, ARunKilledHalfWayKeepsTheOldFileAndTheNextOneFinishes) {
    publish({.body = {}, .dropAfter = 1000, .stallInsteadOfDrop = true});
    {
        test::ChildProcess child([this](int) { return runStage() ? 0 : 1; }, /*ownGroup=*/true);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(test::waitFor([&] { return server.bodyBytesSent(kPackUrlPath) > 0; }, std::chrono::seconds(30),
                                  "the first range arriving"));
        child.kill(SIGKILL);
    }
    EXPECT_TRUE(test::readFile(client / "data" / "pack.dat") == packs.oldPack);
    EXPECT_FALSE(fs::exists(client / "download" / "version.txt"));

    server.setRangeFile(kPackUrlPath, {.body = packs.newPack});
    ASSERT_TRUE(runStage());
    expectPublishedPack();
    expectNoLeftovers();
    EXPECT_EQ(wholeRequests(), 0);
}

}  // namespace
}  // namespace velmora::pipeline
