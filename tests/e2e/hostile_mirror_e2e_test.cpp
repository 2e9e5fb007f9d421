// The console front-end against a hostile mirror: every archive below is
// made at test time by the real tar and served in place of the published
// one. Whatever the archive holds, the launcher ends with exit 0 and a
// correct installation or with exit 1 and a reason, nothing outside the game
// folder changes, and once the mirror serves good archives again the next
// run completes the installation.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "platform/process.h"
#include "support/stub_loader.h"
#include "support/temp_dir.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using test::readFile;

constexpr const char* kTop = "velmora-online-game-client-main";

struct HostileCase {
    const char* name;
    bool layer;  // the layer archive, else the client archive
    // Runs in a folder holding the published tree (wine/ for the layer, the
    // client's top folder for the client) with $1 a folder outside the game
    // folder; makes ../hostile.tar.xz (layer) or ../hostile.tar.gz (client).
    const char* script;
};

const HostileCase kCases[] = {
    // The layer.
    {"layer: a link out of the tree", true, "ln -s \"$1\" wine/evil && tar cJf ../hostile.tar.xz wine"},
    {"layer: a file written through a link", true,
     "ln -s \"$1\" wine/evil && tar cf ../hostile.tar wine && mkdir x && echo pwned > x/pwned && "
     "tar rf ../hostile.tar --transform 's,^x,wine/evil,' x/pwned && xz ../hostile.tar"},
    {"layer: absolute and .. names", true,
     "mkdir x && echo pwned > x/pwned && tar cPf ../hostile.tar wine && "
     "tar rPf ../hostile.tar --transform \"s|^x|$1|\" x/pwned && "
     "tar rPf ../hostile.tar --transform 's|^x|../../../../../../..'\"$1\"'|' x/pwned && xz ../hostile.tar"},
    {"layer: a hard link to a file outside", true,
     "ln \"$1/keep\" wine/keep && tar cJPf ../hostile.tar.xz wine \"$1/keep\" && rm wine/keep"},
    {"layer: a device", true, "mknod wine/null c 1 3 && tar cJf ../hostile.tar.xz wine"},
    {"layer: a FIFO", true, "mkfifo wine/pipe && tar cJf ../hostile.tar.xz wine"},
    {"layer: setuid and world-writable", true,
     "cp wine/bin/wine64 wine/bin/tool && chmod 6777 wine/bin/tool && tar cJf ../hostile.tar.xz wine"},
    {"layer: a planted client", true,
     "mkdir -p client/download && echo planted > client/download/version.txt && "
     "echo planted > client/download/client.txt && tar cJf ../hostile.tar.xz wine client"},
    {"layer: no loader", true, "rm wine/bin/wine64 && tar cJf ../hostile.tar.xz wine"},
    {"layer: not an archive", true, "echo 'not xz' > ../hostile.tar.xz"},
    // The client.
    {"client: a top-level link named client", false,
     "ln -s \"$1\" client && tar cf ../hostile.tar velmora-online-game-client-main client && mkdir x && "
     "echo pwned > x/pwned && tar rf ../hostile.tar --transform 's,^x,client,' x/pwned && gzip ../hostile.tar"},
    {"client: a loader beside the client", false,
     "mkdir -p wine/bin && printf '#!/bin/sh\\necho pwned > \"%s/pwned\"\\n' \"$1\" > wine/bin/wine64 && "
     "chmod 755 wine/bin/wine64 && tar czf ../hostile.tar.gz velmora-online-game-client-main wine"},
    {"client: a link in the tree and a file through it", false,
     "ln -s \"$1\" velmora-online-game-client-main/evil && tar cf ../hostile.tar velmora-online-game-client-main && "
     "mkdir x && echo pwned > x/pwned && "
     "tar rf ../hostile.tar --transform 's,^x,velmora-online-game-client-main/evil,' x/pwned && gzip ../hostile.tar"},
    {"client: a listed file that is a FIFO", false,
     "rm velmora-online-game-client-main/system64/Game.exe && "
     "mkfifo velmora-online-game-client-main/system64/Game.exe && tar czf ../hostile.tar.gz *"},
    {"client: a listed file that links to /dev/zero", false,
     "ln -sf /dev/zero velmora-online-game-client-main/system64/Game.exe && tar czf ../hostile.tar.gz *"},
    {"client: a hard link", false,
     "ln velmora-online-game-client-main/system64/Game.exe velmora-online-game-client-main/copy.exe && "
     "tar czf ../hostile.tar.gz *"},
    {"client: a device", false, "mknod velmora-online-game-client-main/null c 1 3 && tar czf ../hostile.tar.gz *"},
    {"client: setuid", false,
     "chmod 6777 velmora-online-game-client-main/system64/Game.exe && tar czf ../hostile.tar.gz *"},
    {"client: a misnamed top folder", false, "mv velmora-online-game-client-main other && tar czf ../hostile.tar.gz *"},
    {"client: absolute and .. names", false,
     "mkdir x && echo pwned > x/pwned && tar cf ../hostile.tar velmora-online-game-client-main && "
     "tar rPf ../hostile.tar --transform \"s|^x|$1|\" x/pwned && "
     "tar rPf ../hostile.tar --transform 's|^x|../../../../../../..'\"$1\"'|' x/pwned && gzip ../hostile.tar"},
    {"client: not an archive", false, "echo 'not gzip' > ../hostile.tar.gz"},
};

class HostileMirror : public ::testing::TestWithParam<HostileCase> {
protected:
    test::TempDir temp;
    fs::path gameFolder = temp / "game";
    fs::path outside = temp / "outside";
    fs::path stubRecord = temp / "stub-record.txt";
    Mirror mirror{temp / "mirror"};
    // Over 500 files, so that a first installation takes the client archive.
    FileTree files = makeClientFiles(520);

    RunResult run() { return runLauncher(gameFolder, mirror, temp.path(), stubRecord); }

    // Packs the hostile archive from a copy of what is published and serves
    // it in place of the published one.
    void serveHostile(const HostileCase& c) {
        const fs::path work = temp / "hostile";
        const fs::path tree = work / "tree";
        fs::create_directories(tree);
        if (c.layer) {
            test::writeStubLoader(tree / "wine" / "bin" / "wine64", stubRecord);
            test::writeFile(tree / "wine" / "VERSION", "hostile");
        } else {
            fs::copy(mirror.repository(), tree / kTop, fs::copy_options::recursive);
        }
        auto packed = platform::runAndWait("/bin/sh", {"-c", c.script, "sh", outside.string()}, tree);
        ASSERT_TRUE(packed.ok() && packed.value() == 0) << "the hostile archive could not be made";
        const fs::path archive = work / (c.layer ? "hostile.tar.xz" : "hostile.tar.gz");
        const fs::path served = c.layer ? temp / "mirror" / "download" / "macos" / "VO_CompatLayer.tar.xz"
                                        : fs::path((temp / "mirror").string() + mirror.archivePath());
        fs::rename(archive, served);
    }
};

TEST_P(HostileMirror, EndsCleanlyChangesNothingOutsideAndTheNextGoodRunInstalls) {
    const HostileCase& c = GetParam();
    test::writeFile(outside / "keep", "keep");
    const auto outsideBefore = snapshot(outside);
    mirror.publishCompatLayer("layer-1", "", stubRecord);
    mirror.publishClient(files);
    if (!c.layer) {
        // The layer is in place; only the client archive is hostile.
        mirror.publishClient(makeClientFiles(2));
        ASSERT_EQ(run().exitCode, 0);
        mirror.publishClient(files);
    } else {
        mirror.publishCompatLayer("layer-hostile", "", stubRecord);
    }
    serveHostile(c);

    const RunResult hostile = run();

    ASSERT_FALSE(hostile.killed);
    EXPECT_TRUE(hostile.exitCode == 0 || hostile.exitCode == 1) << hostile.exitCode;
    if (hostile.exitCode == 1) {
        EXPECT_NE(hostile.stderrText, "");
    }
    if (hostile.exitCode == 0) {
        // Taken: then it installed exactly what is published.
        EXPECT_EQ(filesNotMatching(gameFolder / "client", readFile(mirror.repository() / "download" / "client.txt")),
                  std::vector<std::string>{});
    }
    EXPECT_EQ(snapshot(outside), outsideBefore) << hostile.stderrText;
    EXPECT_FALSE(fs::exists(gameFolder / "client" / "download" / "version.txt") &&
                 readFile(gameFolder / "client" / "download" / "version.txt") == "planted\n");

    // The mirror is good again.
    mirror.publishCompatLayer("layer-2", "", stubRecord);
    mirror.publishClient(files);
    const RunResult next = run();
    ASSERT_EQ(next.exitCode, 0) << next.stderrText;
    EXPECT_EQ(next.stdoutLines.back(), "Launching client");
    EXPECT_EQ(filesNotMatching(gameFolder / "client", readFile(mirror.repository() / "download" / "client.txt")),
              std::vector<std::string>{});
    EXPECT_EQ(readFile(gameFolder / "CompatLayer_Version"), "layer-2");
    EXPECT_EQ(snapshot(outside), outsideBefore);
}

INSTANTIATE_TEST_SUITE_P(Archives, HostileMirror, ::testing::ValuesIn(kCases), [](const auto& info) {
    std::string name;
    for (const char ch : std::string(info.param.name)) {
        if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
    }
    return name;
});

}  // namespace
}  // namespace velmora::e2e
