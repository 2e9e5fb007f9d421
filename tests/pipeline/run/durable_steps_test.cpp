// A signed update of the layer and the client, stopped at each of its durable
// steps (every rename and flush, counted by the platform layer) by a failure
// or a kill. Whatever step it stops at, the recorded release is never behind
// the one whose marker or version.txt is on disk, an older release is refused
// once the new record is on disk, and the next run completes the update.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/release_statement.h"
#include "net/content_digest.h"
#include "pipeline/run/download_thread.h"
#include "pipeline/run/game_folder.h"
#include "platform/durable_steps.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/recording_handler.h"
#include "support/signing_key.h"
#include "support/stub_loader.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using client::ReleaseKind;
using client::ReleaseStatement;
using platform::durable::Fault;
using test::Message;

class DurableSteps : public ::testing::Test {
protected:
    void SetUp() override {
        for (int release : {1, 2}) archives_[release] = layerArchive(release);
    }

    std::string layerArchive(int release) {
        const fs::path layer = dir / ("layer-" + std::to_string(release));
        test::writeStubLoader(layer / "wine" / "bin" / "wine64", dir / "record.txt");
        test::writeFile(layer / "wine" / "layer.txt", "layer " + std::to_string(release));
        auto tar = platform::runAndWait("/usr/bin/tar", {"cJf", (layer / "layer.tar.xz").string(), "wine"}, layer);
        EXPECT_TRUE(tar.ok() && tar.value() == 0);
        return test::readFile(layer / "layer.tar.xz");
    }

    // Serves release `layerRelease` of the layer and `clientRelease` of the
    // client, each signed with its number.
    void publish(int layerRelease, int clientRelease) {
        const std::string& archive = archives_[layerRelease];
        const std::string layerVersion = "layer-" + std::to_string(layerRelease) + "\n";
        server.setFile("/download/macos/VO_CompatLayerVersion.txt", layerVersion);
        server.setFile("/download/macos/VO_CompatLayer.tar.xz", archive);
        server.setFile("/download/macos/VO_CompatLayerVersion.sig",
                       key.signedStatement(ReleaseStatement{.kind = ReleaseKind::CompatLayer,
                                                            .release = static_cast<std::uint64_t>(layerRelease),
                                                            .version = layerVersion,
                                                            .sha256 = net::sha256Hex(archive),
                                                            .length = archive.size()}));

        const std::string n = std::to_string(clientRelease);
        const std::map<std::string, std::string> files{
            {"system64\\Game.exe", "MZ game " + n}, {"data\\map.dat", "map " + n}, {"data\\config.ini", "config"}};
        std::string manifest;
        for (const auto& [path, content] : files) {
            manifest += test::manifestLine(path, content);
            std::string route = "/raw/" + path;
            std::replace(route.begin(), route.end(), '\\', '/');
            server.setFile(route, content);
        }
        const std::string version = net::md5Hex(manifest) + "\n";
        clientVersions_[clientRelease] = version;
        server.setFile("/raw/download/client.txt", manifest);
        server.setFile("/raw/download/version.txt", version);
        server.setFile("/raw/download/version.sig",
                       key.signedStatement(ReleaseStatement{.kind = ReleaseKind::Client,
                                                            .release = static_cast<std::uint64_t>(clientRelease),
                                                            .version = version,
                                                            .sha256 = net::sha256Hex(manifest),
                                                            .length = manifest.size()}));
    }

    // One whole run in this process; its last message.
    Message run() {
        client::Endpoints endpoints = test::mirrorEndpoints(server);
        endpoints.publisherKey = key.publicKey();
        auto handler = std::make_shared<test::RecordingHandler>();
        DownloadThread thread(handler, game, endpoints);
        thread.main();
        const std::vector<Message> messages = handler->stepMessages();
        const Message last = messages.empty() ? test::error("no message") : messages.back();
        if (last == test::finished()) awaitGame();
        return last;
    }

    // A run in a child process whose step `at` takes `fault`; whether it
    // started the game.
    bool runWithFault(std::uint64_t at, Fault fault) {
        test::ChildProcess child([&](int output) {
            platform::durable::armFault(at, fault);
            const Message last = run();
            return test::writeAll(output, last == test::finished() ? "finished" : "failed") ? 0 : 1;
        });
        EXPECT_TRUE(child.started());
        const bool launched = child.output() == "finished";
        child.wait();
        // A prefix set-up that the killed run started goes on to its end,
        // holding the game folder as a start's processes do.
        EXPECT_TRUE(test::waitFor([&] { return !pipeline::isGameRunning(game); }, std::chrono::seconds(30),
                                  "the end of the killed run's set-up"));
        return launched;
    }

    // The stub game writes its record after the launch returns.
    void awaitGame() {
        EXPECT_TRUE(test::readStubRecord(dir / "record.txt").has_value());
        fs::remove(dir / "record.txt");
    }

    std::string read(const fs::path& relative) const {
        std::error_code ec;
        return fs::is_regular_file(game / relative, ec) ? test::readFile(game / relative) : std::string();
    }
    // The number a release record starts with; 0 without one.
    std::uint64_t recorded(const char* name) const {
        const std::string text = read(fs::path(".launcher") / name);
        return client::parseReleaseNumber(text.substr(0, text.find_first_of(" \n"))).value_or(0);
    }
    // The release whose marker / version.txt is on disk; 0 for none.
    int layerOnDisk() const {
        const std::string marker = read("CompatLayer_Version");
        for (int release : {1, 2}) {
            if (marker == "layer-" + std::to_string(release) + "\n") return release;
        }
        EXPECT_EQ(marker, "") << "a marker of no release";
        return 0;
    }
    int clientOnDisk() {
        const std::string version = read(fs::path("client") / "download" / "version.txt");
        for (int release : {1, 2}) {
            if (version == clientVersions_[release]) return release;
        }
        EXPECT_EQ(version, "") << "a version of no release";
        return 0;
    }

    test::TempDir dir;
    fs::path game = dir / "VelmoraDovavi";
    test::TestServer server;
    test::SigningKey key;

private:
    std::map<int, std::string> archives_;
    std::map<int, std::string> clientVersions_;
};

TEST_F(DurableSteps, AnUpdateStoppedAtAnyStepNeverLetsTheRecordLagAndTheNextRunCompletes) {
    // Release 1 installed, kept aside to start each attempt from.
    publish(1, 1);
    ASSERT_EQ(run(), test::finished());
    const fs::path installed = dir / "installed";
    fs::copy(game, installed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    // A clean update to release 2, to count its steps and find the records'.
    publish(2, 2);
    platform::durable::armFault(0, Fault::Fail);
    platform::durable::recordSteps(true);
    ASSERT_EQ(run(), test::finished());
    const std::vector<std::string> steps = platform::durable::recordedSteps();
    platform::durable::recordSteps(false);
    const auto stepOf = [&](const std::string& step) {
        const auto found = std::find(steps.begin(), steps.end(), step);
        EXPECT_NE(found, steps.end()) << step;
        return static_cast<std::uint64_t>(found - steps.begin()) + 1;
    };
    // The step that puts a record on disk: the flush of its folder after its rename.
    const auto recordOnDisk = [&](const char* name) {
        const std::uint64_t renamed = stepOf("rename " + (game / ".launcher" / name).string());
        EXPECT_LT(renamed, steps.size());
        EXPECT_EQ(steps[renamed], "flush-folder " + (game / ".launcher").string());
        return renamed + 1;
    };
    const std::uint64_t layerRecordOnDisk = recordOnDisk("compat-layer-release");
    const std::uint64_t clientRecordOnDisk = recordOnDisk("client-release");
    // The records come before the layer's marker and the client's version.txt go.
    EXPECT_LT(layerRecordOnDisk, stepOf("flush-file-system " + game.string()));
    EXPECT_LT(clientRecordOnDisk, stepOf("rename " + (game / "client" / "system64" / "Game.exe").string()));

    for (const Fault fault : {Fault::Kill, Fault::Fail}) {
        for (std::uint64_t at = 1; at <= steps.size(); ++at) {
            SCOPED_TRACE((fault == Fault::Kill ? "killed at step " : "failed at step ") + std::to_string(at) + ": " +
                         steps[at - 1]);
            fs::remove_all(game);
            fs::copy(installed, game, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            publish(2, 2);
            runWithFault(at, fault);

            const std::uint64_t layerRecord = recorded("compat-layer-release");
            const std::uint64_t clientRecord = recorded("client-release");
            EXPECT_GE(layerRecord, static_cast<std::uint64_t>(layerOnDisk()));
            EXPECT_GE(clientRecord, static_cast<std::uint64_t>(clientOnDisk()));
            if (at > layerRecordOnDisk) {
                EXPECT_EQ(layerRecord, 2u);
            }
            if (at > clientRecordOnDisk) {
                EXPECT_EQ(clientRecord, 2u);
            }

            // A mirror that replays release 1 gets nowhere once 2 is recorded.
            // (A refused run changes nothing of what it refused.)
            if (layerRecord == 2) {
                const std::string marker = read("CompatLayer_Version");
                publish(1, 2);
                const Message refused = run();
                EXPECT_EQ(refused.text, "Compatibility layer version could not be checked");
                EXPECT_EQ(refused.info.value_or("").rfind("older than the installed release", 0), 0u);
                EXPECT_EQ(read("CompatLayer_Version"), marker);
            }
            if (clientRecord == 2) {
                const std::string version = read("client/download/version.txt");
                publish(2, 1);
                const Message refused = run();
                EXPECT_EQ(refused.text, "Game update could not be downloaded");
                EXPECT_EQ(refused.info.value_or("").rfind("older than the installed release", 0), 0u);
                EXPECT_EQ(read("client/download/version.txt"), version);
            }

            publish(2, 2);
            EXPECT_EQ(run(), test::finished());
            EXPECT_EQ(layerOnDisk(), 2);
            EXPECT_EQ(clientOnDisk(), 2);
            EXPECT_EQ(read("wine/layer.txt"), "layer 2");
            EXPECT_EQ(read("client/system64/Game.exe"), "MZ game 2");
            EXPECT_EQ(read("client/data/map.dat"), "map 2");
            EXPECT_EQ(recorded("compat-layer-release"), 2u);
            EXPECT_EQ(recorded("client-release"), 2u);
        }
    }
}

}  // namespace
}  // namespace velmora
