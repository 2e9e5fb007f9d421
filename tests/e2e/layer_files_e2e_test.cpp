// The compatibility layer published by files with the publisher's tool
// (velmora-manifest write-layer) and updated by the console front-end: the
// new layer is exactly what its archive unpacks to, and only the contents
// that changed cross the wire.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "manifest_tool_runner.h"
#include "net/content_digest.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/stub_loader.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "web_server.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using test::readFile;

constexpr const char* kArchivePath = "/download/macos/VO_CompatLayer.tar.xz";
constexpr const char* kListPath = "/download/macos/VO_CompatLayerFiles.txt";
constexpr const char* kContentsPrefix = "/download/macos/VO_CompatLayerFiles/";

// Every entry below `wine`, sorted: kind, path, mode, content digest or link target.
std::vector<std::string> describe(const fs::path& wine) {
    std::vector<std::string> entries;
    for (fs::recursive_directory_iterator it(wine), end; it != end; ++it) {
        const std::string path = it->path().lexically_relative(wine).generic_string();
        struct stat info {};
        EXPECT_EQ(::lstat(it->path().c_str(), &info), 0);
        if (S_ISLNK(info.st_mode)) {
            entries.push_back("l " + path + " " + fs::read_symlink(it->path()).string());
        } else if (S_ISDIR(info.st_mode)) {
            entries.push_back("d " + path);
        } else {
            entries.push_back("f " + path + " " + std::to_string(info.st_mode & 0777) + " " +
                              net::sha256Hex(readFile(it->path())));
        }
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

class LayerFilesEndToEnd : public ::testing::Test {
protected:
    test::TempDir temp;
    fs::path gameFolder = temp / "game";
    fs::path stubRecord = temp / "stub-record.txt";
    Mirror mirror{temp / "mirror"};

    // Publishes layer `version` with the archive and, by the tool, its files.
    void publishLayer(const std::string& version, const FileTree& tools) {
        mirror.publishCompatLayer(version, "", stubRecord, 512 * 1024, tools);
        const auto [status, output] =
            test::runManifestTool(temp.path(), "write-layer '" + (temp / "mirror").string() + "'");
        ASSERT_EQ(status, 0) << output;
        EXPECT_NE(output.find("Wrote "), std::string::npos) << output;
    }

    // What the published archive unpacks to, modes as the launcher sets them.
    std::vector<std::string> publishedTree() {
        const fs::path unpacked = temp / "unpacked";
        fs::remove_all(unpacked);
        fs::create_directories(unpacked);
        auto ran = platform::runAndWait(
            "/usr/bin/tar", {"--no-same-permissions", "-xJf", (temp / "mirror").string() + kArchivePath}, unpacked);
        EXPECT_TRUE(ran.ok() && ran.value() == 0);
        for (fs::recursive_directory_iterator it(unpacked), end; it != end; ++it) {
            if (it->is_regular_file(/*no follow*/) && !it->is_symlink()) {
                const bool executable = (it->status().permissions() & fs::perms::owner_exec) != fs::perms::none;
                fs::permissions(it->path(), executable ? fs::perms(0755) : fs::perms(0644));
            }
        }
        return describe(unpacked / "wine");
    }

    int contentRequests() const {
        const std::vector<std::string> all = mirror.requests();
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [](const std::string& p) { return p.starts_with(kContentsPrefix); }));
    }
};

TEST_F(LayerFilesEndToEnd, AnUpdateFetchesTheChangedFilesAndEndsInThePublishedTree) {
    // A large tool that stays the same, and one that changes.
    const std::string large = test::pattern(std::size_t{3} << 20, 3);
    publishLayer("layer-1\n", {{"wineserver", "#!/bin/sh\n# " + large + "\n"}, {"winecfg", "#!/bin/sh\necho 1\n"}});
    mirror.publishClient(makeClientFiles(10));
    const RunResult first = runLauncher(gameFolder, mirror, temp.path(), stubRecord);
    ASSERT_EQ(first.exitCode, 0) << first.stderrText;
    EXPECT_EQ(contentRequests(), 0) << "a first install takes the archive";
    EXPECT_EQ(describe(gameFolder / "wine"), publishedTree());

    publishLayer("layer-2\n", {{"wineserver", "#!/bin/sh\n# " + large + "\n"}, {"winecfg", "#!/bin/sh\necho 2\n"}});
    mirror.clearRequests();
    const RunResult second = runLauncher(gameFolder, mirror, temp.path(), stubRecord);
    ASSERT_EQ(second.exitCode, 0) << second.stderrText;
    const std::vector<std::string> asked = mirror.requests();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), kArchivePath), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), kListPath), 1);
    // wine/VERSION, the filler (made from the version) and winecfg.
    EXPECT_EQ(contentRequests(), 3) << ::testing::PrintToString(asked);
    EXPECT_EQ(describe(gameFolder / "wine"), publishedTree());
    EXPECT_EQ(readFile(gameFolder / "CompatLayer_Version"), "layer-2\n");
    EXPECT_EQ(readFile(gameFolder / ".launcher" / "prefix-ready"), "layer-2\n") << "the prefix was set up anew";
    EXPECT_FALSE(fs::exists(gameFolder / ".launcher" / "layer-files"));
}

// The same through nginx over HTTPS, the bytes counted on the wire: a layer
// whose one large file stays costs the small files that changed.
TEST_F(LayerFilesEndToEnd, OverNginxTheUpdateCostsTheChangedFiles) {
    if (webServerProgram(WebServerKind::Nginx).empty()) GTEST_SKIP() << "nginx is not installed";
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    std::mt19937_64 random(5);
    std::string large(std::size_t{2} << 20, '\0');
    for (char& byte : large) byte = static_cast<char>(random());
    publishLayer("layer-1\n", {{"wineserver", "#!/bin/sh\n# " + large + "\n"}});
    mirror.publishClient(makeClientFiles(10));
    WebServer nginx(WebServerKind::Nginx, temp / "mirror", temp / "nginx", /*https=*/true);
    CuttingRelay relay(nginx.port());
    const std::string base = "https://127.0.0.1:" + std::to_string(relay.port());
    const std::vector<std::string> arguments = {
        "--game-folder",     gameFolder.string(),           "--compat-server",      base,
        "--client-raw-base", base + mirror.clientRawPath(), "--client-archive-url", base + mirror.archivePath(),
        "--ca-file",         test::TestServer::caFile()};
    const auto run = [&] {
        fs::remove(stubRecord);
        LauncherProcess launcher(arguments, temp.path());
        RunResult result = launcher.wait(std::chrono::seconds(180));
        if (result.exitCode == 0) test::readStubRecord(stubRecord);
        return result;
    };
    RunResult result = run();
    ASSERT_EQ(result.exitCode, 0) << result.stderrText << nginx.log();
    const std::uint64_t archiveBytes = fs::file_size(temp / "mirror" / "download" / "macos" / "VO_CompatLayer.tar.xz");

    publishLayer("layer-2\n", {{"wineserver", "#!/bin/sh\n# " + large + "\n"}});
    relay.reset();
    result = run();
    ASSERT_EQ(result.exitCode, 0) << result.stderrText << nginx.log();
    EXPECT_EQ(describe(gameFolder / "wine"), publishedTree());
    EXPECT_EQ(readFile(gameFolder / "CompatLayer_Version"), "layer-2\n");
    // The archive is over 2 MB; the list, VERSION, the filler and the texts
    // of the run are a few tens of kilobytes.
    EXPECT_GT(archiveBytes, std::uint64_t{2} << 20);
    EXPECT_LT(relay.passed(), 256 * 1024u);
}

}  // namespace
}  // namespace velmora::e2e
