// The publisher's signing: keys, the statements for both kinds of release,
// and release numbers that only go up.

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "manifest/release_signing.h"
#include "manifest_tool_runner.h"
#include "net/content_digest.h"
#include "support/signing_key.h"
#include "support/temp_dir.h"

namespace velmora::publisher {
namespace {

namespace fs = std::filesystem;
using client::ReleaseKind;
using test::readFile;
using test::writeFile;

// The folder layout each kind of release is published in, with `covered`
// as the file the statement covers.
void publish(ReleaseKind kind, const fs::path& root, const std::string& version, const std::string& covered) {
    if (kind == ReleaseKind::Client) {
        writeFile(root / "download" / "version.txt", version);
        writeFile(root / "download" / "client.txt", covered);
    } else {
        writeFile(root / "download" / "macos" / "VO_CompatLayerVersion.txt", version);
        writeFile(root / "download" / "macos" / "VO_CompatLayer.tar.xz", covered);
    }
}

fs::path statementFile(ReleaseKind kind, const fs::path& root) {
    return kind == ReleaseKind::Client ? root / "download" / "version.sig"
                                       : root / "download" / "macos" / "VO_CompatLayerVersion.sig";
}

TEST(SigningKey, IsReadableByItsOwnerOnlyAndNeverReplaced) {
    test::TempDir temp;
    const fs::path keyFile = temp / "publisher.pem";
    auto publicKey = generateSigningKey(keyFile);
    ASSERT_TRUE(publicKey.ok()) << publicKey.error().description;
    EXPECT_EQ(publicKey.value().size(), 44u);  // base64 of 32 bytes
    struct stat info {};
    ASSERT_EQ(::stat(keyFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(publicKeyOf(keyFile).value(), publicKey.value());

    const std::string before = readFile(keyFile);
    auto again = generateSigningKey(keyFile);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().description.find("publisher.pem"), std::string::npos) << again.error().description;
    EXPECT_EQ(readFile(keyFile), before);

    writeFile(temp / "not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    EXPECT_FALSE(publicKeyOf(temp / "not-a-key.pem").ok());
    EXPECT_FALSE(publicKeyOf(temp / "missing.pem").ok());
}

TEST(SignRelease, StatementsCarryTheVersionAndTheCoveredFileAndVerifyWithThePublicKey) {
    test::TempDir temp;
    const fs::path keyFile = temp / "publisher.pem";
    const std::string publicKey = generateSigningKey(keyFile).value();
    const test::SigningKey stranger(9);

    for (const ReleaseKind kind : {ReleaseKind::Client, ReleaseKind::CompatLayer}) {
        SCOPED_TRACE(kind == ReleaseKind::Client ? "client" : "layer");
        const fs::path root = temp / (kind == ReleaseKind::Client ? "repo" : "server");
        const std::string covered(100000, 'z');
        publish(kind, root, "version one\r\n", covered);

        auto signedRelease = signRelease(kind, keyFile, root);
        ASSERT_TRUE(signedRelease.ok()) << signedRelease.error().description;
        EXPECT_EQ(signedRelease.value().statementFile, statementFile(kind, root));

        const auto verified = client::verifyStatement(readFile(statementFile(kind, root)), kind, publicKey);
        ASSERT_TRUE(verified.statement) << verified.failure.why;
        EXPECT_EQ(verified.statement->release, 1u);
        EXPECT_EQ(verified.statement->version, "version one\r\n");
        EXPECT_EQ(verified.statement->sha256, net::sha256Hex(covered));
        EXPECT_EQ(verified.statement->length, covered.size());
        EXPECT_FALSE(
            client::verifyStatement(readFile(statementFile(kind, root)), kind, stranger.publicKey()).statement);
    }
    // Missing files sign nothing.
    EXPECT_FALSE(signRelease(ReleaseKind::Client, keyFile, temp / "empty").ok());
    EXPECT_FALSE(fs::exists(statementFile(ReleaseKind::Client, temp / "empty")));
}

TEST(SignRelease, ReleaseNumbersOnlyGoUp) {
    test::TempDir temp;
    const fs::path keyFile = temp / "publisher.pem";
    ASSERT_TRUE(generateSigningKey(keyFile).ok());
    const fs::path root = temp / "repo";
    publish(ReleaseKind::Client, root, "v", "list");
    const fs::path statement = statementFile(ReleaseKind::Client, root);
    const auto release = [&] { return client::parseStatement(readFile(statement))->release; };

    ASSERT_TRUE(signRelease(ReleaseKind::Client, keyFile, root).ok());
    EXPECT_EQ(release(), 1u);
    ASSERT_TRUE(signRelease(ReleaseKind::Client, keyFile, root).ok());
    EXPECT_EQ(release(), 2u);
    ASSERT_TRUE(signRelease(ReleaseKind::Client, keyFile, root, SignOptions{.release = 10, .newKey = false}).ok());
    EXPECT_EQ(release(), 10u);
    // Signing the same release under its number again is harmless.
    const std::string before = readFile(statement);
    ASSERT_TRUE(signRelease(ReleaseKind::Client, keyFile, root, SignOptions{.release = 10, .newKey = false}).ok());
    EXPECT_EQ(readFile(statement), before);

    auto lower = signRelease(ReleaseKind::Client, keyFile, root, SignOptions{.release = 9, .newKey = false});
    ASSERT_FALSE(lower.ok());
    EXPECT_NE(lower.error().description.find("lower than release 10"), std::string::npos) << lower.error().description;
    EXPECT_EQ(readFile(statement), before);

    // Other content under the number already signed: launchers that installed
    // the first release 10 would refuse it, and a mirror could swap the two.
    for (const auto& [version, list] : {std::pair{"v2", "list"}, std::pair{"v", "list 2"}}) {
        publish(ReleaseKind::Client, root, version, list);
        auto same = signRelease(ReleaseKind::Client, keyFile, root, SignOptions{.release = 10, .newKey = false});
        ASSERT_FALSE(same.ok()) << version << " " << list;
        EXPECT_NE(same.error().description.find("Release 10 is the number of another release"), std::string::npos)
            << same.error().description;
        EXPECT_EQ(readFile(statement), before);
    }
    ASSERT_TRUE(signRelease(ReleaseKind::Client, keyFile, root).ok());
    EXPECT_EQ(release(), 11u);

    // A statement there that cannot be read gives no number to count on from.
    writeFile(statement, "garbage\n");
    EXPECT_FALSE(signRelease(ReleaseKind::Client, keyFile, root).ok());
    EXPECT_TRUE(signRelease(ReleaseKind::Client, keyFile, root, SignOptions{.release = 12, .newKey = false}).ok());
}

TEST(SignCommand, KeygenPrintsThePublicKeyAndSignPrintsTheRelease) {
    test::TempDir temp;
    const auto runTool = [&](const std::string& arguments) { return test::runManifestTool(temp.path(), arguments); };
    // The command signs a list only when the version text is the list's own.
    publish(ReleaseKind::Client, temp / "repo", net::md5Hex("list"), "list");
    publish(ReleaseKind::CompatLayer, temp / "server", "layer", "archive");

    auto [keygenStatus, keygenOutput] = runTool("keygen key.pem");
    EXPECT_EQ(keygenStatus, 0);
    EXPECT_EQ(keygenOutput, publicKeyOf(temp / "key.pem").value() + "\n");

    auto [signStatus, signOutput] = runTool("sign key.pem repo");
    EXPECT_EQ(signStatus, 0);
    const std::string keyLine =
        "Signed with the key whose public half is " + publicKeyOf(temp / "key.pem").value() + "\n";
    EXPECT_EQ(signOutput, "Signed release 1 in repo/download/version.sig\n" + keyLine);
    auto [layerStatus, layerOutput] = runTool("sign-layer key.pem server --release 5");
    EXPECT_EQ(layerStatus, 0);
    EXPECT_EQ(layerOutput, "Signed release 5 in server/download/macos/VO_CompatLayerVersion.sig\n" + keyLine);

    EXPECT_EQ(runTool("keygen key.pem").first, 1);
    EXPECT_EQ(runTool("sign-layer key.pem server --release 4").first, 1);
    EXPECT_EQ(runTool("sign-layer key.pem server --release 5").first, 0);
    publish(ReleaseKind::CompatLayer, temp / "server", "layer", "another archive");
    EXPECT_EQ(runTool("sign-layer key.pem server --release 5").first, 1);
    for (const char* usage : {"keygen", "sign key.pem", "sign key.pem repo --release", "sign key.pem repo --release x",
                              "sign key.pem repo --release 01", "sign-layer key.pem server 5"}) {
        EXPECT_EQ(runTool(usage).first, 2) << usage;
    }
}

}  // namespace
}  // namespace velmora::publisher
