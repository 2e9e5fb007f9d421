// The compatibility-layer stage against a loopback download server, with real
// /usr/bin/tar runs and real faults: error answers, text that is not UTF-8,
// read-only mounts, a game folder that disappears, processes killed mid-update.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/run/download_thread.h"
#include "pipeline/run/run_context.h"
#include "platform/file_ops.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/recording_handler.h"
#include "support/small_disk.h"
#include "support/stub_loader.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora::pipeline {
namespace {

namespace fs = std::filesystem;
using test::finished;
using test::Message;
using test::progress;
using test::RecordingHandler;
using test::TempDir;
using test::TestServer;

constexpr const char* kVersionRoute = "/download/macos/VO_CompatLayerVersion.txt";
constexpr const char* kArchiveRoute = "/download/macos/VO_CompatLayer.tar.xz";

// Ends in CR LF and holds a two-byte character, so a marker written from a
// trimmed or re-encoded text would not match it.
const std::string kPublished = "7.2-velmora-3 \xC3\xA9\r\n";
const std::string kOldMarker = "7.2-velmora-2 \xC3\xA9\r\n";

// The game folder, reduced to what the stage promises about it.
struct Disk {
    std::string marker;   // "absent", "folder", or the bytes of CompatLayer_Version
    std::string wine;     // "absent", "partial", or wine/layer.txt ("old layer", "new layer")
    std::string prefix;   // "absent" or "present"
    std::string archive;  // "absent", "complete" (the bytes being served), "partial"; "any" when expected
    bool operator==(const Disk&) const = default;
};

void PrintTo(const Disk& d, std::ostream* os) {
    *os << "{marker: " << ::testing::PrintToString(d.marker) << ", wine: " << d.wine << ", wineprefix: " << d.prefix
        << ", archive: " << d.archive << "}";
}

// A receiver that also does `action` on the stage's own thread when the
// extraction is announced, which is after the download and before tar runs.
class ExtractionHook : public RecordingHandler {
public:
    explicit ExtractionHook(std::function<void()> action) : action_(std::move(action)) {}

    void setCurrentProgress(std::int32_t current, std::int32_t maximum, const std::string& text) override {
        RecordingHandler::setCurrentProgress(current, maximum, text);
        if (text == "Extracting compatibility layer" && action_) std::exchange(action_, nullptr)();
    }

private:
    std::function<void()> action_;
};

struct Outcome {
    bool ok = false;
    std::vector<Message> steps;  // everything but the download reports
    bool batchReady = false;     // batch and adapter exist, joined, for the client stage
};

// Carries an Outcome from a child process back through a pipe.
std::string serialize(const Outcome& outcome) {
    std::ostringstream out;
    out << outcome.ok << ' ' << outcome.batchReady << ' ' << outcome.steps.size() << '\n';
    for (const Message& m : outcome.steps) {
        out << static_cast<int>(m.kind) << ' ' << m.current << ' ' << m.maximum << ' ' << m.text.size() << ' '
            << m.info.has_value() << ' ' << m.info.value_or("").size() << '\n'
            << m.text << m.info.value_or("");
    }
    return out.str();
}

std::optional<Outcome> deserialize(const std::string& bytes) {
    std::istringstream in(bytes);
    Outcome outcome;
    std::size_t count = 0;
    if (!(in >> outcome.ok >> outcome.batchReady >> count)) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
        int kind = 0;
        std::size_t textSize = 0, infoSize = 0;
        bool hasInfo = false;
        Message m{};
        if (!(in >> kind >> m.current >> m.maximum >> textSize >> hasInfo >> infoSize)) return std::nullopt;
        in.get();
        m.kind = static_cast<Message::Kind>(kind);
        m.text.resize(textSize);
        in.read(m.text.data(), static_cast<std::streamsize>(textSize));
        std::string info(infoSize, '\0');
        in.read(info.data(), static_cast<std::streamsize>(infoSize));
        if (hasInfo) m.info = std::move(info);
        outcome.steps.push_back(std::move(m));
    }
    return outcome;
}

class CompatLayerStage : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(platform::createFolder(game).ok());
        goodArchive = packLayer("good");
        publish(kPublished, goodArchive);
    }

    // An archive made by /usr/bin/tar with `mode` ("cJf" for xz, "czf" for
    // gzip). Its entries, in this order: wine/bin/wine64 (the stub loader),
    // wine/layer.txt ("new layer"), each of `extraFiles`, and, when
    // `fillerBytes` is not 0, a file of that many zeros that keeps tar busy.
    std::string packLayer(const std::string& name, const std::vector<std::string>& extraFiles = {},
                          std::size_t fillerBytes = 0, const std::string& mode = "cJf") {
        const fs::path tree = dir / ("tree-" + name);
        const fs::path archive = dir / (name + ".tar");
        std::vector<std::string> arguments{mode, archive.string(), "wine/bin/wine64", "wine/layer.txt"};
        test::writeStubLoader(tree / "wine" / "bin" / "wine64", loaderRecord);
        test::writeFile(tree / "wine" / "layer.txt", "new layer");
        for (const std::string& extra : extraFiles) {
            test::writeFile(tree / extra, "extra");
            arguments.push_back(extra);
        }
        if (fillerBytes != 0) {
            test::writeFile(tree / "wine" / "lib" / "filler", std::string(fillerBytes, '\0'));
            arguments.push_back("wine/lib/filler");
        }
        platform::Result<int> packed = platform::runAndWait("/usr/bin/tar", arguments, tree);
        EXPECT_TRUE(packed.ok() && packed.value() == 0) << "packing " << name;
        return test::readFile(archive);
    }

    void publish(std::string version, std::string archive) {
        server.setFile(kVersionRoute, std::move(version));
        servedArchive = archive;
        server.setFile(kArchiveRoute, std::move(archive));
    }

    // A layer installed by an earlier run: wine, a prefix, and optionally a marker.
    void installOldLayer(const std::optional<std::string>& marker) {
        test::writeFile(game / "wine" / "layer.txt", "old layer");
        test::writeFile(game / "wineprefix" / "system.reg", "registry");
        if (marker) test::writeFile(game / "CompatLayer_Version", *marker);
    }

    client::Endpoints endpoints() const { return test::mirrorEndpoints(server); }

    Outcome runStage(std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>()) {
        RunContext run = makeRunContext(game, endpoints(), [handler] { return handler; });
        Outcome outcome;
        outcome.ok = updateCompatLayer(run);
        outcome.batchReady = run.batch != nullptr && run.progressAdapter != nullptr &&
                             run.batch->progressHandler == run.progressAdapter.get();
        outcome.steps = handler->stepMessages();
        return outcome;
    }

    Disk disk() const {
        Disk d;
        const fs::path marker = game / "CompatLayer_Version";
        d.marker = !fs::exists(marker) ? "absent" : fs::is_directory(marker) ? "folder" : test::readFile(marker);
        const fs::path layer = game / "wine" / "layer.txt";
        d.wine = !fs::exists(game / "wine") ? "absent" : fs::exists(layer) ? test::readFile(layer) : "partial";
        d.prefix = fs::exists(game / "wineprefix") ? "present" : "absent";
        const fs::path archive = game / "CompatLayer.tar.xz";
        d.archive = !fs::exists(archive) ? "absent" : test::readFile(archive) == servedArchive ? "complete" : "partial";
        return d;
    }

    static Disk installed() { return {kPublished, "new layer", "absent", "absent"}; }
    static Disk untouched() { return {kOldMarker, "old layer", "present", "absent"}; }

    TempDir dir;
    fs::path game = dir / "VelmoraDovavi";
    fs::path loaderRecord = dir / "loader-record.txt";
    TestServer server;
    std::string goodArchive;
    std::string servedArchive;
};

TEST_F(CompatLayerStage, FirstRunDownloadsExtractsAndStoresTheFetchedBytes) {
    auto handler = std::make_shared<RecordingHandler>();
    const Outcome outcome = runStage(handler);

    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(outcome.batchReady);
    EXPECT_EQ(outcome.steps, (std::vector<Message>{
                                 progress(-1, 100, "Checking compatibility layer version"),
                                 progress(0, 100, "Extracting compatibility layer"),
                             }));
    // The batch reports the download between the two, on its own scale.
    const std::vector<std::string> texts = handler->statusTexts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[1].rfind("Updating compatibility layer (", 0), 0u) << texts[1];
    // Its figures reach the receiver too: one archive of a known size.
    const std::vector<net::TransferFigures> figures = handler->figures();
    ASSERT_FALSE(figures.empty());
    EXPECT_EQ(figures.back().bytesDone, servedArchive.size());
    EXPECT_EQ(figures.back().bytesTotal, std::optional<std::uint64_t>(servedArchive.size()));
    EXPECT_EQ(figures.back().filesTotal, 1);
    EXPECT_EQ(disk(), installed());
    EXPECT_TRUE(fs::exists(game / "wine" / "bin" / "wine64"));
    EXPECT_EQ(server.requestCount(kVersionRoute), 1);
    EXPECT_EQ(server.requestCount(kArchiveRoute), 1);
}

struct DecisionCase {
    const char* name;
    std::optional<std::string> marker;  // bytes of CompatLayer_Version; none: no file
    bool markerIsFolder = false;
    bool oldLayer = true;  // wine and wineprefix present before the run
    bool updates = true;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class UpdateDecision : public CompatLayerStage, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(UpdateDecision, UpdatesUnlessTheMarkerEqualsThePublishedBytes) {
    const DecisionCase& c = GetParam();
    if (c.oldLayer) installOldLayer(std::nullopt);
    if (c.marker) test::writeFile(game / "CompatLayer_Version", *c.marker);
    if (c.markerIsFolder) test::writeFile(game / "CompatLayer_Version" / "notes.txt", "not a marker");
    const Disk before = disk();

    const Outcome first = runStage();
    EXPECT_TRUE(first.ok);
    EXPECT_TRUE(first.batchReady) << "the client stage needs the batch either way";
    EXPECT_EQ(server.requestCount(kArchiveRoute), c.updates ? 1 : 0);
    EXPECT_EQ(disk(), c.updates ? installed() : before);

    // Whatever the first run found, the next one finds the layer current.
    const Outcome second = runStage();
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(server.requestCount(kVersionRoute), 2);
    EXPECT_EQ(server.requestCount(kArchiveRoute), c.updates ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Markers, UpdateDecision,
    ::testing::Values(
        DecisionCase{.name = "NoMarker", .marker = std::nullopt},
        DecisionCase{.name = "NoMarkerNoWineNoPrefix", .marker = std::nullopt, .oldLayer = false},
        DecisionCase{.name = "MarkerEqual", .marker = kPublished, .updates = false},
        // The marker is trusted: nothing else is looked at or repaired.
        DecisionCase{.name = "MarkerEqualWineDeletedByHand", .marker = kPublished, .oldLayer = false, .updates = false},
        DecisionCase{.name = "MarkerWithoutTheTrailingLineEnd", .marker = "7.2-velmora-3 \xC3\xA9"},
        DecisionCase{.name = "MarkerWithAnExtraBlank", .marker = "7.2-velmora-3 \xC3\xA9\r\n "},
        DecisionCase{.name = "MarkerOfAnOlderVersion", .marker = kOldMarker},
        DecisionCase{.name = "MarkerNotUtf8", .marker = "7.2-velmora-3 \xE9\r\n"},
        DecisionCase{.name = "MarkerIsAFolder", .marker = std::nullopt, .markerIsFolder = true}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

// On a small disk: an archive whose announced size, unpacked, cannot fit is
// refused before it is downloaded; one that fills the disk as it unpacks
// fails with tar's own words. Both say where.
TEST_F(CompatLayerStage, ASmallDiskFailsWithTheReason) {
    installOldLayer(kOldMarker);
    const std::string tooLarge(3 << 20, 'x');
    const std::string unpacksTooLarge = packLayer("filler", {}, 4 << 20);
    struct Case {
        const char* name;
        std::string archive;
        std::string message;
        std::string infoMentions;
    };
    const Case cases[] = {
        {.name = "announced size",
         .archive = tooLarge,
         .message = "Compatibility layer update could not be downloaded",
         .infoMentions = "Not enough free space in " + game.string() + ": 12 MB needed, "},
        {.name = "unpacked size",
         .archive = unpacksTooLarge,
         .message = "Compatibility layer archive could not be extracted",
         .infoMentions = "wine/lib/filler"},
    };
    const bool ran = test::runOnSmallDisk(game, 2 << 20, [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            installOldLayer(kOldMarker);
            publish(kPublished, c.archive);
            const Outcome outcome = runStage();
            EXPECT_FALSE(outcome.ok);
            ASSERT_FALSE(outcome.steps.empty());
            EXPECT_EQ(outcome.steps.back().text, c.message);
            const std::string info = outcome.steps.back().info.value_or("");
            EXPECT_NE(info.find(c.infoMentions), std::string::npos) << info;
            EXPECT_FALSE(fs::exists(game / "CompatLayer_Version"));
            fs::remove_all(game / "wine");
            fs::remove_all(game / "CompatLayer.tar.xz");
        }
    });
    if (!ran) GTEST_SKIP() << "no private mount namespace here";
}

// Faults that need the kernel's help: read-only bind mounts, made in a mount
// namespace of a child process so they vanish with it.
enum class Mount { None, ReadOnlyGameFolder, ReadOnlyWine, ReadOnlyPrefix };

// Faults set up on the stage's thread once the download is done.
enum class AtExtraction {
    Nothing,
    // The player uninstalls while the update runs.
    RemoveGameFolder,
    // Something else in the game folder takes the downloaded archive away
    // (tar has unpacked it as it came), so it is missing when the stage
    // deletes it.
    ArchiveVanishes,
};

struct FailureCase {
    const char* name;
    void (*serve)(CompatLayerStage&) = nullptr;  // the server's part of the fault
    Mount mount = Mount::None;
    AtExtraction atExtraction = AtExtraction::Nothing;
    const char* message;
    const char* infoMentions = nullptr;  // nullptr: no info
    Disk left;                           // what the failed run leaves
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StageFailure : public CompatLayerStage, public ::testing::WithParamInterface<FailureCase> {
public:
    // Runs the stage in a child process that has its own mount namespace with
    // `mount` in place. Nothing when this machine cannot make one.
    std::optional<Outcome> runStageWithMount(Mount mount) {
        constexpr int kNoMounts = 77;
        test::ChildProcess child([&](int output) {
            const fs::path target = mount == Mount::ReadOnlyGameFolder ? game
                                    : mount == Mount::ReadOnlyWine     ? game / "wine"
                                                                       : game / "wineprefix";
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
                return kNoMounts;
            }
            return test::writeAll(output, serialize(runStage())) ? 0 : 1;
        });
        if (!child.started()) return std::nullopt;
        const std::string bytes = child.output();
        const int status = child.wait();
        if (WIFEXITED(status) && WEXITSTATUS(status) == kNoMounts) return std::nullopt;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        return deserialize(bytes);
    }

    Outcome runStageWithHook(AtExtraction hook) {
        const fs::path archive = game / "CompatLayer.tar.xz";
        auto handler = std::make_shared<ExtractionHook>([&] {
            if (hook == AtExtraction::RemoveGameFolder) {
                fs::remove_all(game);
            } else if (hook == AtExtraction::ArchiveVanishes) {
                fs::remove(archive);
            }
        });
        return runStage(handler);
    }
};

TEST_P(StageFailure, SendsOneErrorKeepsNoFalseMarkerAndTheNextRunRecovers) {
    const FailureCase& c = GetParam();
    installOldLayer(kOldMarker);
    if (c.serve != nullptr) c.serve(*this);

    const std::optional<Outcome> failed =
        c.mount != Mount::None ? runStageWithMount(c.mount) : runStageWithHook(c.atExtraction);
    if (!failed) GTEST_SKIP() << "read-only bind mounts cannot be made here";

    EXPECT_FALSE(failed->ok);
    ASSERT_FALSE(failed->steps.empty());
    const Message& last = failed->steps.back();
    EXPECT_TRUE(last.kind == Message::Kind::Error) << ::testing::PrintToString(last);
    EXPECT_EQ(last.text, c.message);
    if (c.infoMentions == nullptr) {
        EXPECT_EQ(last.info, std::nullopt);
    } else {
        ASSERT_TRUE(last.info.has_value());
        EXPECT_NE(last.info->find(c.infoMentions), std::string::npos) << *last.info;
    }
    int errors = 0;
    for (const Message& m : failed->steps) errors += m.kind == Message::Kind::Error ? 1 : 0;
    EXPECT_EQ(errors, 1);

    const Disk now = disk();
    Disk expected = c.left;
    if (expected.archive == "any") expected.archive = now.archive;
    EXPECT_EQ(now, expected);

    // The fault gone, the next run (which first makes the game folder, as
    // every run does) brings the layer up to date.
    publish(kPublished, goodArchive);
    (void)platform::createFolder(game);
    const Outcome next = runStage();
    EXPECT_TRUE(next.ok) << ::testing::PrintToString(next.steps);
    EXPECT_EQ(disk(), installed());
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StageFailure,
    ::testing::Values(
        FailureCase{.name = "VersionAnswers500",
                    // An error page's body is not a version, even when it looks like one.
                    .serve = [](CompatLayerStage& s) { s.server.setStatus(kVersionRoute, 500, kPublished); },
                    .message = "Compatibility layer version could not be fetched",
                    .infoMentions = "500",
                    .left = CompatLayerStage::untouched()},
        FailureCase{.name = "VersionNotUtf8",
                    .serve = [](CompatLayerStage& s) { s.server.setFile(kVersionRoute, "7.2-velmora-3 \xE9\r\n"); },
                    .message = "Compatibility layer version could not be decoded",
                    .left = CompatLayerStage::untouched()},
        FailureCase{.name = "MarkerOnReadOnlyMount",
                    .mount = Mount::ReadOnlyGameFolder,
                    .message = "Compatibility layer version could not be checked",
                    .infoMentions = "CompatLayer_Version",
                    .left = CompatLayerStage::untouched()},
        FailureCase{.name = "ArchiveAnswers500",
                    .serve = [](CompatLayerStage& s) { s.server.setStatus(kArchiveRoute, 500, "gone"); },
                    .message = "Compatibility layer update could not be downloaded",
                    .infoMentions = "500",
                    .left = {"absent", "old layer", "present", "any"}},
        FailureCase{.name = "OldLayerOnReadOnlyMount",
                    .mount = Mount::ReadOnlyWine,
                    .message = "Old compatibility layer version could not be removed",
                    .infoMentions = "wine",
                    .left = {"absent", "old layer", "present", "complete"}},
        FailureCase{.name = "OldPrefixOnReadOnlyMount",
                    .mount = Mount::ReadOnlyPrefix,
                    .message = "Old compatibility layer version could not be removed",
                    .infoMentions = "wineprefix",
                    .left = {"absent", "absent", "present", "complete"}},
        FailureCase{.name = "GameFolderRemovedBeforeTarStarts",
                    .atExtraction = AtExtraction::RemoveGameFolder,
                    .message = "Compatibility layer archive could not be extracted",
                    .infoMentions = "No such file or directory",
                    .left = {"absent", "absent", "absent", "absent"}},
        FailureCase{.name = "ArchiveIsGzipNotXz",
                    .serve = [](CompatLayerStage& s) { s.publish(kPublished, s.packLayer("gzip", {}, 0, "czf")); },
                    .message = "Compatibility layer archive could not be extracted",
                    .infoMentions = "not in xz format",
                    // Checked before the old layer goes: it stays until a new one can replace it.
                    .left = {"absent", "old layer", "present", "complete"}},
        // Damaged inside its xz stream: the decompressor's verdict fails the
        // unpacking even where tar took everything it was given.
        FailureCase{.name = "ArchiveXzDamaged",
                    .serve =
                        [](CompatLayerStage& s) {
                            std::string damaged = s.packLayer("damaged", {}, 300000);
                            damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
                            s.publish(kPublished, damaged);
                        },
                    .message = "Compatibility layer archive could not be extracted",
                    .infoMentions = "orrupt",
                    .left = {"absent", "old layer", "present", "complete"}},
        // Bytes after a whole xz stream: tar has its whole archive, the
        // decompressor refuses the rest.
        FailureCase{.name = "ArchiveXzWithTrailingBytes",
                    .serve = [](CompatLayerStage& s) { s.publish(kPublished, s.goodArchive + "trailing bytes!!"); },
                    .message = "Compatibility layer archive could not be extracted",
                    .infoMentions = "orrupt",
                    .left = {"absent", "old layer", "present", "complete"}},
        FailureCase{.name = "ArchiveMissingWhenDeleted",
                    .atExtraction = AtExtraction::ArchiveVanishes,
                    .message = "Compatibility layer archive could not be deleted",
                    .infoMentions = "CompatLayer.tar.xz",
                    .left = {"absent", "new layer", "absent", "absent"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Hostile layer archives, made by the real tar: nothing outside the layer
// changes, owners and modes are the launcher's, only the archive's wine/ is
// taken, and the marker appears only with a loader in place.
TEST_F(CompatLayerStage, HostileArchivesNeverReachOutsideTheLayer) {
    struct Case {
        const char* name;
        // Runs in a tree holding wine/bin/wine64 and wine/layer.txt, with $1
        // a folder outside the game folder; makes ../layer.tar.xz.
        const char* script;
        // Empty: the layer installs. Else the extraction fails, naming this
        // ("?": tar itself refuses the member, and gives no detail).
        std::string refused;
    };
    const Case cases[] = {
        {"absolute link out of the tree", "ln -s \"$1\" wine/evil && tar cJf ../layer.tar.xz wine",
         "wine/evil is a symbolic link that leads outside"},
        {"relative link out of the tree",
         "mkdir wine/lib && ln -s ../../.. wine/lib/up && tar cJf ../layer.tar.xz wine",
         "wine/lib/up is a symbolic link that leads outside"},
        {"a file written through a link",
         "ln -s \"$1\" wine/evil && tar cf ../layer.tar wine && mkdir x && echo pwned > x/pwned && "
         "tar rf ../layer.tar --transform 's,^x,wine/evil,' x/pwned && xz ../layer.tar",
         "?"},
        {"a device", "mknod wine/null c 1 3 && tar cJf ../layer.tar.xz wine", "wine/null is a device"},
        {"a FIFO", "mkfifo wine/pipe && tar cJf ../layer.tar.xz wine", "wine/pipe is a FIFO"},
        {"absolute and .. names",
         "echo pwned > ../escapee && tar cJPf ../layer.tar.xz wine ../escapee \"$PWD/wine/layer.txt\"", "?"},
        {"no loader", "rm wine/bin/wine64 && tar cJf ../layer.tar.xz wine", "The archive holds no wine/bin/wine64"},
        {"inner links and hard links",
         "ln -s wine64 wine/bin/wine && mkdir wine/lib && ln -s ../bin/wine64 wine/lib/loader && "
         "ln wine/layer.txt wine/layer-copy.txt && tar cJf ../layer.tar.xz wine",
         ""},
        {"setuid, setgid and world-writable modes",
         "cp wine/bin/wine64 wine/bin/tool && chmod 6777 wine/bin/tool && chmod 0666 wine/layer.txt && "
         "mkdir wine/open && chmod 0777 wine/open && tar cJf ../layer.tar.xz wine",
         ""},
        {"extra top-level members",
         "mkdir -p client/download CompatLayer_Version && echo planted > client/download/version.txt && "
         "echo x > CompatLayer_Version/readme.txt && tar cJf ../layer.tar.xz wine client CompatLayer_Version",
         ""},
    };
    const fs::path outside = dir / "outside";
    test::writeFile(outside / "keep", "keep");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tree = dir / "hostile" / c.name;
        test::writeStubLoader(tree / "wine" / "bin" / "wine64", loaderRecord);
        test::writeFile(tree / "wine" / "layer.txt", "new layer");
        platform::Result<int> packed = platform::runAndWait("/bin/sh", {"-c", c.script, "sh", outside.string()}, tree);
        ASSERT_TRUE(packed.ok() && packed.value() == 0);
        fs::remove_all(game);
        fs::create_directories(game);
        installOldLayer(kOldMarker);
        publish(kPublished, test::readFile(tree.parent_path() / "layer.tar.xz"));
        fs::remove(tree.parent_path() / "layer.tar.xz");

        const Outcome outcome = runStage();

        std::vector<std::string> outsideEntries;
        for (const auto& entry : fs::directory_iterator(outside)) outsideEntries.push_back(entry.path().filename());
        EXPECT_EQ(outsideEntries, std::vector<std::string>{"keep"});
        EXPECT_EQ(test::readFile(outside / "keep"), "keep");
        if (c.refused.empty()) {
            ASSERT_TRUE(outcome.ok) << outcome.steps.back().info.value_or("");
            EXPECT_EQ(disk(), installed());
            EXPECT_FALSE(fs::exists(game / "client"));
            for (const auto& entry : fs::recursive_directory_iterator(game / "wine")) {
                if (fs::is_symlink(entry.symlink_status())) continue;
                const fs::perms mode = entry.symlink_status().permissions();
                EXPECT_TRUE(mode == (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec) ||
                            mode == (fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read))
                    << entry.path();
            }
            continue;
        }
        ASSERT_FALSE(outcome.ok);
        const Message& last = outcome.steps.back();
        EXPECT_EQ(last.text, "Compatibility layer archive could not be extracted");
        if (c.refused != "?") {
            ASSERT_TRUE(last.info.has_value());
            EXPECT_NE(last.info->find(c.refused), std::string::npos) << *last.info;
        }
        EXPECT_EQ(disk(), (Disk{"absent", "old layer", "present", "complete"}));
        EXPECT_EQ(fs::exists(game / ".launcher"), true);
        EXPECT_EQ(fs::directory_iterator(game / ".launcher"), fs::directory_iterator()) << "a staging folder stayed";
    }
}

// A launcher killed with SIGKILL part-way through an update. The child runs
// in a process group of its own and the whole group is killed, tar included,
// as when the machine goes down: a tar left running would race the next run.
class KilledUpdate : public CompatLayerStage {
public:
    // Kills the stage's process group once `killWhen` holds. False when the
    // stage ended first.
    bool runStageAndKill(const std::function<bool()>& killWhen) {
        test::ChildProcess child(
            [&](int) {
                (void)runStage();
                return 0;
            },
            /*ownGroup=*/true);
        bool stageEnded = false;
        const bool killed =
            test::waitFor([&] { return killWhen() || (stageEnded = child.ended()); }, std::chrono::seconds(60),
                          "the moment to kill the stage", std::chrono::milliseconds(1)) &&
            !stageEnded;
        child.kill(SIGKILL);
        return killed;
    }
};

TEST_F(KilledUpdate, DuringTheDownloadTheNextRunCompletes) {
    installOldLayer(kOldMarker);
    server.setStall(kArchiveRoute, goodArchive, goodArchive.size() / 2);
    // The archive arrives under a temporary name beside its destination.
    const auto partialExists = [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(game, ec)) {
            if (entry.path().filename().string().starts_with(".velmora-partial-")) return true;
        }
        return false;
    };
    ASSERT_TRUE(runStageAndKill([&] { return server.requestCount(kArchiveRoute) > 0 && partialExists(); }));
    const Disk killed = disk();
    EXPECT_EQ(killed.marker, "absent") << "a marker would claim the old layer is current";
    EXPECT_EQ(killed.wine, "old layer");

    publish(kPublished, goodArchive);
    EXPECT_TRUE(runStage().ok);
    EXPECT_EQ(disk(), installed());
    EXPECT_FALSE(partialExists()) << "the killed run's temporary file stayed";
}

TEST_F(KilledUpdate, DuringTheExtractionTheNextRunCompletes) {
    installOldLayer(kOldMarker);
    // The loader comes first in the archive and is followed by enough data to
    // keep tar busy well after it appears.
    publish(kPublished, packLayer("large", {}, std::size_t{64} << 20));
    // tar unpacks into a staging folder in .launcher/, as the archive
    // arrives; the archive itself takes its name once it is all there,
    // which on a busy machine can come after tar wrote the loader.
    const auto loaderStaged = [&] {
        std::error_code ec;
        if (!fs::exists(game / "CompatLayer.tar.xz", ec)) return false;
        for (const auto& entry : fs::directory_iterator(game / ".launcher", ec)) {
            if (fs::exists(entry.path() / "wine" / "bin" / "wine64")) return true;
        }
        return false;
    };
    ASSERT_TRUE(runStageAndKill(loaderStaged));
    const Disk killed = disk();
    EXPECT_EQ(killed.marker, "absent");
    EXPECT_EQ(killed.wine, "old layer") << "the old layer stays until the new one is checked";
    EXPECT_EQ(killed.archive, "complete");

    EXPECT_TRUE(runStage().ok);
    EXPECT_EQ(disk(), installed());
    EXPECT_EQ(fs::file_size(game / "wine" / "lib" / "filler"), std::uintmax_t{64} << 20);
}

// The layer archive has no published digest: a transfer that breaks off is
// continued only while the server's archive has the same validator and
// length, with one range request for the rest.
TEST_F(CompatLayerStage, ACutOffArchiveIsContinuedByTheNextRun) {
    installOldLayer(kOldMarker);
    const std::size_t cut = goodArchive.size() / 2;
    server.setRangeFile(kArchiveRoute, {.body = goodArchive, .etag = "\"layer-3\"", .dropAfter = cut});

    const Outcome failed = runStage();
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.steps.back(),
              test::error("Compatibility layer update could not be downloaded", "Transferred a partial file"));
    EXPECT_EQ(disk().wine, "old layer");
    const fs::path kept = game / ".launcher" / "partial";
    EXPECT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 2) << "bytes and record";

    server.setRangeFile(kArchiveRoute, {.body = goodArchive, .etag = "\"layer-3\""});
    EXPECT_TRUE(runStage().ok);
    EXPECT_EQ(disk(), installed());
    EXPECT_EQ(server.rangeRequests(kArchiveRoute),
              (std::vector<TestServer::RangeRequest>{{}, {"bytes=" + std::to_string(cut) + "-", "\"layer-3\""}}));
    EXPECT_EQ(server.bodyBytesSent(kArchiveRoute), goodArchive.size());
    EXPECT_EQ(fs::directory_iterator(kept), fs::directory_iterator());
}

// A server that answers a range whatever the If-Range says: when the archive
// changed after the cut, its part is of another file (another ETag, another
// length). The kept half goes and the new archive is fetched whole in the
// same run, never the two spliced. Unpacked as it arrives, too.
TEST_F(CompatLayerStage, ACutOffArchiveThatChangedOnAServerIgnoringIfRangeIsFetchedWhole) {
    installOldLayer(kOldMarker);
    const std::size_t cut = goodArchive.size() / 2;
    server.setRangeFile(kArchiveRoute, {.body = goodArchive, .etag = "\"layer-3\"", .dropAfter = cut});
    EXPECT_FALSE(runStage().ok);

    const std::string newer = packLayer("newer", {"wine/newer.txt"});
    ASSERT_NE(newer.size(), goodArchive.size());
    servedArchive = newer;
    server.setRangeFile(kArchiveRoute, {.body = newer, .etag = "\"layer-4\"", .ignoresIfRange = true});
    const Outcome outcome = runStage();
    ASSERT_TRUE(outcome.ok) << ::testing::PrintToString(outcome.steps.back());
    EXPECT_EQ(disk(), installed());
    EXPECT_EQ(test::readFile(game / "wine" / "newer.txt"), "extra") << "the new archive, whole";
    EXPECT_EQ(server.rangeRequests(kArchiveRoute),
              (std::vector<TestServer::RangeRequest>{{}, {"bytes=" + std::to_string(cut) + "-", "\"layer-3\""}, {}}));
    EXPECT_EQ(fs::directory_iterator(game / ".launcher" / "partial"), fs::directory_iterator());
}

// The layer unpacks as it arrives: while the archive's second half is held
// back, the members of its first half are already in the staging folder. A
// run that then fails leaves neither staging folder nor layer change behind.
TEST_F(CompatLayerStage, TheArchiveUnpacksWhileItDownloads) {
    installOldLayer(kOldMarker);
    // Bytes that do not compress, so that the held-back half is many of
    // tar's 10 KiB records, after the loader and layer.txt.
    std::string noise;
    std::uint32_t state = 12345;
    for (int i = 0; i < 600 * 1024; ++i) {
        state = state * 1664525U + 1013904223U;
        noise += static_cast<char>(state >> 24);
    }
    const fs::path tree = dir / "tree-noisy";
    test::writeStubLoader(tree / "wine" / "bin" / "wine64", loaderRecord);
    test::writeFile(tree / "wine" / "layer.txt", "new layer");
    test::writeFile(tree / "wine" / "lib" / "noise.bin", noise);
    platform::Result<int> packed = platform::runAndWait(
        "/usr/bin/tar", {"cJf", (dir / "noisy.tar.xz").string(), "wine/bin/wine64", "wine/layer.txt", "wine/lib"},
        tree);
    ASSERT_TRUE(packed.ok() && packed.value() == 0);
    const std::string archive = test::readFile(dir / "noisy.tar.xz");
    server.setStall(kArchiveRoute, archive, archive.size() / 2);
    client::Endpoints where = endpoints();
    where.limits.floorBytes = 1;
    where.limits.floorSeconds = 2;

    // Whether layer.txt has been unpacked below a staging folder.
    const auto unpackedSoFar = [this] {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(game / ".launcher", ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() == "layer.txt" && it->path().string().find("/staging-") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    std::atomic<bool> done{false};
    bool finishedOk = true;
    std::thread stage([&] {
        auto handler = std::make_shared<RecordingHandler>();
        RunContext run = makeRunContext(game, where, [handler] { return handler; });
        finishedOk = updateCompatLayer(run);
        done = true;
    });
    bool seen = false;
    while (!done && !seen) {
        seen = unpackedSoFar();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stage.join();
    EXPECT_TRUE(seen) << "nothing was unpacked before the download ended";
    EXPECT_FALSE(finishedOk);
    EXPECT_FALSE(unpackedSoFar());
    EXPECT_EQ(disk().wine, "old layer");
}

TEST_F(CompatLayerStage, WholeRunLaunchesTheLoaderFromTheExtractedLayer) {
    // A client that is already current, so the run goes from the layer
    // straight to the launch.
    server.setFile("/raw/download/version.txt", "1.0.7\n");
    test::writeFile(game / "client" / "download" / "version.txt", "1.0.7\n");

    auto handler = std::make_shared<RecordingHandler>();
    DownloadThread thread(handler, game, endpoints());
    thread.main();

    EXPECT_EQ(handler->stepMessages(), (std::vector<Message>{
                                           progress(0, 100, "Preparing"),
                                           progress(-1, 100, "Checking compatibility layer version"),
                                           progress(0, 100, "Extracting compatibility layer"),
                                           progress(-1, 100, "Checking client version"),
                                           progress(-1, 100, "Setting up the compatibility layer"),
                                           progress(100, 100, "Launching client"),
                                           finished(),
                                       }));
    const std::optional<test::StubRecord> record = test::readStubRecord(loaderRecord);
    ASSERT_TRUE(record.has_value()) << "the extracted wine/bin/wine64 was not started";
    EXPECT_EQ(record->workingDirectory, (game / "client").string());
    EXPECT_EQ(record->environment.at("WINEPREFIX"), (game / "wineprefix").string());
    // With a fresh prefix, set up for the new layer.
    Disk expected = installed();
    expected.prefix = "present";
    EXPECT_EQ(disk(), expected);
    EXPECT_EQ(test::readFile(game / ".launcher" / "prefix-ready"), kPublished);
}

}  // namespace
}  // namespace velmora::pipeline
