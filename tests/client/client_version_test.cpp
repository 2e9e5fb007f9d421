/*
 * Checks how the installed version is read and compared with the published one. stripWhitespace
 * removes C-locale white space at any position. readLocalClientVersion takes the stripped first
 * line of download/version.txt, or kVersionErrorMarker when that file is missing, empty, or not a
 * small regular file; the same rule for client.txt yields an empty manifest. isClientUpToDate
 * strips the published text and compares it with the installed version. The fetch test requires
 * the raw bytes, or a reason that names the status or the size limit.
 */
#include "client/client_version.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <optional>
#include <string>

#include "client/client_manifest.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora::client {
namespace {

using test::TempDir;

// Only space, \t, \n, \v, \f and \r are removed, wherever they stand: "  1.2 .3\r\n" becomes
// "1.2.3", and a newline does not end the input. NUL and bytes of 0x80 and above are kept whatever
// the locale.
TEST(StripWhitespace, RemovesCLocaleSpaceEverywhereAndKeepsHighBytes) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {.name = "empty", .input = "", .expected = ""},
        {.name = "only white space", .input = " \t\n\v\f\r", .expected = ""},
        {.name = "around and inside", .input = "  1.2 .3\r\n", .expected = "1.2.3"},
        {.name = "two lines run together", .input = "1.0.7\n1.0.8\n", .expected = "1.0.71.0.8"},
        // U+00A0 (C2 A0) and U+0085 (C2 85) are white space in some locales, never here.
        {.name = "bytes of 0x80 and above",
         .input = "a\xC2\xA0 b\xC2\x85",
         .expected = "a\xC2\xA0"
                     "b\xC2\x85"},
        {.name = "NUL is not white space", .input = std::string("a\0 b", 4), .expected = std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stripWhitespace(c.input), c.expected) << c.name;
    }
}

// A missing or empty file gives the marker, while an empty first line followed by more text gives
// "", so the two outcomes stay distinct. A file holding the marker itself reads the same as a
// missing one.
TEST(ReadLocalClientVersion, TakesTheStrippedFirstLineOrTheMarker) {
    const std::string marker(kVersionErrorMarker);
    struct Case {
        const char* name;
        std::optional<std::string> file;  // nothing: no version file
        std::string expected;
    };
    const Case cases[] = {
        {.name = "missing file", .file = std::nullopt, .expected = marker},
        {.name = "empty file", .file = "", .expected = marker},
        {.name = "CR LF", .file = "1.0.7\r\n", .expected = "1.0.7"},
        {.name = "no final line feed", .file = "1.0.7", .expected = "1.0.7"},
        {.name = "second line ignored", .file = "1.0.7\nsomething else\n", .expected = "1.0.7"},
        {.name = "blanks inside", .file = " 1.0 .7 \n", .expected = "1.0.7"},
        {.name = "empty first line", .file = "\n1.0.7\n", .expected = ""},
        {.name = "the marker itself", .file = marker + "\n", .expected = marker},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.file) {
            test::writeFile(dir / "download" / "version.txt", *c.file);
        }
        EXPECT_EQ(readLocalClientVersion(dir.path()), c.expected) << c.name;
    }
}

// The installed state files are untrusted like everything on disk: what is
// not a regular file of sensible size counts as missing, so the update
// repairs it, and reading it never blocks or runs without end.
TEST(ReadLocalState, AnythingButASmallRegularFileCountsAsMissing) {
    namespace fs = std::filesystem;
    // A plain function pointer: the capture-free lambdas below convert to it. Each one makes one
    // unusable kind of file at the given path.
    struct Case {
        const char* name;
        void (*make)(const fs::path& file, const fs::path& elsewhere);
    };
    // A failed ASSERT_EQ inside a lambda returns only from that lambda, and the checks that follow
    // still run. 65 << 20 is 68,157,440 bytes. A link to a readable good file still counts as
    // missing, so the reader does not follow links.
    const Case cases[] = {
        {"a folder", [](const fs::path& file, const fs::path&) { fs::create_directories(file); }},
        {"a FIFO", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const fs::path& file, const fs::path&) { fs::create_symlink("/dev/zero", file); }},
        {"a link to a good file elsewhere",
         [](const fs::path& file, const fs::path& elsewhere) { fs::create_symlink(elsewhere, file); }},
        {"larger than any published text",
         [](const fs::path& file, const fs::path&) { test::writeFile(file, std::string(std::size_t{65} << 20, '1')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "download");
        // good.txt holds a usable version line, the target of the link case.
        test::writeFile(dir / "good.txt", "1.0.7\nsystem64/Game.exe\t" + std::string(32, 'a') + "\n");
        c.make(dir / "download" / "version.txt", dir / "good.txt");
        // The same bad kind of file replaces both state files, so both readers are tested against
        // it in one pass.
        c.make(dir / "download" / "client.txt", dir / "good.txt");
        EXPECT_EQ(readLocalClientVersion(dir.path()), kVersionErrorMarker);
        EXPECT_TRUE(readLocalClientManifest(dir.path()).empty());
    }
}

// Up to date means the stripped remote text equals the installed version. This is never true when
// the installed side is missing or is the marker, even if the remote text also strips to the
// marker or to "". It is true when both are empty lines. Stripping joins lines, so
// "1.0.7\n1.0.8\n" matches an installed "1.0.71.0.8" but not an installed "1.0.7".
TEST(IsClientUpToDate, ComparesThePublishedAndTheInstalledVersion) {
    const std::string marker(kVersionErrorMarker);
    struct Case {
        const char* name;
        std::string remote;
        std::optional<std::string> local;  // nothing: no version file
        bool upToDate;
    };
    const Case cases[] = {
        {.name = "CR LF on the server", .remote = "1.0.7\r\n", .local = "1.0.7\n", .upToDate = true},
        {.name = "only the first local line counts", .remote = "1.0.7", .local = "1.0.7\nnotes\n", .upToDate = true},
        {.name = "two remote lines run together", .remote = "1.0.7\n1.0.8\n", .local = "1.0.71.0.8", .upToDate = true},
        {.name = "two remote lines against the first",
         .remote = "1.0.7\n1.0.8\n",
         .local = "1.0.7\n",
         .upToDate = false},
        {.name = "blanks around and inside", .remote = " 1.0 .7 \n", .local = "1.0.7", .upToDate = true},
        {.name = "different version", .remote = "1.0.8", .local = "1.0.7", .upToDate = false},
        {.name = "case matters", .remote = "abc", .local = "ABC", .upToDate = false},
        {.name = "nothing installed", .remote = "", .local = std::nullopt, .upToDate = false},
        {.name = "the marker on both sides", .remote = marker, .local = marker + "\r\n", .upToDate = false},
        {.name = "both empty", .remote = "\n", .local = "\n", .upToDate = true},
        {.name = "empty first local line", .remote = "1.0.7", .local = "\n1.0.7\n", .upToDate = false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.local) {
            test::writeFile(dir / "download" / "version.txt", *c.local);
        }
        EXPECT_EQ(isClientUpToDate(c.remote, dir.path()), c.upToDate) << c.name;
    }
}

// The version text is fetched from the base URL plus "/download/version.txt" and returned with its
// blanks and CR LF untouched, within a 100-byte limit. An endless body must be cut off at that
// limit and reported, not read forever.
TEST(FetchRemoteClientVersionText, TheBytesAsTheyCameOrWhyNot) {
    test::TestServer server;
    Endpoints endpoints;
    endpoints.clientRawBaseUrl = server.url("/raw");
    endpoints.limits.versionTextBytes = 100;
    server.setFile("/raw/download/version.txt", " 1.0.7\r\n");
    auto fetched = fetchRemoteClientVersionText(endpoints);
    ASSERT_TRUE(fetched.ok()) << fetched.error().description;
    EXPECT_EQ(fetched.value(), " 1.0.7\r\n");

    // An error page is not a version, and neither is an endless answer.
    server.setStatus("/raw/download/version.txt", 404, "404: Not Found\n");
    fetched = fetchRemoteClientVersionText(endpoints);
    ASSERT_FALSE(fetched.ok());
    EXPECT_NE(fetched.error().description.find("404"), std::string::npos) << fetched.error().description;
    server.setEndless("/raw/download/version.txt", "1.0.7");
    fetched = fetchRemoteClientVersionText(endpoints);
    ASSERT_FALSE(fetched.ok());
    EXPECT_NE(fetched.error().description.find("larger than 100 bytes"), std::string::npos)
        << fetched.error().description;
}

// The HTTPS test server's certificate is accepted only because caFile points the fetch at the test
// authority.
TEST(FetchRemoteClientVersionText, TrustsTheEndpointsCertificateAuthority) {
    test::TestServer server(test::TestServer::Scheme::Https);
    server.setFile("/raw/download/version.txt", "1.0.7\n");
    Endpoints endpoints;
    endpoints.clientRawBaseUrl = server.url("/raw");
    endpoints.caFile = test::TestServer::caFile();
    const auto fetched = fetchRemoteClientVersionText(endpoints);
    ASSERT_TRUE(fetched.ok()) << fetched.error().description;
    EXPECT_EQ(fetched.value(), "1.0.7\n");
}

}  // namespace
}  // namespace velmora::client
