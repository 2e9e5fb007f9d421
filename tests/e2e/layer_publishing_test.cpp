// The publisher's side of the layer by files: write-layer's list and
// contents, and sign-layer signing the list with the layer.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "client/layer_files.h"
#include "manifest/layer_publishing.h"
#include "manifest/release_signing.h"
#include "net/content_digest.h"
#include "pipeline/layer/layer_content.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace velmora::publisher {
namespace {

namespace fs = std::filesystem;
using client::LayerEntry;
using test::readFile;
using test::writeFile;

// Checks the publisher's side of the layer split into files. SetUp builds a small `wine` tree and
// a README beside it, packs both into `VO_CompatLayer.tar.xz` with the system tar, and writes the
// version text. The tests call `writeLayerFiles` on the server folder and read
// `VO_CompatLayerFiles.txt` back with the launcher's parser. Each entry is compared with the tree,
// and each published content with what the launcher would unpack. `signRelease` must sign that
// list together with the layer, and must refuse when the archive changed after the list was
// written. `pack` can be called again after a test edits the tree, so the archive matches the new
// tree.
class WriteLayer : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path wine = tree / "wine";
        writeFile(wine / "bin" / "wine64", "#!/bin/sh\n");
        // Mode 0755 makes wine64 the only executable file, so it is the only entry expected as
        // "file x".
        fs::permissions(wine / "bin" / "wine64", fs::perms(0755));
        // Two files with the same arguments to `test::pattern` share one content. That is why 4
        // files give 3 contents.
        writeFile(wine / "lib" / "a.so", test::pattern(200000, 1));
        writeFile(wine / "lib" / "copy.so", test::pattern(200000, 1));
        // An empty file still gets a file entry and a content of its own.
        writeFile(wine / "lib" / "empty", "");
        // The link target stays relative and inside the layer. The list must carry it verbatim as
        // "../lib/a.so".
        fs::create_symlink("../lib/a.so", wine / "bin" / "a-link");
        // An empty folder has no files, but it must still appear as a folder entry, and so must
        // its parent `share`.
        fs::create_directories(wine / "share" / "nothing");
        // Outside `wine`: not the layer's.
        writeFile(tree / "README", "not part of the layer");
        // README goes into the archive too, so the test can check that anything outside `wine` is
        // left out of the list.
        pack();
        // The trailing "\r\n" is kept byte for byte: the list's version and the signed statement's
        // version both compare against it.
        writeFile(macos / "VO_CompatLayerVersion.txt", "layer 1\r\n");
    }

    // tar runs with `tree` as its working folder, so members are stored as `wine/...` and
    // `README`. An ASSERT inside this void helper only returns from the helper, not from the test.
    void pack(const std::vector<std::string>& members = {"wine", "README"}) {
        // `cJf` writes an xz-compressed archive at that path, replacing the one from an earlier
        // call.
        std::vector<std::string> arguments{"cJf", (macos / "VO_CompatLayer.tar.xz").string()};
        arguments.insert(arguments.end(), members.begin(), members.end());
        fs::create_directories(macos);
        auto packed = platform::runAndWait("/usr/bin/tar", arguments, tree);
        ASSERT_TRUE(packed.ok() && packed.value() == 0);
    }

    // A list that fails to parse is reported by the EXPECT, and an empty LayerFiles is returned so
    // the caller's checks fail rather than crash.
    client::LayerFiles writtenList() {
        auto files = client::parseLayerFiles(readFile(macos / "VO_CompatLayerFiles.txt"));
        EXPECT_TRUE(files);
        return files.value_or(client::LayerFiles{});
    }

    test::TempDir temp;
    fs::path tree = temp / "tree";
    fs::path server = temp / "server";
    fs::path macos = server / "download" / "macos";
};

TEST_F(WriteLayer, ListsTheLayerAsTheLauncherUnpacksItAndPublishesEachContentOnce) {
    auto written = writeLayerFiles(server);
    ASSERT_TRUE(written.ok()) << written.error().description;
    // 4 files: wine64, a.so, copy.so, empty. 3 contents: wine64's bytes, the shared pattern and
    // the empty content. All 3 are new on a first run.
    EXPECT_EQ(written.value().files, 4u);
    EXPECT_EQ(written.value().contents, 3u);
    EXPECT_EQ(written.value().newContents, 3u);

    const client::LayerFiles files = writtenList();
    EXPECT_EQ(files.version, "layer 1\r\n");
    // The list records the archive's SHA-256. This is what ties a list to one archive.
    EXPECT_EQ(files.archiveSha256, net::sha256Hex(readFile(macos / "VO_CompatLayer.tar.xz")));
    std::map<std::string, std::string> kinds;
    for (const LayerEntry& entry : files.entries) {
        switch (entry.kind) {
            case LayerEntry::Kind::Folder:
                kinds[entry.path] = "folder";
                break;
            case LayerEntry::Kind::Link:
                kinds[entry.path] = "link " + entry.target;
                break;
            case LayerEntry::Kind::File: {
                kinds[entry.path] = entry.executable ? "file x" : "file -";
                // Entry paths are relative to `wine`, so the source file is read from `tree/wine`.
                const std::string content = readFile(tree / "wine" / entry.path);
                EXPECT_EQ(entry.size, content.size());
                EXPECT_EQ(entry.sha256, net::sha256Hex(content));
                // The published content unpacks, within its bounds, to the file.
                const fs::path packed = macos / "VO_CompatLayerFiles" / client::layerContentName(entry.sha256);
                EXPECT_EQ(entry.packedSize, fs::file_size(packed));
                EXPECT_EQ(entry.packedSha256, net::sha256Hex(readFile(packed)));
                const fs::path unpacked = temp / "unpacked";
                // The previous iteration's output is removed, so each unpack starts fresh. The
                // expected size and hash bound what `unpackLayerContent` accepts.
                fs::remove(unpacked);
                EXPECT_TRUE(pipeline::unpackLayerContent(packed, unpacked, entry.size, entry.sha256).ok());
                EXPECT_EQ(readFile(unpacked), content);
                break;
            }
        }
    }
    // README and the `wine` folder itself are absent. Only paths below `wine` are listed.
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"bin", "folder"},
                                                         {"bin/a-link", "link ../lib/a.so"},
                                                         {"bin/wine64", "file x"},
                                                         {"lib", "folder"},
                                                         {"lib/a.so", "file -"},
                                                         {"lib/copy.so", "file -"},
                                                         {"lib/empty", "file -"},
                                                         {"share", "folder"},
                                                         {"share/nothing", "folder"}}));

    // Again: the contents there are checked and kept; a damaged one is
    // written anew, and the list comes out the same.
    const std::string list = readFile(macos / "VO_CompatLayerFiles.txt");
    // This is the name of the content shared by a.so and copy.so. Overwriting it with garbage
    // damages one of the three contents.
    const fs::path damaged =
        macos / "VO_CompatLayerFiles" / client::layerContentName(net::sha256Hex(test::pattern(200000, 1)));
    writeFile(damaged, "garbage");
    auto again = writeLayerFiles(server);
    ASSERT_TRUE(again.ok()) << again.error().description;
    // Only the damaged content is written anew. The two intact ones are checked and kept, so
    // newContents is 1.
    EXPECT_EQ(again.value().newContents, 1u);
    EXPECT_EQ(readFile(macos / "VO_CompatLayerFiles.txt"), list);
}

TEST_F(WriteLayer, RefusesALayerTheLauncherWouldRefuseAndWritesNoList) {
    // From `wine/lib`, three `..` steps climb above the layer's root, so the link leaves the
    // layer.
    fs::create_symlink("../../../etc/passwd", tree / "wine" / "lib" / "out");
    pack();
    auto written = writeLayerFiles(server);
    ASSERT_FALSE(written.ok());
    // The error names the entry by its path in the archive, `wine/lib/out`.
    EXPECT_NE(written.error().description.find("wine/lib/out"), std::string::npos) << written.error().description;
    EXPECT_FALSE(fs::exists(macos / "VO_CompatLayerFiles.txt"));

    // With the bad link gone but bin/wine64 removed too, the layer is still refused, and again no
    // list appears.
    fs::remove(tree / "wine" / "lib" / "out");
    fs::remove(tree / "wine" / "bin" / "wine64");
    pack();
    EXPECT_FALSE(writeLayerFiles(server).ok());
    EXPECT_FALSE(fs::exists(macos / "VO_CompatLayerFiles.txt"));
}

TEST_F(WriteLayer, SignLayerSignsTheListWithTheLayerAndRefusesAStaleOne) {
    const fs::path keyFile = temp / "publisher.pem";
    // Writes the private key to `keyFile` and returns the public half used to verify below.
    auto publicKey = generateSigningKey(keyFile);
    ASSERT_TRUE(publicKey.ok());
    ASSERT_TRUE(writeLayerFiles(server).ok());
    auto signedRelease =
        signRelease(client::ReleaseKind::CompatLayer, keyFile, server, SignOptions{.release = 7, .newKey = false});
    ASSERT_TRUE(signedRelease.ok()) << signedRelease.error().description;
    // Signing the layer also signs its file list. The result names that list's statement file.
    ASSERT_TRUE(signedRelease.value().listStatementFile);
    EXPECT_EQ(*signedRelease.value().listStatementFile, macos / "VO_CompatLayerFiles.sig");

    const std::string list = readFile(macos / "VO_CompatLayerFiles.txt");
    // The list's statement is verified as its own release kind, CompatLayerFiles, not as
    // CompatLayer.
    const auto verified = client::verifyStatement(readFile(macos / "VO_CompatLayerFiles.sig"),
                                                  client::ReleaseKind::CompatLayerFiles, publicKey.value());
    ASSERT_TRUE(verified.statement) << verified.failure.why;
    EXPECT_EQ(verified.statement->release, 7u);
    EXPECT_EQ(verified.statement->version, "layer 1\r\n");
    // The statement binds the list's exact bytes through their SHA-256 and length, plus the
    // release number and version text.
    EXPECT_EQ(verified.statement->sha256, net::sha256Hex(list));
    EXPECT_EQ(verified.statement->length, list.size());

    // A new archive without a new list: nothing is signed.
    const std::string layerStatement = readFile(macos / "VO_CompatLayerVersion.sig");
    const std::string listStatement = readFile(macos / "VO_CompatLayerFiles.sig");
    // a.so is changed and repacked without running writeLayerFiles, so the list's archive hash no
    // longer matches the archive.
    writeFile(tree / "wine" / "lib" / "a.so", "changed");
    pack();
    auto stale =
        signRelease(client::ReleaseKind::CompatLayer, keyFile, server, SignOptions{.release = 8, .newKey = false});
    ASSERT_FALSE(stale.ok());
    // The refusal points the publisher at write-layer, and both earlier statements stay byte for
    // byte.
    EXPECT_NE(stale.error().description.find("write-layer"), std::string::npos) << stale.error().description;
    EXPECT_EQ(readFile(macos / "VO_CompatLayerVersion.sig"), layerStatement);
    EXPECT_EQ(readFile(macos / "VO_CompatLayerFiles.sig"), listStatement);
}

}  // namespace
}  // namespace velmora::publisher
