// The client stage against a loopback mirror of the client repository: the
// raw files are served from a folder, the branch archive is made with the
// real tar, and the stage runs with the run's shared batch as in a real run.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client_manifest.h"
#include "net/content_digest.h"
#include "net/download_batch.h"
#include "pipeline/run/game_folder.h"
#include "pipeline/run/run_context.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/recording_handler.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora::pipeline {
namespace {

namespace fs = std::filesystem;
using test::Message;
using test::TempDir;
using test::TestServer;

// Manifest path (backslashes) -> file content.
using ClientFiles = std::map<std::string, std::string>;

constexpr const char* kDownloadFailed = "Game update could not be downloaded";
constexpr const char* kExtractFailed = "Game client archive could not be extracted";
constexpr const char* kMoveFailed = "Game client folder could not be \tmoved";
const Message kChecking = test::progress(-1, 100, "Checking client version");

std::string slashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// The launcher checks every downloaded file against the digest listed here.
std::string manifestOf(const ClientFiles& files) {
    std::string text;
    for (const auto& [path, content] : files) text += test::manifestLine(path, content, "\r\n");
    return text;
}

// `count` files spread over a few folders, their content tagged with `tag`.
ClientFiles manyFiles(int count, const std::string& tag) {
    ClientFiles files;
    for (int i = 0; i < count; ++i) {
        files["data\\pack" + std::to_string(i % 7) + "\\file" + std::to_string(i) + ".dat"] =
            tag + " content of file " + std::to_string(i);
    }
    return files;
}

ClientFiles withContent(ClientFiles files, const std::string& tag) {
    for (auto& [path, content] : files) content = tag + " " + path;
    return files;
}

class ClientStageTest : public ::testing::Test {
public:  // the cases' arrange functions reach in
    TempDir dir;
    TestServer server;
    const fs::path game = dir / "game";
    const fs::path client = game / "client";
    const fs::path repo = dir / "repo";
    const fs::path extracted = game / game_folder::kExtractedClient;
    const fs::path archive = game / game_folder::kClientArchive;
    const std::string manifestUrlPath = "/raw/download/client.txt";
    const std::string versionUrlPath = "/raw/download/version.txt";
    const std::string archiveUrlPath = "/archive/main.tar.gz";

    void SetUp() override {
        fs::create_directories(game);
        fs::create_directories(repo);
        server.serveDirectory("/raw", repo);
        server.serveDirectory("/archive", dir / "archives");
    }

    client::Endpoints endpoints() const {
        client::Endpoints e = test::mirrorEndpoints(server);
        e.moreClientArchiveUrls = moreArchiveUrls;
        e.limits = limits;
        return e;
    }
    // The client archive's other mirrors.
    std::vector<std::string> moreArchiveUrls;

    // The run's bounds; cases that test them shorten them.
    net::TransferLimits limits;

    // Writes a client tree: the files, download/client.txt and download/version.txt.
    static void writeClient(const fs::path& root, const std::string& version, const ClientFiles& files,
                            bool withManifest = true) {
        fs::create_directories(root / "download");
        for (const auto& [path, content] : files) test::writeFile(root / slashes(path), content);
        if (withManifest) test::writeFile(root / "download" / "client.txt", manifestOf(files));
        test::writeFile(root / "download" / "version.txt", version + "\n");
    }

    void publish(const std::string& version, const ClientFiles& files) { writeClient(repo, version, files); }
    // As the publisher tool does it: the version text is the MD5 of the manifest.
    std::string publishWithDigest(const ClientFiles& files) {
        const std::string version = net::md5Hex(manifestOf(files));
        publish(version, files);
        return version;
    }

    // The branch archive of the published tree, as the hosting service makes it.
    void publishArchive() {
        const fs::path staging = dir / "staging";
        fs::remove_all(staging);
        fs::create_directories(staging);
        fs::copy(repo, staging / game_folder::kExtractedClient, fs::copy_options::recursive);
        fs::create_directories(dir / "archives");
        auto status = platform::runAndWait(
            "/usr/bin/tar", {"czf", (dir / "archives" / "main.tar.gz").string(), game_folder::kExtractedClient},
            staging);
        ASSERT_TRUE(status.ok() && status.value() == 0);
    }

    struct Outcome {
        bool goesOn;
        std::vector<Message> messages;
    };

    Outcome runStage(std::shared_ptr<test::RecordingHandler> handler = std::make_shared<test::RecordingHandler>()) {
        RunContext run = makeRunContext(game, endpoints(), [handler] { return handler; });
        run.createBatch();
        const bool goesOn = updateClient(run);
        return {goesOn, handler->messages()};
    }

    int rawFileRequests(const ClientFiles& files) const {
        int count = 0;
        for (const auto& [path, content] : files) count += server.requestCount("/raw/" + slashes(path));
        return count;
    }

    void expectClientHolds(const ClientFiles& files) const {
        for (const auto& [path, content] : files) {
            EXPECT_EQ(test::readFile(client / slashes(path)), content) << path;
        }
    }

    void expectInstalledState(const std::string& version) const {
        EXPECT_EQ(test::readFile(client / "download" / "version.txt"), version + "\n");
    }

    // A run that changed client files and did not finish leaves no version
    // file: the client is not taken for a complete installation, and the
    // next run repeats the update.
    void expectVersionWithdrawn() const {
        EXPECT_FALSE(fs::exists(client / "download" / "version.txt"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(client / "download" / "version.txt")));
    }
};

// A cache that holds an earlier version text than the list: the list is asked
// for past the caches, then the version text, and the pair that matches is
// installed in the same run.
TEST_F(ClientStageTest, AVersionTextACacheHeldGivesWayToTheOneThatMatchesTheList) {
    const ClientFiles files = manyFiles(3, "v1");
    writeClient(client, net::md5Hex(manifestOf(files)), files);
    const ClientFiles published = withContent(files, "v3");
    const std::string version = publishWithDigest(published);
    server.setCachedFile(versionUrlPath, net::md5Hex(manifestOf(withContent(files, "v2"))) + "\n", version + "\n");

    const Outcome outcome = runStage();

    EXPECT_TRUE(outcome.goesOn) << (outcome.messages.empty() ? "" : outcome.messages.back().info.value_or(""));
    expectClientHolds(published);
    expectInstalledState(version);
    const std::vector<test::TestServer::CacheRequest> asked = server.cacheRequests(versionUrlPath);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0], test::TestServer::CacheRequest{});
    EXPECT_TRUE(asked[1].query.starts_with("t=")) << asked[1].query;
    EXPECT_EQ(asked[1].cacheControl, "no-cache");
}

TEST_F(ClientStageTest, UpToDateClientFetchesNoManifestAndRunsNoBatch) {
    const ClientFiles files = manyFiles(3, "v2");
    publish("v2", files);
    writeClient(client, "v2", files);

    const Outcome outcome = runStage();

    EXPECT_TRUE(outcome.goesOn);
    EXPECT_EQ(outcome.messages, std::vector<Message>{kChecking});
    EXPECT_EQ(server.requestCount(versionUrlPath), 1);
    EXPECT_EQ(server.totalRequests(), 1);
}

TEST_F(ClientStageTest, NewVersionWithoutChangedFilesRunsAnEmptyBatchAndKeepsTheOldVersionFile) {
    const ClientFiles files = manyFiles(3, "same");
    publish("v2", files);
    writeClient(client, "v1", files);

    const Outcome outcome = runStage();

    EXPECT_TRUE(outcome.goesOn);
    EXPECT_EQ(test::stepMessages(outcome.messages), std::vector<Message>{kChecking});
    // The batch ran, empty: its one report shows the step.
    ASSERT_EQ(outcome.messages.size(), 2u);
    EXPECT_EQ(outcome.messages[1].text, "Updating client (0 MB downloaded)");
    EXPECT_EQ(server.totalRequests(), 2) << "the version and the manifest only";
    expectInstalledState("v1");
}

// An update cut off after the new list reached the disk and before its
// version did: the files and the list are the published ones, only the
// version is missing, and the next run records it without fetching a file.
TEST_F(ClientStageTest, MissingVersionBesideTheCurrentListIsRecorded) {
    const ClientFiles files = manyFiles(3, "new");
    publish("v2", files);
    writeClient(client, "v2", files);
    fs::remove(client / "download" / "version.txt");

    const Outcome outcome = runStage();

    EXPECT_TRUE(outcome.goesOn);
    expectInstalledState("v2");
    EXPECT_EQ(test::readFile(client / "download" / "client.txt"), manifestOf(files));
    EXPECT_EQ(rawFileRequests(files), 0);
    // Then the client counts as current.
    const int before = server.totalRequests();
    EXPECT_TRUE(runStage().goesOn);
    EXPECT_EQ(server.totalRequests() - before, 1) << "the version only";
}

// Up to 500 entries (changed files plus the two state files, which count
// although they are written, not downloaded) go file by file; one more
// switches to the archive. Either way the player's own files
// in the client folder stay.
TEST_F(ClientStageTest, ChangedFilesUpToFiveHundredEntriesGoOneByOneAndMoreAsTheArchive) {
    struct Case {
        int changedFiles;
        bool archiveMode;
    };
    for (const Case c :
         {Case{.changedFiles = 498, .archiveMode = false}, Case{.changedFiles = 499, .archiveMode = true}}) {
        SCOPED_TRACE(c.changedFiles);
        fs::remove_all(client);
        fs::remove_all(dir / "archives");
        fs::remove_all(repo);

        const ClientFiles published = manyFiles(c.changedFiles, "new");
        ClientFiles unchanged{{"Game.exe", "the same program"}};
        ClientFiles all = published;
        all.insert(unchanged.begin(), unchanged.end());
        publish("v2", all);
        publishArchive();
        ClientFiles installed = manyFiles(c.changedFiles, "old");
        installed.insert(unchanged.begin(), unchanged.end());
        writeClient(client, "v1", installed);
        test::writeFile(client / "settings" / "player.cfg", "the player's own settings");
        if (c.archiveMode) {
            // In the archive but not in the published list: not installed.
            test::writeFile(repo / "stale.dat", "not published");
            publishArchive();
        }
        // A folder where the new release has a file, and a file where it has
        // a folder: the published layout wins, in both modes.
        fs::remove(client / "data" / "pack0" / "file0.dat");
        test::writeFile(client / "data" / "pack0" / "file0.dat" / "notes.txt", "in the way");
        fs::remove_all(client / "data" / "pack1");
        test::writeFile(client / "data" / "pack1", "a file in the way");
        // A link where a file goes is replaced, never written through.
        test::writeFile(dir / "outside" / "keep", "outside");
        fs::remove(client / "data" / "pack2" / "file2.dat");
        fs::create_symlink(dir / "outside" / "keep", client / "data" / "pack2" / "file2.dat");

        const int requestsBefore = server.totalRequests();
        const int fileRequestsBefore = rawFileRequests(published);
        const Outcome outcome = runStage();

        ASSERT_TRUE(outcome.goesOn);
        EXPECT_EQ(test::stepMessages(outcome.messages), std::vector<Message>{kChecking});
        const int downloads = server.totalRequests() - requestsBefore - 2;
        if (c.archiveMode) {
            EXPECT_EQ(downloads, 1);
            EXPECT_EQ(server.requestCount(archiveUrlPath), 1);
            EXPECT_FALSE(fs::exists(archive));
            EXPECT_FALSE(fs::exists(extracted));
            EXPECT_FALSE(fs::exists(client / "stale.dat"));
            EXPECT_EQ(fs::directory_iterator(game / ".launcher"), fs::directory_iterator());
        } else {
            EXPECT_EQ(downloads, 498);
            EXPECT_EQ(rawFileRequests(published) - fileRequestsBefore, 498);
            EXPECT_EQ(server.requestCount("/raw/Game.exe"), 0) << "an unchanged file is not downloaded";
            EXPECT_EQ(server.requestCount(archiveUrlPath), 0);
        }
        expectClientHolds(all);
        expectInstalledState("v2");
        EXPECT_EQ(test::readFile(client / "download" / "client.txt"), manifestOf(all));
        EXPECT_EQ(test::readFile(client / "settings" / "player.cfg"), "the player's own settings");
        EXPECT_FALSE(fs::is_symlink(client / "data" / "pack2" / "file2.dat"));
        EXPECT_EQ(test::readFile(dir / "outside" / "keep"), "outside");

        EXPECT_EQ(runStage().messages, std::vector<Message>{kChecking}) << "the next run finds the client current";
    }
}

// More than 500 changed files only make the archive a candidate: it is
// taken when it costs fewer bytes than the files would, each its installed
// copy's size where there is one, else what a HEAD announces. Where that
// cannot be told (a server that refuses HEAD, an archive sent without a
// length, as code hosts do), the archive, as before.
TEST_F(ClientStageTest, TheArchiveIsTakenOnlyWhenItCostsLessThanTheChangedFiles) {
    // Tiny new files beside a large pack that stays: a large archive.
    ClientFiles before{{"data\\pack.dat", test::randomBytes(std::size_t{1} << 20, 7)}};
    ClientFiles tiny = before;
    for (int i = 0; i < 520; ++i) tiny["data\\new\\n" + std::to_string(i) + ".txt"] = "new " + std::to_string(i);
    // Files of some size, each changed, that compress as game data does,
    // beside one that stays.
    const auto sized = [](const std::string& tag) {
        ClientFiles files{{"system64\\Game.exe", "MZ the same program"}};
        for (int i = 0; i < 600; ++i) {
            std::string content;
            while (content.size() < 4096) content += tag + " line of file " + std::to_string(i) + "\n";
            files["data\\pack" + std::to_string(i % 7) + "\\file" + std::to_string(i) + ".dat"] = content;
        }
        return files;
    };
    struct Case {
        const char* name;
        ClientFiles installed;
        ClientFiles published;
        std::function<void(ClientStageTest&)> arrange;
        bool byArchive;
        bool headsForFiles;  // the files' lengths were asked for
    };
    const Case cases[] = {
        {"520 tiny new files over a large pack", before, tiny, [](ClientStageTest&) {}, false, true},
        {"the same, from a server that refuses HEAD", before, tiny, [](ClientStageTest& t) { t.server.refuseHead(); },
         true, false},
        {"the same, the archive sent without a length", before, tiny,
         [](ClientStageTest& t) {
             t.server.setChunked(t.archiveUrlPath, test::readFile(t.dir / "archives" / "main.tar.gz"));
         },
         true, false},
        {"600 changed files of real size", sized("old"), sized("new"), [](ClientStageTest&) {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        fs::remove_all(repo);
        server.removeRoute(archiveUrlPath);
        server.refuseHead(false);
        publish("v2", c.published);
        publishArchive();
        writeClient(client, "v1", c.installed);
        c.arrange(*this);
        const int archiveRequests = server.requestCount(archiveUrlPath);
        const int headsBefore = server.headRequests();
        const int archiveHeadsBefore = server.headRequests(archiveUrlPath);
        const int byPathBefore = rawFileRequests(c.published);

        const Outcome outcome = runStage();

        ASSERT_TRUE(outcome.goesOn) << ::testing::PrintToString(outcome.messages.back());
        EXPECT_EQ(server.requestCount(archiveUrlPath) - archiveRequests, c.byArchive ? 1 : 0);
        EXPECT_EQ(rawFileRequests(c.published) - byPathBefore, c.byArchive ? 0 : 520);
        const int fileHeads =
            server.headRequests() - headsBefore - (server.headRequests(archiveUrlPath) - archiveHeadsBefore);
        EXPECT_EQ(fileHeads > 0, c.headsForFiles) << fileHeads;
        EXPECT_EQ(server.headRequests("/raw/data/pack.dat"), 0) << "the installed copy tells its size";
        expectClientHolds(c.published);
        expectInstalledState("v2");
    }
}

// Files that already match the published list (an earlier run brought them)
// are neither fetched nor counted towards the mode, and the progress counts
// them as done from the first report on. A link is never taken for a file.
TEST_F(ClientStageTest, FilesAlreadyInPlaceAreNotFetchedAndTheRestDecidesTheMode) {
    const ClientFiles published = manyFiles(520, "new");
    publish("v2", published);
    publishArchive();
    // The installed list says every file is old; 300 of them are new already.
    writeClient(client, "v1", manyFiles(520, "old"));
    std::vector<std::string> stillOld;
    int index = 0;
    for (const auto& [path, content] : published) {
        if (index++ < 300) {
            test::writeFile(client / slashes(path), content);
        } else {
            stillOld.push_back(path);
        }
    }
    // Right bytes behind a link do not count: the link is replaced.
    const std::string& linked = stillOld.front();
    test::writeFile(dir / "elsewhere.dat", published.at(linked));
    fs::remove(client / slashes(linked));
    fs::create_symlink(dir / "elsewhere.dat", client / slashes(linked));
    const int requestsBefore = server.totalRequests();

    const Outcome outcome = runStage();

    ASSERT_TRUE(outcome.goesOn) << ::testing::PrintToString(outcome.messages.back());
    EXPECT_EQ(server.requestCount(archiveUrlPath), 0) << "222 entries still to fetch: file by file";
    EXPECT_EQ(server.totalRequests() - requestsBefore, 2 + 220) << "the version text, the list and the files";
    for (const std::string& path : stillOld) {
        EXPECT_EQ(server.requestCount("/raw/" + slashes(path)), 1) << path;
    }
    EXPECT_FALSE(fs::is_symlink(client / slashes(linked)));
    EXPECT_EQ(test::readFile(dir / "elsewhere.dat"), published.at(linked));
    expectClientHolds(published);
    expectInstalledState("v2");

    const auto firstDownloadReport =
        std::find_if(outcome.messages.begin(), outcome.messages.end(),
                     [](const Message& m) { return m.text.starts_with("Updating client"); });
    ASSERT_NE(firstDownloadReport, outcome.messages.end());
    EXPECT_EQ(firstDownloadReport->current, 300 * 10000 / 520) << "the files in place count as done";
    EXPECT_EQ(firstDownloadReport->maximum, 10000);
}

// The archive's own state files are never installed: the state recorded is
// the one the update was computed from.
TEST_F(ClientStageTest, FirstInstallationFromTheArchiveRenamesTheExtractedFolderIntoPlace) {
    const ClientFiles files = manyFiles(600, "v1");
    publish("from a later commit", files);
    test::writeFile(repo / "download" / "client.txt", "not the published list");
    publishArchive();
    publish("v1", files);

    const Outcome outcome = runStage();

    ASSERT_TRUE(outcome.goesOn);
    EXPECT_EQ(server.requestCount(archiveUrlPath), 1);
    EXPECT_EQ(rawFileRequests(files), 0);
    expectClientHolds(files);
    expectInstalledState("v1");
    EXPECT_EQ(test::readFile(client / "download" / "client.txt"), manifestOf(files));
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_FALSE(fs::exists(extracted));
}

// Every text of a run is bounded: the version text by size and time, the
// list by size only, so a large list on a slow link completes, and every
// transfer by the speed floor, so a drip cannot hold the run open.
TEST_F(ClientStageTest, TextsAndFilesAreHeldToTheRunsBounds) {
    limits = net::TransferLimits{.connectSeconds = 5,
                                 .floorBytes = 100,
                                 .floorSeconds = 1,
                                 .maxRedirects = 10,
                                 .versionTextBytes = 1000,
                                 .versionTextSeconds = 1,
                                 .fileListBytes = 64 * 1024};
    const ClientFiles files = manyFiles(40, "v2");
    const std::string manifest = manifestOf(files);
    ASSERT_GT(manifest.size(), 3000u);
    const auto first = files.begin();
    struct Case {
        const char* name;
        std::function<void(ClientStageTest&)> serve;
        std::string detail{};       // empty: the update completes
        bool filesChanged = false;  // the failure came after the first client file changed
        // The floor's window: short where a drip must fail, longer where 40
        // small files of a completing update must not, however busy the machine.
        long floorSeconds = 1;
    };
    const Case cases[] = {
        {.name = "a large list on a slow link",
         .serve =
             [manifest](ClientStageTest& t) {
                 // About 1.5 KB a second: the list takes longer than a version text may.
                 t.server.setDrip(t.manifestUrlPath, manifest, 150, std::chrono::milliseconds(100));
             },
         .floorSeconds = 10},
        {.name = "an endless version text",
         .serve = [](ClientStageTest& t) { t.server.setEndless(t.versionUrlPath, "v2"); },
         .detail = "Server hash query error: The answer is larger than 1000 bytes"},
        {.name = "a slow version text",
         .serve =
             [](ClientStageTest& t) {
                 // Fast enough for the floor, too slow for the deadline.
                 t.server.setDrip(t.versionUrlPath, "v2" + std::string(600, ' '), 60, std::chrono::milliseconds(200));
             },
         .detail = "Server hash query error: Not complete within 1 s"},
        {.name = "a file that drips",
         .serve =
             [first](ClientStageTest& t) {
                 t.server.setDrip("/raw/" + slashes(first->first), first->second, 2, std::chrono::milliseconds(1500));
             },
         .detail = "Less than 100 bytes arrived in 1 s",
         .filesChanged = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        publish("v2", files);
        writeClient(client, "v1", withContent(files, "old"));
        limits.floorSeconds = c.floorSeconds;
        c.serve(*this);

        const Outcome outcome = runStage();

        if (c.detail.empty()) {
            ASSERT_TRUE(outcome.goesOn) << ::testing::PrintToString(outcome.messages.back());
            expectClientHolds(files);
            expectInstalledState("v2");
        } else {
            EXPECT_FALSE(outcome.goesOn);
            ASSERT_FALSE(outcome.messages.empty());
            EXPECT_EQ(outcome.messages.back().text, kDownloadFailed);
            EXPECT_EQ(outcome.messages.back().info.value_or("").find(c.detail), 0u)
                << outcome.messages.back().info.value_or("");
            if (c.filesChanged) {
                expectVersionWithdrawn();
            } else {
                expectInstalledState("v1");
            }
            EXPECT_EQ(test::readFile(client / "download" / "client.txt"), manifestOf(withContent(files, "old")));
        }
        for (const std::string& path : {manifestUrlPath, versionUrlPath, "/raw/" + slashes(first->first)}) {
            server.removeRoute(path);
        }
    }
}

// Without an installed manifest every published file counts as changed. A
// file in a folder that does not exist yet arrives in a new folder, and
// names with reserved or non-ASCII bytes reach the right resource.
TEST_F(ClientStageTest, MissingInstalledManifestDownloadsEveryPublishedFile) {
    const ClientFiles files{
        {"Game.exe", "program"},
        {"maps\\new\\a#1?.map", "map with reserved characters"},
        {"sounds\\\xC3\xA9t\xC3\xA9+100%.ogg", "non-ASCII name"},
    };
    publish("v2", files);
    writeClient(client, "v1", {{"Game.exe", "old program"}}, /*withManifest=*/false);
    ASSERT_FALSE(fs::exists(client / "maps"));

    const Outcome outcome = runStage();

    ASSERT_TRUE(outcome.goesOn) << ::testing::PrintToString(outcome.messages.back());
    EXPECT_EQ(server.totalRequests(), 2 + 3) << "the version, the manifest and the three files";
    EXPECT_EQ(test::readFile(client / "sounds" / "\xC3\xA9t\xC3\xA9+100%.ogg"), "non-ASCII name");
    EXPECT_EQ(test::readFile(client / "maps" / "new" / "a#1?.map"), "map with reserved characters");
    EXPECT_EQ(test::readFile(client / "Game.exe"), "program");
    expectInstalledState("v2");
}

// A published list that is not whole, not the published one, or not fully
// readable refuses the update before anything changes, with the reason in
// the detail; once the fault is gone the next run installs every file.
TEST_F(ClientStageTest, PublishedManifestThatCannotBeTrustedStopsBeforeAnythingChanges) {
    struct Case {
        const char* name;
        std::function<void(ClientStageTest&)> serve;
        std::string reason;  // in the detail, after "Server hash query error: "
    };
    const ClientFiles files = manyFiles(21, "v2");
    const std::string manifest = manifestOf(files);
    const std::string digest = net::md5Hex("any content");
    const Case cases[] = {
        {.name = "error page holding tabs",
         .serve = [](ClientStageTest& t) { t.server.setStatus(t.manifestUrlPath, 404, "a\tb\tc\n"); },
         .reason = "The requested URL returned error: 404"},
        {.name = "empty body",
         .serve = [](ClientStageTest& t) { t.server.setFile(t.manifestUrlPath, ""); },
         .reason = "the file list names no file"},
        {.name = "connection cut halfway",
         .serve =
             [manifest](ClientStageTest& t) { t.server.setDrop(t.manifestUrlPath, manifest, manifest.size() / 2); },
         .reason = "partial file"},
        // Another publisher's version text is not an MD5: the transfer must
        // at least be complete. With an MD5 it must also match.
        {.name = "cut halfway without a length, version an MD5",
         .serve =
             [manifest, files](ClientStageTest& t) {
                 t.publishWithDigest(files);
                 t.server.setDrop(t.manifestUrlPath, manifest.substr(0, manifest.size() / 2), 1 << 20);
             },
         .reason = "does not match the published version"},
        {.name = "a newer release's list",
         .serve =
             [files](ClientStageTest& t) {
                 t.publishWithDigest(files);
                 t.server.setFile(t.manifestUrlPath, manifestOf(withContent(files, "v3")));
             },
         .reason = "does not match the published version"},
        {.name = "a line without its tabs",
         .serve = [manifest](ClientStageTest& t) { t.server.setFile(t.manifestUrlPath, manifest + "Game.exe\n"); },
         .reason = "line 22 of the file list is malformed (it lacks its three tab-separated fields): \"Game.exe\""},
        {.name = "a digest that is not one",
         .serve =
             [manifest](ClientStageTest& t) {
                 t.server.setFile(t.manifestUrlPath, "Game.exe\tx\tnot-a-digest\r\n" + manifest);
             },
         .reason = "line 1 of the file list is malformed (its content digest is not 32 hexadecimal digits)"},
        {.name = "endless",
         .serve = [digest](ClientStageTest& t) { t.server.setEndless(t.manifestUrlPath, "a\tx\t" + digest + "\n"); },
         .reason = "larger than 4096 bytes"},
        // A list that cannot exist as one tree would leave a listed file missing.
        {.name = "a path that is a file and a folder",
         .serve =
             [manifest, digest](ClientStageTest& t) {
                 t.server.setFile(t.manifestUrlPath, manifest + "data\\pack1\tx\t" + digest + "\n");
             },
         .reason = "the file list names \"data\\pack1\" as a file and \"data\\pack1\\file1.dat\" below it"},
        {.name = "a file where the state files stand",
         .serve =
             [manifest, digest](ClientStageTest& t) {
                 t.server.setFile(t.manifestUrlPath, "./download\tx\t" + digest + "\n" + manifest);
             },
         .reason = "the file list names \"./download\" as a file and \"download\\client.txt\" below it"},
    };
    limits.fileListBytes = 4096;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        publish("v2", files);
        writeClient(client, "v1", withContent(files, "old"));
        c.serve(*this);
        const int requestsBefore = server.totalRequests();

        const Outcome outcome = runStage();

        EXPECT_FALSE(outcome.goesOn);
        ASSERT_EQ(outcome.messages.size(), 2u);
        EXPECT_EQ(outcome.messages[0], kChecking);
        EXPECT_EQ(outcome.messages[1].text, kDownloadFailed);
        const std::string info = outcome.messages[1].info.value_or("");
        EXPECT_EQ(info.rfind("Server hash query error: ", 0), 0u) << info;
        EXPECT_NE(info.find(c.reason), std::string::npos) << info;
        // A list that does not hash to its version text: both asked for once more past the caches.
        const bool mismatch = std::string(c.reason) == "does not match the published version";
        EXPECT_EQ(server.totalRequests() - requestsBefore, mismatch ? 4 : 2) << "the version and the manifest only";
        if (mismatch) {
            EXPECT_NE(info.find(net::kPastCachesToo), std::string::npos) << info;
        }
        expectClientHolds(withContent(files, "old"));
        expectInstalledState("v1");

        server.removeRoute(manifestUrlPath);
        const Outcome next = runStage();
        ASSERT_TRUE(next.goesOn) << ::testing::PrintToString(next.messages.back());
        expectClientHolds(files);
        EXPECT_EQ(test::readFile(client / "download" / "client.txt"), manifest);
    }
}

TEST_F(ClientStageTest, UnsafePublishedPathRefusesTheWholeUpdate) {
    struct Case {
        std::string path;
        std::string shownInDetail;
    };
    const Case cases[] = {
        {.path = "..\\evil.dll", .shownInDetail = "\"..\\evil.dll\""},
        {.path = "data\\..\\..\\evil.dll", .shownInDetail = "\"data\\..\\..\\evil.dll\""},
        {.path = "C:\\Windows\\evil.dll", .shownInDetail = "\"C:\\Windows\\evil.dll\""},
        {.path = "bad\x01name.dll", .shownInDetail = "\"bad\\x01name.dll\""},
    };
    const ClientFiles files = manyFiles(3, "v2");
    publish("v2", files);
    writeClient(client, "v1", withContent(files, "old"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shownInDetail);
        server.setFile(manifestUrlPath, manifestOf(files) + c.path + "\tx\t" + net::md5Hex("evil") + "\n");
        const int requestsBefore = server.totalRequests();

        const Outcome outcome = runStage();

        EXPECT_FALSE(outcome.goesOn);
        ASSERT_EQ(outcome.messages.size(), 2u);
        EXPECT_EQ(outcome.messages[0], kChecking);
        EXPECT_EQ(outcome.messages[1].kind, Message::Kind::Error);
        EXPECT_EQ(outcome.messages[1].text, kDownloadFailed);
        EXPECT_NE(outcome.messages[1].info.value_or("").find(c.shownInDetail), std::string::npos)
            << outcome.messages[1].info.value_or("(none)");
        EXPECT_EQ(server.totalRequests() - requestsBefore, 2) << "nothing is downloaded";
        expectClientHolds(withContent(files, "old"));
    }
    EXPECT_FALSE(fs::exists(game / "evil.dll"));
}

// The version file goes before the first client file changes; the state
// is recorded after every changed file. A download that breaks off
// therefore leaves no version file and the old list, and the next run
// repeats the update.
TEST_F(ClientStageTest, FailedDownloadLeavesNoVersionAndTheNextRunRepeatsTheUpdate) {
    const ClientFiles files = manyFiles(6, "v2");
    publish("v2", files);
    writeClient(client, "v1", withContent(files, "old"));
    const auto broken = std::next(files.begin(), 3);
    const std::string brokenUrlPath = "/raw/" + slashes(broken->first);
    server.setDrop(brokenUrlPath, broken->second, 4);

    const Outcome failed = runStage();

    EXPECT_FALSE(failed.goesOn);
    ASSERT_FALSE(failed.messages.empty());
    const Message& last = failed.messages.back();
    EXPECT_EQ(last.kind, Message::Kind::Error);
    EXPECT_EQ(last.text, kDownloadFailed);
    EXPECT_FALSE(last.info.value_or("").empty()) << "the batch's error text";
    EXPECT_EQ(server.requestCount(versionUrlPath), 1);
    EXPECT_EQ(server.requestCount(manifestUrlPath), 1);
    expectVersionWithdrawn();
    EXPECT_EQ(test::readFile(client / "download" / "client.txt"), manifestOf(withContent(files, "old")));

    server.removeRoute(brokenUrlPath);
    ASSERT_TRUE(runStage().goesOn);
    expectClientHolds(files);
    expectInstalledState("v2");
}

// The client archive and a client file of 8 MiB or more that break off are
// continued by the next run with one range request for the rest, and the
// result is the published client, byte for byte. What was kept for that is
// gone once the client is current.
TEST_F(ClientStageTest, LargeTransfersCutOffAreContinuedByTheNextRun) {
    std::string large(std::size_t{9} << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131 + i / 4093) % 251);
    ClientFiles withLargeFile = manyFiles(3, "v1");
    withLargeFile["data\\large.pak"] = large;

    struct Case {
        std::string name;
        ClientFiles files;
        std::string route;  // the transfer that breaks off
        test::TestServer::RangeFile served;
        std::string validator;
    };
    const std::vector<Case> cases = {
        {.name = "client archive",
         .files = manyFiles(520, "v1"),
         .route = archiveUrlPath,
         .served = {.body = {}, .etag = "\"client-1\""},
         .validator = "\"client-1\""},
        {.name = "large client file",
         .files = withLargeFile,
         .route = "/raw/data/large.pak",
         .served = {.body = large, .lastModified = "Tue, 01 Dec 2026 10:00:00 GMT"},
         .validator = "Tue, 01 Dec 2026 10:00:00 GMT"},
    };
    const fs::path kept = game / ".launcher" / "partial";
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        fs::remove_all(repo);
        publish("v1", c.files);
        publishArchive();
        if (c.served.body.empty()) c.served.body = test::readFile(dir / "archives" / "main.tar.gz");
        const std::size_t cut = c.served.body.size() / 2;
        test::TestServer::RangeFile cutOff = c.served;
        cutOff.dropAfter = cut;
        server.setRangeFile(c.route, cutOff);

        const Outcome failed = runStage();
        EXPECT_FALSE(failed.goesOn);
        EXPECT_EQ(failed.messages.back(), test::error(kDownloadFailed, "Transferred a partial file"));
        EXPECT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 2) << "bytes and record";

        server.setRangeFile(c.route, c.served);
        const std::uint64_t sentBefore = server.bodyBytesSent(c.route);
        const Outcome resumed = runStage();
        ASSERT_TRUE(resumed.goesOn) << ::testing::PrintToString(resumed.messages.back());
        EXPECT_EQ(server.rangeRequests(c.route),
                  (std::vector<TestServer::RangeRequest>{{}, {"bytes=" + std::to_string(cut) + "-", c.validator}}));
        EXPECT_EQ(server.bodyBytesSent(c.route) - sentBefore, c.served.body.size() - cut);
        expectClientHolds(c.files);
        expectInstalledState("v1");
        EXPECT_FALSE(fs::exists(kept));
    }
}

// A release that comes out between the cut and the next run, on a server
// that answers a range whatever the If-Range says: the part it sends is of
// the new file. The client archive's new ETag shows it; the large file keeps
// its size and Last-Modified (replaced within the same second), so only its
// digest shows it. Either way the kept bytes go and the new file is fetched
// whole in the same run: the run installs the new release.
TEST_F(ClientStageTest, ACutOffTransferOfAFileThatChangedIsFetchedWholeNeverSpliced) {
    const auto largeOf = [](int seed) {
        std::string large(std::size_t{9} << 20, '\0');
        for (std::size_t i = 0; i < large.size(); ++i) {
            large[i] = static_cast<char>((i * 131 + i / 4093 + static_cast<std::size_t>(seed)) % 251);
        }
        return large;
    };
    const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
    struct Case {
        std::string name;
        ClientFiles before, after;
        std::string route;
        test::TestServer::RangeFile first, second;  // bodies of the archive: filled in below
    };
    ClientFiles largeBefore = manyFiles(3, "v1");
    largeBefore["data\\large.pak"] = largeOf(0);
    ClientFiles largeAfter = largeBefore;
    largeAfter["data\\large.pak"] = largeOf(7);
    const std::vector<Case> cases = {
        {.name = "client archive",
         .before = manyFiles(520, "v1"),
         .after = manyFiles(530, "v2"),
         .route = archiveUrlPath,
         .first = {.body = {}, .etag = "\"client-1\""},
         .second = {.body = {}, .etag = "\"client-2\"", .ignoresIfRange = true}},
        {.name = "large client file",
         .before = largeBefore,
         .after = largeAfter,
         .route = "/raw/data/large.pak",
         .first = {.body = largeOf(0), .lastModified = date},
         .second = {.body = largeOf(7), .lastModified = date, .ignoresIfRange = true}},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        fs::remove_all(repo);
        publish("v1", c.before);
        publishArchive();
        if (c.first.body.empty()) c.first.body = test::readFile(dir / "archives" / "main.tar.gz");
        const std::size_t cut = c.first.body.size() / 2;
        test::TestServer::RangeFile cutOff = c.first;
        cutOff.dropAfter = cut;
        server.setRangeFile(c.route, cutOff);
        EXPECT_FALSE(runStage().goesOn);

        fs::remove_all(repo);
        publish("v2", c.after);
        publishArchive();
        if (c.second.body.empty()) c.second.body = test::readFile(dir / "archives" / "main.tar.gz");
        server.setRangeFile(c.route, c.second);
        const Outcome outcome = runStage();
        ASSERT_TRUE(outcome.goesOn) << ::testing::PrintToString(outcome.messages.back());
        EXPECT_EQ(server.rangeRequests(c.route),
                  (std::vector<TestServer::RangeRequest>{
                      {}, {"bytes=" + std::to_string(cut) + "-", c.first.etag.empty() ? date : c.first.etag}, {}}));
        expectClientHolds(c.after);
        expectInstalledState("v2");
        EXPECT_FALSE(fs::exists(game / ".launcher" / "partial"));
    }
}

// A list may name the state files, with either separator: they are never
// fetched (a list cannot hold its own digest) and never checked, only
// recorded from the bytes the update was computed from.
TEST_F(ClientStageTest, StateFilesTheListNamesAreRecordedNotFetched) {
    ClientFiles files = manyFiles(6, "v2");
    files["download\\client.txt"] = "a list cannot hold its own digest";
    files["download/client.txt"] = "nor under another spelling";
    files["download/version.txt"] = "v2\n";
    publish("v2", files);
    writeClient(client, "v1", withContent(manyFiles(6, "v2"), "old"));

    const Outcome outcome = runStage();

    ASSERT_TRUE(outcome.goesOn) << ::testing::PrintToString(outcome.messages.back());
    EXPECT_EQ(server.requestCount(versionUrlPath), 1);
    EXPECT_EQ(server.requestCount(manifestUrlPath), 1);
    expectClientHolds(manyFiles(6, "v2"));
    expectInstalledState("v2");
    EXPECT_EQ(test::readFile(client / "download" / "client.txt"), manifestOf(files));
}

// The state recorded is the one the update was computed from, fetched once:
// a release published while the update runs is not recorded over it, and
// the next run installs that release's files.
TEST_F(ClientStageTest, ReleasePublishedDuringTheUpdateIsInstalledByTheNextRun) {
    const ClientFiles v2 = manyFiles(6, "v2");
    const ClientFiles v3 = withContent(v2, "v3");
    const std::string v2Version = publishWithDigest(v2);
    const fs::path repoV3 = dir / "repo-v3";
    const std::string v3Version = net::md5Hex(manifestOf(v3));
    writeClient(repoV3, v3Version, v3);
    writeClient(client, "v1", withContent(v2, "old"));

    // The mirror turns to the new release once every file of the old one has
    // been asked for; answers under way still come from the old one.
    class PublishWhen : public test::RecordingHandler {
    public:
        explicit PublishWhen(std::function<bool()> publish) : publish_(std::move(publish)) {}
        void setCurrentProgress(std::int32_t current, std::int32_t maximum, const std::string& text) override {
            if (publish_ && publish_()) publish_ = nullptr;
            RecordingHandler::setCurrentProgress(current, maximum, text);
        }

    private:
        std::function<bool()> publish_;
    };
    const Outcome first = runStage(std::make_shared<PublishWhen>([&] {
        if (rawFileRequests(v2) < static_cast<int>(v2.size())) return false;
        server.serveDirectory("/raw", repoV3);
        return true;
    }));

    ASSERT_TRUE(first.goesOn) << ::testing::PrintToString(first.messages.back());
    EXPECT_EQ(server.requestCount(versionUrlPath), 1);
    EXPECT_EQ(server.requestCount(manifestUrlPath), 1) << "the state files are never downloaded again";
    expectClientHolds(v2);
    expectInstalledState(v2Version);
    EXPECT_EQ(test::readFile(client / "download" / "client.txt"), manifestOf(v2));

    ASSERT_TRUE(runStage().goesOn);
    expectClientHolds(v3);
    expectInstalledState(v3Version);
    EXPECT_EQ(runStage().messages, std::vector<Message>{kChecking});
}

// A file that arrives with other bytes than the published list gives for it
// fails the update before the state files: the client is not recorded as
// current, and the next run fetches the file again.
TEST_F(ClientStageTest, FileNotMatchingItsPublishedDigestIsFetchedAgainByTheNextRun) {
    const ClientFiles files = manyFiles(6, "v2");
    publish("v2", files);
    writeClient(client, "v1", withContent(files, "old"));
    const std::string& tamperedPath = std::next(files.begin(), 2)->first;
    const std::string tamperedUrlPath = "/raw/" + slashes(tamperedPath);
    server.setFile(tamperedUrlPath, "stale bytes from a cache");

    const Outcome failed = runStage();

    EXPECT_FALSE(failed.goesOn);
    ASSERT_FALSE(failed.messages.empty());
    EXPECT_EQ(failed.messages.back(), test::error(kDownloadFailed, std::string(net::kStillPublishedText) + " (" +
                                                                       server.url(tamperedUrlPath) + ")"));
    EXPECT_EQ(server.requestCount(manifestUrlPath), 1) << "the state files were not downloaded";
    expectVersionWithdrawn();
    EXPECT_EQ(test::readFile(client / "download" / "client.txt"), manifestOf(withContent(files, "old")));

    server.removeRoute(tamperedUrlPath);
    ASSERT_TRUE(runStage().goesOn);
    expectClientHolds(files);
    expectInstalledState("v2");
}

// The branch archive must hold the published files: one that differs from,
// or is missing against, the published list (a stale archive left from an
// older release) gives only the files it holds as published, and the same
// run fetches the rest by path, over an installed client or into an empty
// folder. None of its wrong files reaches the client folder.
TEST_F(ClientStageTest, AnArchiveNotMatchingThePublishedListIsCompletedFileByFile) {
    struct Case {
        const char* name;
        bool installed;
        std::function<void(ClientStageTest&)> spoil;  // the repository the archive is made of
        int byPath;                                   // files then fetched by path
    };
    const ClientFiles published = manyFiles(520, "new");
    const ClientFiles installed = manyFiles(520, "old");
    const Case cases[] = {
        {.name = "a file differs, over an installed client",
         .installed = true,
         .spoil = [](ClientStageTest& t) { test::writeFile(t.repo / "data" / "pack3" / "file10.dat", "tampered"); },
         .byPath = 1},
        {.name = "a file is missing, first installation",
         .installed = false,
         .spoil = [](ClientStageTest& t) { fs::remove(t.repo / "data" / "pack3" / "file10.dat"); },
         .byPath = 1},
        {.name = "an older release's archive, first installation",
         .installed = false,
         .spoil = [&installed](ClientStageTest& t) { t.publish("v1", installed); },
         .byPath = 520},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        fs::remove_all(repo);
        publish("v2", published);
        c.spoil(*this);
        publishArchive();
        publish("v2", published);  // every listed file is served by path
        if (c.installed) writeClient(client, "v1", installed);
        const int archiveRequests = server.requestCount(archiveUrlPath);
        const int byPathBefore = rawFileRequests(published);

        const Outcome outcome = runStage();

        ASSERT_TRUE(outcome.goesOn) << ::testing::PrintToString(outcome.messages.back());
        EXPECT_EQ(server.requestCount(archiveUrlPath) - archiveRequests, 1);
        EXPECT_EQ(rawFileRequests(published) - byPathBefore, c.byPath);
        expectClientHolds(published);
        expectInstalledState("v2");
        EXPECT_EQ(test::readFile(client / "download" / "client.txt"), manifestOf(published));
        EXPECT_FALSE(fs::exists(archive));
        EXPECT_FALSE(fs::exists(extracted));
        EXPECT_EQ(fs::directory_iterator(game / ".launcher"), fs::directory_iterator());
    }
}

// An archive mirror that serves an older release's archive (it carries no
// digest: the list is its check) is passed over for the next one while more
// than 500 files are still to come; when every one is wrong, the files come
// by path.
TEST_F(ClientStageTest, AWrongClientArchiveIsFetchedFromTheNextArchiveMirror) {
    const ClientFiles older = manyFiles(520, "old");
    const ClientFiles published = manyFiles(520, "new");
    publish("v1", older);
    publishArchive();
    fs::create_directories(dir / "archives2");
    fs::rename(dir / "archives" / "main.tar.gz", dir / "archives2" / "stale.tar.gz");
    server.serveDirectory("/archive2", dir / "archives2");
    publish("v2", published);
    publishArchive();

    for (const bool secondRight : {true, false}) {
        SCOPED_TRACE(secondRight ? "the second mirror is right" : "every mirror is wrong");
        fs::remove_all(client);
        // The stale archive on the first mirror, the published one (or the stale one again) behind it.
        server.setFile(archiveUrlPath, test::readFile(dir / "archives2" / "stale.tar.gz"));
        moreArchiveUrls = {server.url(secondRight ? "/archive2/current.tar.gz" : "/archive2/stale.tar.gz")};
        if (secondRight) fs::copy_file(dir / "archives" / "main.tar.gz", dir / "archives2" / "current.tar.gz");
        const int byPathBefore = rawFileRequests(published);

        const Outcome outcome = runStage();

        ASSERT_TRUE(outcome.goesOn) << ::testing::PrintToString(outcome.messages.back());
        EXPECT_EQ(server.requestCount(secondRight ? "/archive2/current.tar.gz" : "/archive2/stale.tar.gz"), 1);
        EXPECT_EQ(rawFileRequests(published) - byPathBefore, secondRight ? 0 : 520);
        expectClientHolds(published);
        expectInstalledState("v2");
        EXPECT_FALSE(fs::exists(archive));
        EXPECT_FALSE(fs::exists(extracted));
    }
}

// Archive mode, each way it can fail after the version check, over an
// installed client that must come through unchanged.
TEST_F(ClientStageTest, ArchiveFailuresLeaveTheInstalledClientAlone) {
    struct Case {
        const char* name;
        std::function<void(ClientStageTest&)> arrange;
        std::string message;
        std::string infoMentions;  // empty: some info, whatever it says
        bool archiveLeft;
        bool extractedLeft;
        // Until the first client file changes, the installation stays complete.
        bool versionLeft = true;
    };
    const Case cases[] = {
        {.name = "download breaks off",
         .arrange = [](ClientStageTest& t) { t.server.setDrop(t.archiveUrlPath, std::string(4096, 'x'), 100); },
         .message = kDownloadFailed,
         .infoMentions = "",
         .archiveLeft = false,
         .extractedLeft = false},
        {.name = "something other than an archive",
         .arrange = [](ClientStageTest& t) { t.server.setFile(t.archiveUrlPath, "<html>maintenance</html>"); },
         .message = kExtractFailed,
         // Why, not just that it failed.
         .infoMentions = "not in gzip format",
         .archiveLeft = true,
         .extractedLeft = false},
    };
    const ClientFiles published = manyFiles(499, "new");
    const ClientFiles installed = manyFiles(499, "old");
    publish("v2", published);
    publishArchive();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        fs::remove_all(archive);
        fs::remove_all(extracted);
        server.removeRoute(archiveUrlPath);
        writeClient(client, "v1", installed);
        c.arrange(*this);

        const Outcome outcome = runStage();

        EXPECT_FALSE(outcome.goesOn);
        ASSERT_FALSE(outcome.messages.empty());
        const Message& last = outcome.messages.back();
        EXPECT_EQ(last.kind, Message::Kind::Error);
        EXPECT_EQ(last.text, c.message);
        ASSERT_TRUE(last.info.has_value());
        EXPECT_FALSE(last.info->empty());
        EXPECT_NE(last.info->find(c.infoMentions), std::string::npos) << *last.info;
        EXPECT_EQ(fs::exists(archive), c.archiveLeft);
        EXPECT_EQ(fs::exists(extracted), c.extractedLeft);
        if (c.versionLeft) {
            expectInstalledState("v1");
        } else {
            expectVersionWithdrawn();
        }
        EXPECT_EQ(test::readFile(client / "download" / "client.txt"), manifestOf(installed));
    }
}

// Hostile client archives, made by the real tar. The client holds regular
// files and folders only; whatever else the archive holds is not installed,
// nothing outside the game folder changes, and a refused archive leaves the
// installed client and no staging folder behind.
TEST_F(ClientStageTest, HostileArchivesInstallOnlyThePublishedFiles) {
    struct Case {
        const char* name;
        // Runs in a folder holding the published tree as
        // velmora-online-game-client-main/, $1 a folder outside the game folder.
        const char* script;
        std::string refused;  // empty: installs; else the extraction detail holds this
    };
    const std::string top = game_folder::kExtractedClient;
    const Case cases[] = {
        {"a link out of the tree", "ln -s \"$1\" velmora-online-game-client-main/evil",
         top + "/evil is a symbolic link"},
        {"a link inside the tree", "ln -s Game.exe velmora-online-game-client-main/alias",
         top + "/alias is a symbolic link"},
        {"a hard link", "ln velmora-online-game-client-main/Game.exe velmora-online-game-client-main/copy.exe",
         "is a hard link"},
        {"a FIFO", "mkfifo velmora-online-game-client-main/pipe", top + "/pipe is a FIFO"},
        {"a device", "mknod velmora-online-game-client-main/null c 1 3", top + "/null is a device"},
        {"a misnamed top folder", "mv velmora-online-game-client-main other-name",
         "The archive has no top folder \"velmora-online-game-client-main\""},
        {"extra top-level members and unlisted files",
         "mkdir -p wine/bin && echo planted > wine/bin/wine64 && echo x > velmora-online-game-client-main/extra.dat",
         ""},
        {"setuid and world-writable modes", "chmod 6777 velmora-online-game-client-main/Game.exe", ""},
    };
    ClientFiles files = manyFiles(499, "new");
    files["Game.exe"] = "MZ new";
    publish("v2", files);
    const fs::path outside = dir / "outside";
    test::writeFile(outside / "keep", "keep");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tree = dir / "hostile";
        fs::remove_all(tree);
        fs::create_directories(tree);
        fs::copy(repo, tree / top, fs::copy_options::recursive);
        fs::create_directories(dir / "archives");
        auto packed = platform::runAndWait(
            "/bin/sh", {"-c", std::string(c.script) + " && tar czf ../archives/main.tar.gz *", "sh", outside.string()},
            tree);
        ASSERT_TRUE(packed.ok() && packed.value() == 0);
        fs::remove_all(game);
        writeClient(client, "v1", withContent(files, "old"));

        const Outcome outcome = runStage();

        EXPECT_EQ(test::readFile(outside / "keep"), "keep");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        EXPECT_FALSE(fs::exists(game / "wine"));
        EXPECT_EQ(fs::directory_iterator(game / ".launcher"), fs::directory_iterator()) << "a staging folder stayed";
        if (c.refused.empty()) {
            ASSERT_TRUE(outcome.goesOn) << outcome.messages.back().info.value_or("");
            expectClientHolds(files);
            expectInstalledState("v2");
            EXPECT_FALSE(fs::exists(client / "extra.dat"));
            // Modes are the launcher's: no setuid or setgid bit, nothing others may write.
            const fs::perms mode = fs::status(client / "Game.exe").permissions();
            EXPECT_EQ(
                mode & (fs::perms::set_uid | fs::perms::set_gid | fs::perms::others_write | fs::perms::group_write),
                fs::perms::none);
            continue;
        }
        ASSERT_FALSE(outcome.goesOn);
        EXPECT_EQ(outcome.messages.back().text, kExtractFailed);
        ASSERT_TRUE(outcome.messages.back().info.has_value());
        EXPECT_NE(outcome.messages.back().info->find(c.refused), std::string::npos) << *outcome.messages.back().info;
        expectInstalledState("v1");
        expectClientHolds(withContent(files, "old"));
        // The archive goes once tar has unpacked it, whatever the checks find.
        EXPECT_EQ(std::distance(fs::directory_iterator(game), fs::directory_iterator()), 2)
            << "client/ and .launcher/ only";
    }
}

// A real process is killed in the middle of its downloads; the next run,
// finding the old state files, completes the update.
TEST_F(ClientStageTest, UpdateKilledHalfWayIsCompletedByTheNextRun) {
    struct Case {
        const char* name;
        int files;
        bool archiveMode;
    };
    for (const Case c : {Case{.name = "file by file", .files = 20, .archiveMode = false},
                         Case{.name = "archive", .files = 600, .archiveMode = true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(client);
        fs::remove_all(repo);
        fs::remove_all(dir / "archives");
        const ClientFiles published = manyFiles(c.files, "new");
        publish("v2", published);
        publishArchive();
        writeClient(client, "v1", manyFiles(c.files, "old"));

        // The stalled download: the archive, or a file in the middle of the alphabet.
        const auto middle = std::next(published.begin(), c.files / 2);
        const std::string stalled = c.archiveMode ? archiveUrlPath : "/raw/" + slashes(middle->first);
        const std::string body = c.archiveMode ? test::readFile(dir / "archives" / "main.tar.gz") : middle->second;
        server.setStall(stalled, body, body.size() / 2);
        const int stalledBefore = server.requestCount(stalled);

        test::ChildProcess child([&](int) {
            runStage();
            return 0;
        });
        ASSERT_TRUE(child.started());
        EXPECT_TRUE(test::waitFor([&] { return server.requestCount(stalled) != stalledBefore; },
                                  std::chrono::seconds(60), "the stalled download to start"));
        // Give the child a moment to write the first half of the stalled body.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_FALSE(child.ended()) << "the child ended before it was killed";
        child.kill(SIGKILL);
        if (c.archiveMode) {
            expectInstalledState("v1");
        } else {
            expectVersionWithdrawn();
        }

        // What arrived before the kill is not fetched again.
        std::map<std::string, int> requestsBefore;
        std::map<std::string, bool> arrived;
        for (const auto& [path, content] : published) {
            requestsBefore[path] = server.requestCount("/raw/" + slashes(path));
            arrived[path] =
                fs::is_regular_file(client / slashes(path)) && test::readFile(client / slashes(path)) == content;
        }
        if (!c.archiveMode) {
            EXPECT_GT(std::count_if(arrived.begin(), arrived.end(), [](const auto& a) { return a.second; }), 0)
                << "files before the stalled one arrived";
            EXPECT_FALSE(arrived[middle->first]) << "the stalled file arrived only in part";
        }
        server.removeRoute(stalled);
        const int archiveRequestsBefore = server.requestCount(archiveUrlPath);
        const Outcome outcome = runStage();

        ASSERT_TRUE(outcome.goesOn);
        if (!c.archiveMode) {
            for (const auto& [path, content] : published) {
                EXPECT_EQ(server.requestCount("/raw/" + slashes(path)) - requestsBefore[path], arrived[path] ? 0 : 1)
                    << path;
            }
            EXPECT_EQ(server.requestCount(archiveUrlPath), archiveRequestsBefore);
        }
        expectClientHolds(published);
        expectInstalledState("v2");
        EXPECT_FALSE(fs::exists(archive));
        EXPECT_FALSE(fs::exists(extracted));
        for (const auto& entry : fs::recursive_directory_iterator(game)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".velmora-partial-"))
                << "the killed run's temporary file stayed: " << entry.path();
        }
    }
}

}  // namespace
}  // namespace velmora::pipeline
