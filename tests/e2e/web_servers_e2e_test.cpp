// The console front-end against the web servers publishers run: nginx,
// Apache 2.4, lighttpd and Caddy from Debian's packages, each started on
// 127.0.0.1 with a configuration written here, serving the same published
// mirror folder. A relay in front of each counts the bytes that reach the
// launcher and can cut a download at a known point.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>

#include "e2e_support.h"
#include "support/fixtures.h"
#include "support/stub_loader.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "web_server.h"

namespace velmora::e2e {
namespace {

using test::randomBytes;

namespace fs = std::filesystem;
using test::readFile;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::size_t kLargeFileSize = 24 * kMiB;
constexpr std::uint64_t kCutAfter = 6 * kMiB;
constexpr const char* kLargeFile = "data/packs/world.pak";

struct ServerCase {
    const char* name;
    WebServerKind kind;
    bool https;
};

const std::vector<std::string> kUpToDateLines = {"Preparing", "Checking compatibility layer version",
                                                 "Checking client version", "Launching client"};

class WebServers : public ::testing::TestWithParam<ServerCase> {
protected:
    test::TempDir temp;
    fs::path stubRecord = temp / "stub-record.txt";
    std::optional<Mirror> mirror;
    std::optional<WebServer> server;
    std::optional<CuttingRelay> relay;

    void SetUp() override {
        const ServerCase& c = GetParam();
        if (webServerProgram(c.kind).empty()) GTEST_SKIP() << webServerName(c.kind) << " is not installed";
        // Apache's workers run as www-data: the published folder must be
        // readable by others (the game folders stay the launcher's own).
        fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        mirror.emplace(temp / "mirror");
        mirror->publishCompatLayer("layer-1\n", "", stubRecord);
        server.emplace(c.kind, temp / "mirror", temp / "server", c.https);
        relay.emplace(server->port());
    }

    std::string base() const {
        return std::string(GetParam().https ? "https" : "http") + "://127.0.0.1:" + std::to_string(relay->port());
    }

    std::vector<std::string> arguments(const fs::path& game) const {
        std::vector<std::string> args = {"--game-folder",        game.string(),
                                         "--compat-server",      base(),
                                         "--client-raw-base",    base() + mirror->clientRawPath(),
                                         "--client-archive-url", base() + mirror->archivePath()};
        if (GetParam().https) args.insert(args.end(), {"--ca-file", test::TestServer::caFile()});
        return args;
    }

    RunResult run(const fs::path& game) {
        fs::remove(stubRecord);
        LauncherProcess launcher(arguments(game), temp.path());
        RunResult result = launcher.wait(std::chrono::seconds(180));
        if (result.exitCode == 0) test::readStubRecord(stubRecord);
        return result;
    }

    // Runs the launcher until the relay has passed kCutAfter bytes of this
    // run, then kills it: a download cut mid-way.
    void runCut(const fs::path& game) {
        relay->reset(kCutAfter);
        LauncherProcess launcher(arguments(game), temp.path());
        std::optional<std::chrono::steady_clock::time_point> killAt;
        const RunResult result = launcher.wait(std::chrono::seconds(180), [&] {
            // A moment after the budget is spent, for the bytes to reach the disk.
            if (!killAt && relay->passed() >= kCutAfter) {
                killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            }
            return killAt;
        });
        relay->reset();
        ASSERT_TRUE(result.killed) << "the run ended by itself (exit " << result.exitCode << "): " << result.stderrText;
    }

    // The size of the largest download kept to be resumed.
    std::uint64_t keptBytes(const fs::path& game) const {
        std::uint64_t largest = 0;
        const fs::path partial = game / ".launcher" / "partial";
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(partial, error)) {
            if (entry.path().extension() != ".record" && entry.is_regular_file()) {
                largest = std::max<std::uint64_t>(largest, entry.file_size());
            }
        }
        return largest;
    }

    void expectInstalled(const fs::path& game) const {
        const std::string manifest = readFile(mirror->repository() / "download" / "client.txt");
        EXPECT_EQ(filesNotMatching(game / "client", manifest), std::vector<std::string>{});
        EXPECT_EQ(readFile(game / "client" / "download" / "client.txt"), manifest);
        EXPECT_EQ(readFile(game / "client" / "download" / "version.txt"),
                  readFile(mirror->repository() / "download" / "version.txt"));
        EXPECT_EQ(readFile(game / "CompatLayer_Version"), "layer-1\n");
    }
};

// Every path a publisher's server must carry, in one sequence per server:
// a first install in both modes, an update file by file, a large file cut
// and resumed, a large file that changed on the server between the cut and
// the resume (with the server's validator unchanged, the worst case), and a
// start with everything current.
TEST_P(WebServers, InstallUpdateResumeAndStart) {
    const ServerCase& c = GetParam();
    const std::string versionPath = "/download/macos/VO_CompatLayerVersion.txt";
    const std::string protocol = server->negotiatedHttpVersion(versionPath);
    std::cout << webServerName(c.kind) << (c.https ? " over HTTPS" : " over HTTP") << ": HTTP/" << protocol << "\n"
              << server->headersOf(versionPath);
    if (c.https) {
        EXPECT_EQ(protocol, "2") << webServerName(c.kind) << " should offer HTTP/2 over TLS";
    }

    // A first install in archive mode (over 500 files).
    mirror->publishClient(makeClientFiles(520, "archive"));
    const fs::path archived = temp / "game-archive";
    RunResult result = run(archived);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText << server->log();
    expectInstalled(archived);

    // A first install file by file.
    FileTree files = makeClientFiles(40, "v1");
    mirror->publishClient(files);
    const fs::path game = temp / "game";
    result = run(game);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText << server->log();
    expectInstalled(game);

    // An update of a few files costs about those files.
    files["system64/Game.exe"] = "MZ stand-in game v2";
    files["data/new.txt"] = "new in v2";
    mirror->publishClient(files);
    relay->reset();
    result = run(game);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText << server->log();
    expectInstalled(game);
    EXPECT_LT(relay->passed(), 64 * 1024u);

    // A large new file, cut mid-way and resumed: the rest only.
    // Published a while ago, as on a real mirror: Apache's validators of a
    // file changed within the last second are weak, and If-Range with them
    // gets the whole file (resume then starts from zero, as documented).
    const fs::path published = mirror->repository() / kLargeFile;
    files[kLargeFile] = randomBytes(kLargeFileSize, 1);
    mirror->publishClient(files);
    fs::last_write_time(published, fs::file_time_type::clock::now() - std::chrono::minutes(10));
    ASSERT_NO_FATAL_FAILURE(runCut(game));
    const std::uint64_t kept = keptBytes(game);
    EXPECT_GT(kept, kMiB) << "nothing of the cut download was kept";
    result = run(game);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText << server->log();
    expectInstalled(game);
    EXPECT_LT(relay->passed(), kLargeFileSize - kept + kMiB) << "the kept bytes were fetched again";

    // The same file changes on the server between the cut and the resume,
    // with the same length and modification time, so that the server's
    // validator need not change: never spliced, the published file in the end.
    files[kLargeFile] = randomBytes(kLargeFileSize, 2);
    mirror->publishClient(files);
    fs::last_write_time(published, fs::file_time_type::clock::now() - std::chrono::minutes(10));
    ASSERT_NO_FATAL_FAILURE(runCut(game));
    EXPECT_GT(keptBytes(game), kMiB);
    const auto modified = fs::last_write_time(published);
    files[kLargeFile] = randomBytes(kLargeFileSize, 3);
    mirror->publishClient(files);
    fs::last_write_time(published, modified);
    result = run(game);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText << server->log();
    expectInstalled(game);

    // Everything current: the two version texts, and the game starts.
    relay->reset();
    result = run(game);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText;
    EXPECT_EQ(result.stdoutLines, kUpToDateLines);
    EXPECT_LT(relay->passed(), 16 * 1024u);
    EXPECT_TRUE(test::readStubRecord(stubRecord).has_value());
}

INSTANTIATE_TEST_SUITE_P(Debian, WebServers,
                         ::testing::Values(ServerCase{"NginxHttps", WebServerKind::Nginx, true},
                                           ServerCase{"NginxHttp", WebServerKind::Nginx, false},
                                           ServerCase{"ApacheHttps", WebServerKind::Apache, true},
                                           ServerCase{"LighttpdHttps", WebServerKind::Lighttpd, true},
                                           ServerCase{"LighttpdHttp", WebServerKind::Lighttpd, false},
                                           ServerCase{"CaddyHttps", WebServerKind::Caddy, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A large file changed in a few places (and shifted by an insertion) is
// rebuilt from the installed copy: the publisher's tool wrote its block
// index, and the server sends only the missing ranges, side by side.
class WebServerBlocks : public WebServers {};

TEST_P(WebServerBlocks, ALargeFileChangedInPlacesCostsOnlyItsChangedBlocks) {
    FileTree files = makeClientFiles(10, "v1");
    std::string pack = randomBytes(kLargeFileSize, 7);
    files[kLargeFile] = pack;
    mirror->publishClient(files);
    const fs::path game = temp / "game";
    RunResult result = run(game);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText << server->log();
    expectInstalled(game);

    for (int i = 0; i < 20; ++i) {
        const std::string edit = randomBytes(64 * 1024, 100 + static_cast<unsigned>(i));
        pack.replace(static_cast<std::size_t>(i) * kMiB + 12345, edit.size(), edit);
    }
    pack.insert(5 * kMiB + 777, randomBytes(4096, 99));
    files[kLargeFile] = pack;
    mirror->publishClient(files);
    relay->reset();
    result = run(game);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText << server->log();
    expectInstalled(game);
    // 20 edits of 64 KiB (17 blocks each at most) and the insertion, the
    // index and the small texts: far below the 24 MiB file.
    const std::uint64_t blocks = (20 * 17 + 2) * 4096;
    EXPECT_LT(relay->passed(), blocks + 256 * 1024) << "the whole file was fetched";
    std::cout << webServerName(GetParam().kind) << ": " << relay->passed() << " bytes for a " << kLargeFileSize
              << "-byte file with 1.25 MiB changed\n";
}

INSTANTIATE_TEST_SUITE_P(Debian, WebServerBlocks,
                         ::testing::Values(ServerCase{"NginxHttps", WebServerKind::Nginx, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::e2e
