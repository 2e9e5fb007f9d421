// The compatibility layer updated by its files, against a loopback download
// server: the installed files that are still right are kept, only the other
// contents are fetched, and whatever the list or the server get wrong, the
// run ends in exactly the published tree (the archive stands in).

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/layer_files.h"
#include "client/release_statement.h"
#include "net/content_digest.h"
#include "pipeline/archive/archive_staging.h"
#include "pipeline/layer/layer_content.h"
#include "pipeline/run/run_context.h"
#include "pipeline/run/signed_release.h"
#include "platform/file_ops.h"
#include "platform/process.h"
#include "platform/system_calls.h"
#include "support/fixtures.h"
#include "support/recording_handler.h"
#include "support/signing_key.h"
#include "support/small_disk.h"
#include "support/stub_loader.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora::pipeline {
namespace {

namespace fs = std::filesystem;
using client::LayerEntry;
using test::RecordingHandler;
using test::TempDir;
using test::TestServer;

constexpr const char* kVersionRoute = "/download/macos/VO_CompatLayerVersion.txt";
constexpr const char* kArchiveRoute = "/download/macos/VO_CompatLayer.tar.xz";
constexpr const char* kStatementRoute = "/download/macos/VO_CompatLayerVersion.sig";
const std::string kListRoute(client::kLayerFilesPath);
const std::string kListStatementRoute(client::kLayerFilesStatementPath);

std::string contentRoute(const std::string& sha256) {
    return std::string(client::kLayerContentsPath) + client::layerContentName(sha256);
}

std::string zstd(const std::string& bytes) {
    std::string packed(ZSTD_compressBound(bytes.size()), '\0');
    const std::size_t size = ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), 3);
    EXPECT_FALSE(ZSTD_isError(size));
    packed.resize(size);
    return packed;
}

// A layer's `wine` as the tests describe it; wine/bin/wine64 (the stub
// loader) is always there.
struct Tree {
    std::map<std::string, std::pair<std::string, bool>> files;  // path -> content, executable
    std::map<std::string, std::string> links;                   // path -> target
    std::vector<std::string> folders;                           // empty ones
};

// Every entry below `wine`, sorted: "d path", "f path mode sha256", "l path target".
std::vector<std::string> describe(const fs::path& wine) {
    std::vector<std::string> entries;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(wine, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = it->path().lexically_relative(wine).generic_string();
        struct stat info {};
        EXPECT_EQ(::lstat(it->path().c_str(), &info), 0);
        if (S_ISDIR(info.st_mode)) {
            entries.push_back("d " + path + " " + std::to_string(info.st_mode & 07777));
        } else if (S_ISLNK(info.st_mode)) {
            entries.push_back("l " + path + " " + fs::read_symlink(it->path()).string());
        } else {
            entries.push_back("f " + path + " " + std::to_string(info.st_mode & 07777) + " " +
                              net::sha256Hex(test::readFile(it->path())));
        }
    }
    EXPECT_FALSE(ec) << ec.message();
    std::sort(entries.begin(), entries.end());
    return entries;
}

class LayerByFiles : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(platform::createFolder(game).ok());
        v1.files = {{"lib/a.so", {test::pattern(300000, 1), false}},
                    {"lib/same.so", {test::pattern(300000, 1), false}},
                    {"lib/b.so", {test::pattern(200000, 2), false}},
                    {"bin/tool", {"#!/bin/sh\n", true}},
                    {"share/readme", {"read me", false}}};
        v1.links = {{"bin/a-link", "../lib/a.so"}};
        v1.folders = {"share/empty"};
        v2 = v1;
        v2.files["lib/b.so"] = {test::pattern(200000, 3), false};
        v2.files["lib/new.so"] = {test::pattern(100000, 4), false};
        v2.files["bin/tool"].second = false;
        v2.files.erase("share/readme");
        v2.links["bin/a-link"] = "../lib/same.so";
        v2.links["lib/up"] = "..";
        v2.folders = {"share/empty", "share/new-empty"};
    }

    // Builds `tree` below dir/tree-<name>, its archive, list and contents,
    // and publishes them as version `version`.
    void publish(const std::string& name, const Tree& tree, const std::string& version) {
        const fs::path root = dir / ("tree-" + name);
        fs::remove_all(root);
        const fs::path wine = root / "wine";
        test::writeStubLoader(wine / "bin" / "wine64", loaderRecord);
        for (const auto& [path, file] : tree.files) {
            test::writeFile(wine / path, file.first);
            fs::permissions(wine / path, file.second ? fs::perms(0755) : fs::perms(0644));
        }
        for (const std::string& folder : tree.folders) fs::create_directories(wine / folder);
        for (const auto& [path, target] : tree.links) fs::create_symlink(target, wine / path);
        published = wine;

        const fs::path archive = dir / (name + ".tar.xz");
        fs::remove(archive);
        platform::Result<int> packed = platform::runAndWait("/usr/bin/tar", {"cJf", archive.string(), "wine"}, root);
        ASSERT_TRUE(packed.ok() && packed.value() == 0);
        archiveBytes = test::readFile(archive);

        list = client::LayerFiles{.version = version, .archiveSha256 = net::sha256Hex(archiveBytes)};
        std::vector<std::string> paths;
        for (fs::recursive_directory_iterator it(wine), end; it != end; ++it) {
            paths.push_back(it->path().lexically_relative(wine).generic_string());
        }
        std::sort(paths.begin(), paths.end());
        contents.clear();
        for (const std::string& path : paths) {
            const fs::path full = wine / path;
            LayerEntry entry{.path = path};
            if (fs::is_symlink(full)) {
                entry.kind = LayerEntry::Kind::Link;
                entry.target = fs::read_symlink(full).string();
            } else if (fs::is_directory(full)) {
                entry.kind = LayerEntry::Kind::Folder;
            } else {
                const std::string bytes = test::readFile(full);
                const std::string packedBytes = zstd(bytes);
                entry.executable = (fs::status(full).permissions() & fs::perms::owner_exec) != fs::perms::none;
                entry.size = bytes.size();
                entry.sha256 = net::sha256Hex(bytes);
                entry.packedSize = packedBytes.size();
                entry.packedSha256 = net::sha256Hex(packedBytes);
                contents[entry.sha256] = packedBytes;
            }
            list.entries.push_back(entry);
        }
        server.setFile(kVersionRoute, version);
        server.setFile(kArchiveRoute, archiveBytes);
        serveList(client::layerFilesText(list));
        for (const auto& [sha256, packedBytes] : contents) server.setFile(contentRoute(sha256), packedBytes);
        this->version = version;
    }

    void serveList(std::string text) {
        listText = text;
        server.setFile(kListRoute, std::move(text));
    }

    // Publishes the signed statements of release `release`: the archive's,
    // and (unless `listStatement` is empty) the one given for the list.
    void sign(std::uint64_t release, const std::optional<client::ReleaseStatement>& listStatement) {
        archiveStatement = client::ReleaseStatement{.kind = client::ReleaseKind::CompatLayer,
                                                    .release = release,
                                                    .version = version,
                                                    .sha256 = net::sha256Hex(archiveBytes),
                                                    .length = archiveBytes.size()};
        server.setFile(kStatementRoute, key.signedStatement(archiveStatement));
        if (listStatement) {
            server.setFile(kListStatementRoute, key.signedStatement(*listStatement));
        } else {
            server.removeRoute(kListStatementRoute);
        }
    }
    client::ReleaseStatement listStatementFor(std::uint64_t release) const {
        return {.kind = client::ReleaseKind::CompatLayerFiles,
                .release = release,
                .version = version,
                .sha256 = net::sha256Hex(listText),
                .length = listText.size()};
    }

    bool runStage(std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>()) {
        client::Endpoints endpoints = test::mirrorEndpoints(server);
        endpoints.moreCompatServers = moreServers;
        if (keyed) endpoints.publisherKey = key.publicKey();
        RunContext run = makeRunContext(game, endpoints, [handler] { return handler; });
        const bool ok = updateCompatLayer(run);
        if (!ok && !handler->stepMessages().empty()) {
            ADD_FAILURE() << handler->stepMessages().back().text << ": "
                          << handler->stepMessages().back().info.value_or("");
        }
        return ok;
    }

    // Installs v1 the way a first run does: from the archive.
    void installV1() {
        publish("v1", v1, "layer 1\n");
        if (keyed) sign(1, listStatementFor(1));
        const int lists = server.requestCount(kListRoute);
        ASSERT_TRUE(runStage());
        ASSERT_EQ(server.requestCount(kListRoute), lists) << "a first install takes the archive";
        ASSERT_EQ(describe(game / "wine"), describe(published));
        test::writeFile(game / "wineprefix" / "system.reg", "registry");
    }

    // An empty game folder again, with v1 installed and v2 published.
    void installV1AndPublishV2() {
        fs::remove_all(game);
        ASSERT_TRUE(platform::createFolder(game).ok());
        installV1();
        publish("v2", v2, "layer 2\n");
    }

    int contentRequests() const {
        int requests = 0;
        for (const auto& [sha256, packedBytes] : contents) requests += server.requestCount(contentRoute(sha256));
        return requests;
    }

    // The layer is the published one, its marker says so, the prefix went.
    void expectPublishedLayer() {
        EXPECT_EQ(describe(game / "wine"), describe(published));
        EXPECT_EQ(test::readFile(game / "CompatLayer_Version"), version);
        EXPECT_FALSE(fs::exists(game / "wineprefix"));
        EXPECT_FALSE(fs::exists(game / ".launcher" / "layer-files"));
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(game / ".launcher", ec)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("staging-")) << entry.path();
        }
    }

    TempDir dir;
    fs::path game = dir / "VelmoraDovavi";
    fs::path loaderRecord = dir / "loader-record.txt";
    TestServer server;
    std::vector<std::string> moreServers;  // the layer's other mirrors
    test::SigningKey key;
    bool keyed = false;
    Tree v1;
    Tree v2;
    fs::path published;
    std::string version;
    std::string archiveBytes;
    client::LayerFiles list;
    std::string listText;
    std::map<std::string, std::string> contents;  // SHA-256 -> compressed
    client::ReleaseStatement archiveStatement;
};

TEST_F(LayerByFiles, AnUpdateFetchesOnlyTheContentsThatChanged) {
    installV1();
    struct stat before {};
    ASSERT_EQ(::lstat((game / "wine" / "lib" / "a.so").c_str(), &before), 0);

    // An archive a run stopped while unpacking left behind.
    test::writeFile(game / "CompatLayer.tar.xz", archiveBytes);

    publish("v2", v2, "layer 2\n");
    auto handler = std::make_shared<RecordingHandler>();
    ASSERT_TRUE(runStage(handler));
    expectPublishedLayer();
    EXPECT_FALSE(fs::exists(game / "CompatLayer.tar.xz"));
    EXPECT_EQ(server.requestCount(kArchiveRoute), 1) << "only the first install took the archive";
    EXPECT_EQ(server.requestCount(kListRoute), 1);
    // The new b.so and new.so; not a.so, same.so, the loader or the tool,
    // whose mode alone changed.
    EXPECT_EQ(server.requestCount(contentRoute(list.entries[0].sha256)), 0);
    EXPECT_EQ(contentRequests(), 2);
    const std::uint64_t fetchedBytes = contents.at(net::sha256Hex(test::pattern(200000, 3))).size() +
                                       contents.at(net::sha256Hex(test::pattern(100000, 4))).size();
    const std::vector<net::TransferFigures> figures = handler->figures();
    ASSERT_FALSE(figures.empty());
    EXPECT_EQ(figures.back().bytesDone, fetchedBytes);
    EXPECT_EQ(figures.back().filesTotal, 2);
    // The kept file is the installed one, linked into the new tree.
    struct stat after {};
    ASSERT_EQ(::lstat((game / "wine" / "lib" / "a.so").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // The next run finds the layer current.
    ASSERT_TRUE(runStage());
    EXPECT_EQ(server.requestCount(kListRoute), 1);
    EXPECT_EQ(contentRequests(), 2);
}

TEST_F(LayerByFiles, DamagedInstalledFilesAreFetchedAgain) {
    installV1();
    // Same size, other bytes; a link where a file was; a folder where a file was.
    test::writeFile(game / "wine" / "lib" / "a.so", test::pattern(300000, 9));
    fs::remove(game / "wine" / "lib" / "same.so");
    fs::create_symlink(dir / "tree-v1" / "wine" / "lib" / "same.so", game / "wine" / "lib" / "same.so");
    fs::remove(game / "wine" / "bin" / "tool");
    fs::create_directories(game / "wine" / "bin" / "tool");

    publish("v2", v2, "layer 2\n");
    ASSERT_TRUE(runStage());
    expectPublishedLayer();
    EXPECT_EQ(server.requestCount(kArchiveRoute), 1);
    // a.so and same.so share a content, fetched once; the tool's too.
    EXPECT_EQ(contentRequests(), 4);
}

// Two entries of one content whose modes differ cannot be one file: on a
// file system that shares blocks the second is a clone of the first, not a
// copy of its bytes.
TEST_F(LayerByFiles, OneContentInTwoModesIsClonedWhereTheFileSystemSharesBlocks) {
    v2.files["bin/new-tool"] = {v2.files["lib/new.so"].first, true};
    const std::string skipped = test::runOnXfsDisk(game, dir / "xfs.img", std::uint64_t{320} << 20, true, [&] {
        installV1();
        publish("v2", v2, "layer 2\n");
        ASSERT_TRUE(runStage());
        expectPublishedLayer();
        EXPECT_EQ(contentRequests(), 2) << "one content, fetched once";
        const std::uint64_t shared = test::sharedBytes(game / "wine" / "bin" / "new-tool");
        if (std::string_view(platform::sys::branchName()) == "linux") {
            EXPECT_GE(shared, v2.files["lib/new.so"].first.size() / 4096 * 4096);
        } else {
            EXPECT_EQ(shared, 0u);
        }
    });
    if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A list that lies, or a server that lacks or garbles the new files: the
// update ends in exactly the published tree all the same, from the archive.
TEST_F(LayerByFiles, WhateverTheListGetsWrongTheArchiveStandsIn) {
    struct Case {
        const char* name;
        std::function<void(LayerByFiles&)> spoil;
    };
    const auto replaced = [](LayerByFiles& t, const std::string& from, const std::string& to) {
        std::string text = t.listText;
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        t.serveList(text);
    };
    const auto entry = [](LayerByFiles& t, const std::string& path) -> LayerEntry& {
        for (LayerEntry& e : t.list.entries) {
            if (e.path == path) return e;
        }
        ADD_FAILURE() << path;
        return t.list.entries.front();
    };
    const auto relist = [](LayerByFiles& t) { t.serveList(client::layerFilesText(t.list)); };
    const Case cases[] = {
        {"no list", [](LayerByFiles& t) { t.server.removeRoute(kListRoute); }},
        {"a content missing",
         [&](LayerByFiles& t) { t.server.removeRoute(contentRoute(entry(t, "lib/new.so").sha256)); }},
        {"a content that is not zstd",
         [&](LayerByFiles& t) {
             const LayerEntry& e = entry(t, "lib/new.so");
             const std::string garbage = test::pattern(100, 7);
             t.server.setFile(contentRoute(e.sha256), garbage);
             entry(t, "lib/new.so").packedSize = garbage.size();
             entry(t, "lib/new.so").packedSha256 = net::sha256Hex(garbage);
             relist(t);
         }},
        {"a wrong SHA-256",
         [&](LayerByFiles& t) {
             LayerEntry& e = entry(t, "lib/new.so");
             const std::string other = std::string(64, 'a');
             t.server.setFile(contentRoute(other), t.contents.at(e.sha256));
             e.sha256 = other;
             relist(t);
         }},
        {"a wrong size",
         [&](LayerByFiles& t) {
             entry(t, "lib/b.so").size -= 1;
             relist(t);
         }},
        {"a size too large for the disk",
         [&](LayerByFiles& t) {
             entry(t, "lib/new.so").size = std::uint64_t{1} << 39;
             relist(t);
         }},
        {"a path escaping wine",
         [&](LayerByFiles& t) { replaced(t, "file\tlib/new.so\t", "file\tlib/../../escaped\t"); }},
        {"a link out of the tree",
         [&](LayerByFiles& t) {
             t.list.entries.push_back(LayerEntry{.kind = LayerEntry::Kind::Link, .path = "out", .target = "../.."});
             relist(t);
         }},
        {"a path listed twice",
         [&](LayerByFiles& t) {
             t.list.entries.push_back(entry(t, "lib/new.so"));
             relist(t);
         }},
        {"a list of another version",
         [&](LayerByFiles& t) {
             t.list.version = "layer 0\n";
             relist(t);
         }},
        {"no loader",
         [&](LayerByFiles& t) {
             std::erase_if(t.list.entries, [](const LayerEntry& e) { return e.path == "bin/wine64"; });
             relist(t);
         }},
        {"a last path the file system cannot take below the staging folder",
         [&](LayerByFiles& t) {
             // Within the list's bounds, but longer than a path may be
             // once it stands below the game folder; the contents listed
             // before it are under way by then.
             std::string folder = "deep";
             while (folder.size() < 3700) folder += "/" + std::string(240, 'd');
             const std::string bytes = test::pattern(5000, 11);
             const std::string packedBytes = zstd(bytes);
             t.list.entries.push_back(LayerEntry{.kind = LayerEntry::Kind::Folder, .path = folder});
             t.list.entries.push_back(LayerEntry{.kind = LayerEntry::Kind::File,
                                                 .path = folder + "/" + std::string(250, 'f'),
                                                 .size = bytes.size(),
                                                 .sha256 = net::sha256Hex(bytes),
                                                 .packedSize = packedBytes.size(),
                                                 .packedSha256 = net::sha256Hex(packedBytes)});
             t.server.setFile(contentRoute(net::sha256Hex(bytes)), packedBytes);
             relist(t);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(installV1AndPublishV2());
        c.spoil(*this);
        const int archives = server.requestCount(kArchiveRoute);
        const int lists = server.requestCount(kListRoute);
        ASSERT_TRUE(runStage());
        expectPublishedLayer();
        // Only another version's list may be a cache's copy: it alone is
        // asked for once more, past the caches, before the archive is taken.
        const int asks = std::string_view(c.name) == "a list of another version" ? 2 : 1;
        EXPECT_EQ(server.requestCount(kListRoute), lists + asks);
        EXPECT_EQ(server.requestCount(kArchiveRoute), archives + 1);
        EXPECT_FALSE(fs::exists(dir / "escaped"));
    }
}

// A launcher killed while it fetches the contents: the next run keeps what
// the first one fetched completely and ends in the published tree.
TEST_F(LayerByFiles, KilledHalfWayTheNextRunCompletes) {
    v2.files["lib/large.so"] = {test::pattern(std::size_t{4} << 20, 5), false};
    installV1();
    publish("v2", v2, "layer 2\n");
    const std::string large = net::sha256Hex(v2.files["lib/large.so"].first);
    const std::string small = net::sha256Hex(v2.files["lib/new.so"].first);
    const std::string largePacked = contents.at(large);
    server.setStall(contentRoute(large), largePacked, largePacked.size() / 2);
    const fs::path smallKept = game / ".launcher" / "layer-files" / client::layerContentName(small);
    {
        test::ChildProcess child(
            [&](int) {
                (void)runStage();
                return 0;
            },
            /*ownGroup=*/true);
        EXPECT_TRUE(test::waitFor([&] { return fs::exists(smallKept) && server.requestCount(contentRoute(large)) > 0; },
                                  std::chrono::seconds(60), "the small content fetched, the large one under way"));
        child.kill(SIGKILL);
    }
    EXPECT_FALSE(fs::exists(game / "CompatLayer_Version"));

    server.setFile(contentRoute(large), largePacked);
    removeLeftoverStaging(game);  // as the next run does when it takes the lock
    ASSERT_TRUE(runStage());
    expectPublishedLayer();
    EXPECT_EQ(server.requestCount(contentRoute(small)), 1) << "the content fetched before was kept";
    EXPECT_EQ(server.requestCount(kArchiveRoute), 1);
}

// Every file of the layer changed, more of them than a process may have
// files open (the soft limit macOS starts programs with): the update goes by
// files all the same, with a bounded number of them open at once.
TEST_F(LayerByFiles, AnUpdateOfMoreFilesThanMayBeOpenGoesByFiles) {
    constexpr int kFiles = 1100;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "lib/many/" + std::to_string(i) + ".dll";
        v1.files[name] = {"v1 " + std::to_string(i), false};
        v2.files[name] = {"v2 " + std::to_string(i), false};
    }
    installV1();
    publish("v2", v2, "layer 2\n");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit tight = saved;
    tight.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const bool updated = runStage();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(updated);
    expectPublishedLayer();
    EXPECT_EQ(server.requestCount(kArchiveRoute), 1) << "only the first install took the archive";
    EXPECT_EQ(contentRequests(), kFiles + 2);
}

// A content that moves to another mirror half way (the first one breaks
// off) is continued there from its kept bytes and checked whole; the update
// stays by files.
TEST_F(LayerByFiles, AContentThatMovesToAnotherMirrorHalfWayIsUsed) {
    v2.files["lib/large.so"] = {test::randomBytes(std::size_t{4} << 20, 5), false};
    installV1();
    publish("v2", v2, "layer 2\n");
    const std::string largeSha256 = net::sha256Hex(v2.files["lib/large.so"].first);
    const std::string& largePacked = contents.at(largeSha256);
    TestServer second;
    second.setFile(kVersionRoute, version);
    second.setFile(kListRoute, listText);
    for (const auto& [sha256, packedBytes] : contents) second.setFile(contentRoute(sha256), packedBytes);
    second.setRangeFile(contentRoute(largeSha256), {.body = largePacked, .etag = "\"c\""});
    server.setRangeFile(contentRoute(largeSha256),
                        {.body = largePacked, .etag = "\"c\"", .dropAfter = largePacked.size() / 2});
    moreServers = {second.baseUrl()};
    ASSERT_TRUE(runStage());
    expectPublishedLayer();
    EXPECT_EQ(server.requestCount(kArchiveRoute), 1) << "the contents were enough";
    EXPECT_EQ(second.requestCount(kArchiveRoute), 0);
    EXPECT_GE(second.requestCount(contentRoute(largeSha256)), 1);
}

// The list is raced among the mirrors of the version: one that drips it,
// though first in the publisher's order, is not waited for.
TEST_F(LayerByFiles, TheListIsTakenFromTheMirrorThatSendsItFirst) {
    installV1();
    publish("v2", v2, "layer 2\n");
    TestServer second;
    second.setFile(kVersionRoute, version);
    second.setFile(kListRoute, listText);
    for (const auto& [sha256, packedBytes] : contents) second.setFile(contentRoute(sha256), packedBytes);
    // About a minute for the list at this pace.
    server.setDrip(kListRoute, listText, 1, std::chrono::milliseconds(60000 / listText.size() + 1));
    moreServers = {second.baseUrl()};
    ASSERT_TRUE(runStage());
    expectPublishedLayer();
    EXPECT_EQ(second.requestCount(kListRoute), 1);
    EXPECT_EQ(server.requestCount(kArchiveRoute) + second.requestCount(kArchiveRoute), 1)
        << "only the first install took the archive";
}

// One content unpacked as it arrives, in pieces of every size: only exactly
// the listed bytes pass, and no more than the listed size is ever written.
TEST(LayerContent, TakesExactlyTheListedBytesAndWritesNoMore) {
    TempDir dir;
    const std::string content = test::pattern(300000, 3);
    const std::string packed = zstd(content);
    const std::string bomb = zstd(std::string(std::size_t{64} << 20, '\0'));
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t size;
        std::string sha256;
        bool ok;
    };
    const Case cases[] = {
        {"the content", packed, content.size(), net::sha256Hex(content), true},
        {"another digest", packed, content.size(), net::sha256Hex("other"), false},
        {"a size too small", packed, content.size() - 1, net::sha256Hex(content), false},
        {"a size too large", packed, content.size() + 1, net::sha256Hex(content), false},
        {"cut short", packed.substr(0, packed.size() - 1), content.size(), net::sha256Hex(content), false},
        {"bytes after the frame", packed + "x", content.size(), net::sha256Hex(content), false},
        {"not zstd", content, content.size(), net::sha256Hex(content), false},
        {"64 MiB of zeros listed as 1000 bytes", bomb, 1000, net::sha256Hex(std::string(1000, '\0')), false},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            if (piece == 1 && c.bytes.size() > 100000) continue;
            const fs::path destination = dir / "content";
            auto unpack = LayerContentUnpack::start(destination, c.size, c.sha256);
            ASSERT_TRUE(unpack.ok());
            for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
                unpack.value()->feed(c.bytes.data() + at, std::min(piece, c.bytes.size() - at));
                ASSERT_LE(fs::file_size(destination), c.size);
            }
            EXPECT_EQ(unpack.value()->finish().ok(), c.ok);
            EXPECT_EQ(fs::exists(destination), c.ok);
            if (c.ok) {
                EXPECT_EQ(test::readFile(destination), content);
            }
            unpack.value().reset();
            fs::remove(destination);
        }
    }
}

// With the publisher's key only a list signed for the layer's release is
// used; the layer's own statement is checked and recorded either way.
TEST_F(LayerByFiles, AKeyedLauncherUsesOnlyAListSignedForTheRelease) {
    keyed = true;
    struct Case {
        const char* name;
        std::function<std::optional<client::ReleaseStatement>(LayerByFiles&)> statement;
        bool byFiles;
    };
    const Case cases[] = {
        {"signed", [](LayerByFiles& t) { return t.listStatementFor(2); }, true},
        {"unsigned", [](LayerByFiles&) { return std::nullopt; }, false},
        {"signed for another release", [](LayerByFiles& t) { return t.listStatementFor(3); }, false},
        {"signed for other bytes",
         [](LayerByFiles& t) {
             client::ReleaseStatement statement = t.listStatementFor(2);
             t.serveList(t.listText + "folder\textra\n");
             return statement;
         },
         false},
        {"the archive's statement in its place",
         [](LayerByFiles& t) {
             client::ReleaseStatement statement = t.listStatementFor(2);
             statement.kind = client::ReleaseKind::CompatLayer;
             return statement;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(installV1AndPublishV2());
        const std::optional<client::ReleaseStatement> listStatement = c.statement(*this);
        sign(2, listStatement);
        const int archives = server.requestCount(kArchiveRoute);
        const int statements = server.requestCount(kStatementRoute);
        ASSERT_TRUE(runStage());
        expectPublishedLayer();
        EXPECT_EQ(server.requestCount(kArchiveRoute), archives + (c.byFiles ? 0 : 1));
        EXPECT_EQ(server.requestCount(kStatementRoute), statements + 1);
        const InstalledRelease recorded = installedRelease(game, client::ReleaseKind::CompatLayer);
        EXPECT_EQ(recorded.number, 2u);
        EXPECT_EQ(recorded.digest, releaseDigest(archiveStatement));
    }
}

// A cache that still holds the previous release's list or its statement: the
// list (and, with the key, its statement) is asked for once more past the
// caches, and the update goes by files without the archive.
TEST_F(LayerByFiles, AListACacheHeldFromTheLastReleaseIsAskedForPastTheCaches) {
    struct Case {
        const char* name;
        bool keyed;
        bool staleList;
        bool staleStatement;
    };
    const Case cases[] = {
        {"unkeyed, the list", false, true, false},
        {"keyed, the list", true, true, false},
        {"keyed, the list's statement", true, false, true},
        {"keyed, both", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keyed = c.keyed;
        fs::remove_all(game);
        ASSERT_TRUE(platform::createFolder(game).ok());
        ASSERT_NO_FATAL_FAILURE(installV1());
        const std::string oldList = listText;
        const std::string oldStatement = key.signedStatement(listStatementFor(1));
        publish("v2", v2, "layer 2\n");
        if (keyed) sign(2, listStatementFor(2));
        if (c.staleList) server.setCachedFile(kListRoute, oldList, listText);
        if (c.staleStatement) {
            server.setCachedFile(kListStatementRoute, oldStatement, key.signedStatement(listStatementFor(2)));
        }
        const int archives = server.requestCount(kArchiveRoute);
        const std::size_t asked = server.cacheRequests(kListRoute).size();
        ASSERT_TRUE(runStage());
        expectPublishedLayer();
        EXPECT_EQ(server.requestCount(kArchiveRoute), archives) << "the update went by files";
        const std::vector<TestServer::CacheRequest> requests = server.cacheRequests(kListRoute);
        ASSERT_EQ(requests.size(), asked + 2);
        EXPECT_EQ(requests[asked], (TestServer::CacheRequest{"", "", ""}));
        EXPECT_EQ(requests[asked + 1],
                  (TestServer::CacheRequest{"v=" + net::sha256Hex(version), "no-cache", "no-cache"}));
        server.removeRoute(kListStatementRoute);
    }
}

// Without the key, a version text a cache held from an earlier release gives
// way to the one asked for past the caches when that is the version the list
// names: the new layer comes by files, and the layer already installed stays
// as it is.
TEST_F(LayerByFiles, WithoutAKeyTheVersionTextAskedPastTheCachesDecides) {
    ASSERT_NO_FATAL_FAILURE(installV1AndPublishV2());
    server.setCachedFile(kVersionRoute, "layer 0\n", version);
    const int archives = server.requestCount(kArchiveRoute);
    ASSERT_TRUE(runStage());
    expectPublishedLayer();
    EXPECT_EQ(server.requestCount(kArchiveRoute), archives) << "the update went by files";

    test::writeFile(game / "wineprefix" / "system.reg", "registry");
    const int contents = contentRequests();
    ASSERT_TRUE(runStage());
    EXPECT_EQ(describe(game / "wine"), describe(published));
    EXPECT_EQ(test::readFile(game / "CompatLayer_Version"), version);
    EXPECT_TRUE(fs::exists(game / "wineprefix" / "system.reg")) << "the installed layer was kept";
    EXPECT_EQ(contentRequests(), contents);
    EXPECT_EQ(server.requestCount(kArchiveRoute), archives);
}

// With the key, a cache that still holds the previous release's statement
// and archive: each is asked for once more past the caches, and the release
// signed is installed from its archive in the same run.
TEST_F(LayerByFiles, AKeyedLayerACacheHeldIsAskedForPastTheCaches) {
    keyed = true;
    ASSERT_NO_FATAL_FAILURE(installV1());
    const std::string oldArchive = archiveBytes;
    const std::string oldStatement = key.signedStatement(archiveStatement);
    publish("v2", v2, "layer 2\n");
    sign(2, std::nullopt);
    server.removeRoute(kListRoute);
    server.setCachedFile(kStatementRoute, oldStatement, key.signedStatement(archiveStatement));
    server.setCachedFile(kArchiveRoute, oldArchive, archiveBytes);
    ASSERT_TRUE(runStage());
    expectPublishedLayer();
    for (const char* route : {kStatementRoute, kArchiveRoute}) {
        const std::vector<TestServer::CacheRequest> requests = server.cacheRequests(route);
        ASSERT_GE(requests.size(), 2u) << route;
        EXPECT_EQ(requests.back().cacheControl, "no-cache") << route;
        EXPECT_TRUE(requests.back().query.starts_with("v=")) << route;
    }
    EXPECT_EQ(installedRelease(game, client::ReleaseKind::CompatLayer).number, 2u);
}

}  // namespace
}  // namespace velmora::pipeline
