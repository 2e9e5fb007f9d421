/*
 * Checks the client file list functions: the lenient parser for the installed list, the strict
 * parser for the published list, the fetch of the published text, the choice of files to download,
 * and the mapping of list paths to URLs, local paths and safety reasons. Most tests are tables
 * whose case name is printed on a mismatch. Each lenient case is parsed both from a string view
 * and from a stream, and the installed list is compared both by reading it from disk and by
 * parsing it whole. The two forms must agree, so a change to one reader must be made in the other
 * too.
 */
#include "client/client_manifest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora::client {
namespace {

using test::TempDir;

// A valid 32-digit lowercase hex digest. In the lenient table it fills a middle field, which the
// parser ignores. In the strict table it is a second, different-looking digest.
const std::string kPathDigest = "0123456789abcdef0123456789abcdef";

// A record is a line with at least three tab-separated fields: the path comes from the first and
// the digest from the third, and any fourth field is appended to the digest. Blanks are removed
// everywhere, a path keeps its first record, and the result is ordered by path. So
// "a\tx\tdead\tbeef" gives {"a", "deadbeef"}, and " a " in a later line is a repeat of "a" and is
// ignored.
TEST(ParseClientManifest, ReadsRecordsAsThePublishedFormatDefines) {
    struct Case {
        const char* name;
        std::string text;
        ClientManifest expected;
    };
    // Traced for the unsorted case: lines b2, a1, b3, c4, a5 keep a1, b2 and c4, because later b3
    // and a5 repeat paths already seen. They come out as a, b, c whatever the line order.
    const Case cases[] = {
        {.name = "empty", .text = "", .expected = {}},
        {.name = "one record, CR LF",
         .text = "Game.exe\t" + kPathDigest + "\taaaa\r\n",
         .expected = {{"Game.exe", "aaaa"}}},
        {.name = "last line without line feed",
         .text = "a\tx\t1\nb\\c.dat\tx\t2",
         .expected = {{"a", "1"}, {"b\\c.dat", "2"}}},
        {.name = "two fields and no tab are skipped",
         .text = "a\tdigest-only\nno tab at all\nb\tx\t2\n",
         .expected = {{"b", "2"}}},
        {.name = "blank and white-space lines add nothing",
         .text = "\n   \n\t \n\r\na\tx\t1\n\n",
         .expected = {{"a", "1"}}},
        {.name = "first line with a path wins",
         .text = "a\tx\tfirst\na\tx\tsecond\n a \tx\tthird\n",
         .expected = {{"a", "first"}}},
        {.name = "blanks in a path vanish",
         .text = "data\\my file.txt\tx\t1\n",
         .expected = {{"data\\myfile.txt", "1"}}},
        {.name = "a fourth field joins the third", .text = "a\tx\tdead\tbeef\n", .expected = {{"a", "deadbeef"}}},
        {.name = "path made of white space is an empty key", .text = " \tx\t1\n", .expected = {{"", "1"}}},
        {.name = "unsorted lines come out by path, the first of each kept",
         .text = "b\tx\t2\na\tx\t1\nb\tx\t3\nc\tx\t4\na\tx\t5\n",
         .expected = {{"a", "1"}, {"b", "2"}, {"c", "4"}}},
        {.name = "a path with blanks inside is the same path as without",
         .text = "d\\my file\tx\t1\nd\\myfile\tx\t2\n",
         .expected = {{"d\\myfile", "1"}}},
        {.name = "an HTTP error page has no record",
         .text = "<html>\n<body>404: Not Found</body>\n</html>\n",
         .expected = {}},
    };
    // Both overloads must give the same manifest for every case, including CR LF endings, a last
    // line without a line feed, and blank lines.
    for (const Case& c : cases) {
        EXPECT_EQ(parseClientManifest(std::string_view(c.text)), c.expected) << c.name << " (text)";
        std::istringstream stream(c.text);
        EXPECT_EQ(parseClientManifest(stream), c.expected) << c.name << " (stream)";
    }
}

// The entries are views into the parsed text: every copy must keep it alive,
// also when the text was short (held inside the string) and its source is gone.
TEST(ParseClientManifest, CopiesOutliveTheOriginal) {
    // Declared outside the block so that the parsed manifest and the string behind it are
    // destroyed before the checks read the copy.
    ClientManifest copy;
    {
        // "a b" loses its blank and becomes "ab", so the key differs from the text's own bytes.
        const ClientManifest parsed = ClientManifest::parse("b\tx\t2\na b\tx\t1\n");
        // Copy assignment must leave the copy with text of its own to view; the checks below run
        // after parsed is gone.
        copy = parsed;
    }
    EXPECT_EQ(copy, (ClientManifest{{"ab", "1"}, {"b", "2"}}));
    // at gives the digest of a present path and an empty string for an absent one, and does not
    // throw.
    EXPECT_EQ(copy.at("ab"), "1");
    EXPECT_EQ(copy.at("missing"), "");
    // Lookup matches whole paths only: "a" is a prefix of the key "ab", yet find gives end.
    EXPECT_EQ(copy.find("a"), copy.end());
}

// readLocalClientManifest reads download/client.txt under the given folder. A missing file and a
// folder in its place both yield an empty manifest, not an error.
TEST(ReadLocalClientManifest, ReadsTheInstalledFileOrGivesNothing) {
    TempDir dir;
    EXPECT_TRUE(readLocalClientManifest(dir.path()).empty()) << "missing file";

    // create_directories makes client.txt itself a folder, so the reader meets a directory where
    // the file should be.
    std::filesystem::create_directories(dir / "download" / "client.txt");
    EXPECT_TRUE(readLocalClientManifest(dir.path()).empty()) << "folder in place of the file";
    // The folder must go before writeFile can create a regular file at the same path.
    std::filesystem::remove(dir / "download" / "client.txt");

    // One CR LF line and one LF line, to show both endings parse; the backslash in "b\c" is kept
    // as written.
    test::writeFile(dir / "download" / "client.txt", "a\tx\t1\r\nb\\c\tx\t2\n");
    EXPECT_EQ(readLocalClientManifest(dir.path()), (ClientManifest{{"a", "1"}, {"b\\c", "2"}}));
}

// The published list is read strictly: a line the launcher cannot use would
// otherwise leave its file uninstalled or unchecked without a word.
TEST(ParsePublishedClientManifest, RefusesAListWithALineItCannotUse) {
    // Mixed-case hex is accepted, and the digest is kept exactly as written: the expected
    // manifests hold it with its upper-case letters.
    const std::string digest = "0123456789ABCDEF0123456789abcdef";
    // The same digits as digest but in lower case. One case treats the two as one content for one
    // file; in that case the expected entry is spelled "a\b" and carries this lowercase digest,
    // not the first-listed "a/b".
    const std::string lowerDigest = "0123456789abcdef0123456789abcdef";
    // A valid digest whose value differs from digest, used to make two spellings of one file
    // conflict.
    const std::string otherDigest = "ffffffffffffffffffffffffffffffff";
    struct Case {
        const char* name;
        std::string text;
        std::optional<ClientManifest> expected;  // nothing: refused
        std::string mentions{};                  // in the reason when refused
    };
    // Refusal reasons quote the 1-based line number and the offending line, with a tab shown as
    // \x09. "a!\b" sits between "a" and "a\c" to show that the conflict is found across unrelated
    // lines. "A" beside "a\b" is accepted, so the file-versus-folder check compares paths with
    // case. Either separator splits a path, and "." and empty segments are dropped, so "x/./y" and
    // ".\x\\y\z" are x then y, and x, y, then z. A line of only tabs and spaces counts as blank.
    // In the long-line case the reason holds at least 200 of the line's characters followed by an
    // ellipsis.
    const Case cases[] = {
        {.name = "records, blank lines and a last line without line feed",
         .text = "\n \t\r\na\tx\t" + digest + "\r\n\nb\\c\tx\t " + digest,
         .expected = ClientManifest{{"a", digest}, {"b\\c", digest}}},
        {.name = "empty list", .text = "", .expected = ClientManifest{}},
        {.name = "first line with a path wins",
         .text = "a\tx\t" + digest + "\na\tx\t" + kPathDigest + "\n",
         .expected = ClientManifest{{"a", digest}}},
        {.name = "two fields",
         .text = "a\tx\t" + digest + "\nb\t" + digest + "\n",
         .expected = std::nullopt,
         .mentions = "line 2 of the file list is malformed (it lacks its three tab-separated fields): \"b\\x09" +
                     digest + "\""},
        {.name = "no tab", .text = "just a path\n", .expected = std::nullopt, .mentions = "line 1"},
        {.name = "digest too short",
         .text = "a\tx\t" + digest.substr(1) + "\n",
         .expected = std::nullopt,
         .mentions = "its content digest is not 32 hexadecimal digits"},
        {.name = "digest not hexadecimal",
         .text = "a\tx\t" + digest.substr(1) + "g\n",
         .expected = std::nullopt,
         .mentions = "line 1"},
        {.name = "a fourth field",
         .text = "a\tx\t" + digest + "\t" + digest + "\n",
         .expected = std::nullopt,
         .mentions = "line 1"},
        {.name = "an HTTP error page",
         .text = "<html>\n404\n</html>\n",
         .expected = std::nullopt,
         .mentions = "line 1"},
        // A list that cannot exist as one folder tree.
        {.name = "a file and a folder of the same path",
         .text = "a\tx\t" + digest + "\na!\\b\tx\t" + digest + "\na\\c\tx\t" + digest + "\n",
         .expected = std::nullopt,
         .mentions = "the file list names \"a\" as a file and \"a\\c\" below it: no path can be both a file and a "
                     "folder"},
        {.name = "either separator counts, dot and empty segments do not",
         .text = "x/./y\tx\t" + digest + "\n.\\x\\\\y\\z\tx\t" + digest + "\n",
         .expected = std::nullopt,
         .mentions = "\"x/./y\" as a file and \".\\x\\\\y\\z\" below it"},
        {.name = "a file where the state files stand",
         .text = "download\tx\t" + digest + "\n",
         .expected = std::nullopt,
         .mentions = "\"download\" as a file and \"download\\client.txt\" below it"},
        {.name = "the state files themselves, and a name that differs only in case",
         .text = "download/client.txt\tx\t" + digest + "\nA\tx\t" + digest + "\na\\b\tx\t" + digest + "\n",
         .expected = ClientManifest{{"download/client.txt", digest}, {"A", digest}, {"a\\b", digest}}},
        // One file in several spellings: one entry, or two contents for it.
        {.name = "one file spelled with either separator, the same digest",
         .text = "a/b\tx\t" + digest + "\nc\tx\t" + digest + "\na\\b\tx\t" + lowerDigest + "\n.\\a//b\tx\t" + digest +
                 "\nd/e\tx\t" + digest + "\n./d/e\tx\t" + digest + "\n",
         .expected = ClientManifest{{"a\\b", lowerDigest}, {"c", digest}, {"d/e", digest}}},
        {.name = "one file spelled with either separator, different digests",
         .text = "c\tx\t" + digest + "\na\\b\tx\t" + digest + "\n\na/b\tx\t" + otherDigest + "\n",
         .expected = std::nullopt,
         .mentions = "lines 2 and 4 of the file list name one file as \"a\\b\" and \"a/b\" with different content "
                     "digests"},
        {.name = "one file in two other spellings, different digests",
         .text = "a//b\tx\t" + otherDigest + "\na/b\tx\t" + digest + "\n",
         .expected = std::nullopt,
         .mentions = "lines 1 and 2 of the file list name one file as \"a//b\" and \"a/b\""},
        // Found by fuzzing: white space with two tabs in it is a blank line,
        // not an entry with an empty path and digest.
        {.name = "a blank line of tabs", .text = "\t\t\t\n \t \t\r\n", .expected = ClientManifest{}},
        {.name = "an empty path",
         .text = " \tx\t" + digest + "\n",
         .expected = std::nullopt,
         .mentions = "line 1 of the file list is malformed (its path is empty)"},
        {.name = "a very long line is cut short in the reason",
         .text = std::string(100000, 'x') + "\n",
         .expected = std::nullopt,
         .mentions = std::string(200, 'x') + "...\""},
    };
    // SCOPED_TRACE tags every failure below with the case name, including ones raised by
    // ASSERT_EQ.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parsePublishedClientManifest(c.text);
        // The first check is whether the case was refused or accepted. On an unexpected refusal
        // the reason is printed, and ASSERT stops that case before value() or error() is used on
        // the wrong side.
        ASSERT_EQ(parsed.ok(), c.expected.has_value()) << (parsed.ok() ? "" : parsed.error().description);
        if (parsed.ok()) {
            EXPECT_EQ(parsed.value(), *c.expected);
        } else {
            // A refused case passes if its mentions text appears anywhere in the reason, so
            // wording around these fragments can change freely.
            EXPECT_NE(parsed.error().description.find(c.mentions), std::string::npos) << parsed.error().description;
        }
    }
}

// The text is fetched from clientRawBaseUrl plus "/download/client.txt" and returned byte for
// byte, CR LF included; parsing is left to the caller.
TEST(FetchRemoteClientManifestText, TheBytesAsTheyCameOrWhyNot) {
    test::TestServer server;
    Endpoints endpoints;
    endpoints.clientRawBaseUrl = server.url("/raw");
    // The limit for the file list is 1000 bytes here, so the 1001-byte answer below is exactly one
    // byte over it.
    endpoints.limits.fileListBytes = 1000;
    const std::string list = "a\tx\t1\r\nb\\c\tx\t2\r\n";
    server.setFile("/raw/download/client.txt", list);
    auto fetched = fetchRemoteClientManifestText(endpoints);
    ASSERT_TRUE(fetched.ok()) << fetched.error().description;
    EXPECT_EQ(fetched.value(), list);

    // A 404 is an error even when its body would parse as a record, and the error description must
    // name the status.
    server.setStatus("/raw/download/client.txt", 404, "a\tb\tc\n");
    fetched = fetchRemoteClientManifestText(endpoints);
    ASSERT_FALSE(fetched.ok());
    EXPECT_NE(fetched.error().description.find("404"), std::string::npos) << fetched.error().description;
    // One byte over the limit is refused, and the description gives the limit: "larger than 1000
    // bytes".
    server.setFile("/raw/download/client.txt", std::string(1001, 'x'));
    fetched = fetchRemoteClientManifestText(endpoints);
    ASSERT_FALSE(fetched.ok());
    EXPECT_NE(fetched.error().description.find("larger than 1000 bytes"), std::string::npos)
        << fetched.error().description;
}

// Takes the vector by value and returns it sorted, because changedClientFiles gives no particular
// order.
std::vector<std::string> sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The result lists the remote paths that are absent locally or whose local digest differs. Digests
// compare exactly, so "abcdef" against "ABCDEF" counts as changed, unlike the case-blind digest
// match in the strict parser. Paths compare with case too. Paths found only locally never appear.
TEST(ChangedClientFiles, ListsPublishedPathsMissingOrDifferentLocally) {
    struct Case {
        const char* name;
        ClientManifest remote;
        ClientManifest local;
        std::vector<std::string> expected;  // sorted; the order carries no meaning
    };
    const Case cases[] = {
        {.name = "both empty", .remote = {}, .local = {}, .expected = {}},
        {.name = "no local manifest",
         .remote = {{"a", "1"}, {"b", "2"}, {"c\\d", "3"}},
         .local = {},
         .expected = {"a", "b", "c\\d"}},
        {.name = "equal digests are left out",
         .remote = {{"a", "1"}, {"b", "2"}},
         .local = {{"a", "1"}, {"b", "2"}},
         .expected = {}},
        {.name = "different digest",
         .remote = {{"a", "1"}, {"b", "22"}},
         .local = {{"a", "1"}, {"b", "2"}},
         .expected = {"b"}},
        {.name = "case differs", .remote = {{"a", "abcdef"}}, .local = {{"a", "ABCDEF"}}, .expected = {"a"}},
        {.name = "local-only paths play no part",
         .remote = {{"a", "1"}},
         .local = {{"a", "1"}, {"gone.dll", "9"}},
         .expected = {}},
        {.name = "path case matters",
         .remote = {{"Data\\a", "1"}},
         .local = {{"data\\a", "1"}},
         .expected = {"Data\\a"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sorted(changedClientFiles(c.remote, c.local)), c.expected) << c.name;
    }
}

// The installed list read from disk piece by piece gives what parsing it
// whole gives, also across the pieces' edges.
TEST(ChangedClientFiles, ReadsTheInstalledListFromDiskAsAParseWould) {
    // Four published paths, including "long", which a later case matches against a multi-megabyte
    // digest.
    const ClientManifest remote{{"a", "1"}, {"b", "2"}, {"c\\d", "3"}, {"long", "4"}};
    struct Case {
        const char* name;
        std::optional<std::string> installed;  // nothing: no file
        std::vector<std::string> expected;
    };
    // 3 << 20 is 3,145,728 'x' bytes, one line that spans several of the reader's pieces.
    const std::string longPath(3 << 20, 'x');  // a line longer than the pieces
    // In the huge-line case, a1 and b2 are current. The huge path with digest 5 is not published
    // and so plays no part. "long" has the huge text as its digest instead of 4, and "c\d" is
    // absent, so both are listed. Expectations here are compared unsorted; they are given in path
    // order, which is the order they come out in.
    const Case cases[] = {
        {.name = "no installed list", .installed = std::nullopt, .expected = {"a", "b", "c\\d", "long"}},
        {.name = "all current, CR LF, no final line feed",
         .installed = "a\tx\t1\r\nb\tx\t2\r\nc\\d\tx\t3\r\nlong\tx\t4",
         .expected = {}},
        {.name = "the first line of a path decides",
         .installed = "a\tx\t9\na\tx\t1\nb\tx\t2\nb\tx\t9\nc\\d\tx\t3\nlong\tx\t4\n",
         .expected = {"a"}},
        {.name = "blanks inside fields vanish",
         .installed = " a \tx\t 1\nb\tx\t2\nc\\ d\tx\t3\nlo ng\tx\t4\n",
         .expected = {}},
        {.name = "a huge line between others",
         .installed = "a\tx\t1\n" + longPath + "\tx\t5\nb\tx\t2\nlong\tx\t" + longPath + "\n",
         .expected = {"c\\d", "long"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.installed) test::writeFile(dir / "download" / "client.txt", *c.installed);
        // The folder overload reads the file from disk in pieces; the next line checks it against
        // parsing the whole file, which must give the same list.
        EXPECT_EQ(changedClientFiles(remote, dir.path()), c.expected);
        EXPECT_EQ(changedClientFiles(remote, readLocalClientManifest(dir.path())), c.expected) << "parsed whole";
    }
}

// The URL is the base URL, a slash, and the path with backslashes turned into slashes. Bytes
// outside the unreserved and sub-delimiter sets are percent-encoded with upper-case hex, so
// "a#b?c%d.txt" becomes "a%23b%3Fc%25d.txt" and é (C3 A9) becomes %C3%A9. The local path uses the
// same slash conversion with no encoding. A leading backslash therefore yields "//" on both sides.
TEST(ClientFileMapping, TurnsManifestPathsIntoUrlsAndLocalPaths) {
    Endpoints endpoints;
    endpoints.clientRawBaseUrl = "https://raw.example.test/owner/repo/main";
    struct Case {
        const char* name;
        std::string path;
        std::string urlSuffix;    // after the base URL
        std::string localSuffix;  // after the client folder
    };
    const Case cases[] = {
        {.name = "state file",
         .path = "download\\client.txt",
         .urlSuffix = "/download/client.txt",
         .localSuffix = "/download/client.txt"},
        {.name = "leading backslash gives a doubled slash",
         .path = "\\Game.exe",
         .urlSuffix = "//Game.exe",
         .localSuffix = "//Game.exe"},
        {.name = "reserved characters",
         .path = "data\\a#b?c%d.txt",
         .urlSuffix = "/data/a%23b%3Fc%25d.txt",
         .localSuffix = "/data/a#b?c%d.txt"},
        {.name = "non-ASCII bytes",
         .path = "sons\\\xC3\xA9t\xC3\xA9.ogg",
         .urlSuffix = "/sons/%C3%A9t%C3%A9.ogg",
         .localSuffix = "/sons/\xC3\xA9t\xC3\xA9.ogg"},
        {.name = "unreserved and sub-delimiters stay",
         .path = "A-z_0.9~!$&'()*+,;=",
         .urlSuffix = "/A-z_0.9~!$&'()*+,;=",
         .localSuffix = "/A-z_0.9~!$&'()*+,;="},
        {.name = "gen-delimiters other than slash are encoded",
         .path = "a:b@c[d]",
         .urlSuffix = "/a%3Ab%40c%5Bd%5D",
         .localSuffix = "/a:b@c[d]"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clientFileUrl(endpoints, c.path), endpoints.clientRawBaseUrl + c.urlSuffix) << c.name;
        EXPECT_EQ(clientFileLocalPath("/games/client", c.path), "/games/client" + c.localSuffix) << c.name;
    }
}

// A path is refused when it is empty, when it is made only of separators and dots, when it has a
// ".." segment under either separator, or when it starts with a letter and a colon. It is also
// refused when it holds a control byte, 0x7F or NUL. Dots inside names, "." segments among real
// names, a leading separator, and a digit before a colon ("1:\x") are all allowed.
TEST(UnsafeManifestPathReason, RefusesPathsThatLeaveOrReplaceTheClientFolder) {
    struct Case {
        std::string path;
        bool unsafe;
    };
    const Case cases[] = {
        {.path = "Game.exe", .unsafe = false},
        {.path = "data\\maps\\a.map", .unsafe = false},
        {.path = "\\Game.exe", .unsafe = false},  // two slashes after the folder: still inside
        {.path = "a..b\\..c\\d..", .unsafe = false},
        {.path = "data\\.\\a", .unsafe = false},
        {.path = "1:\\x", .unsafe = false},
        {.path = "\xC3\xA9t\xC3\xA9", .unsafe = false},
        {.path = "", .unsafe = true},
        {.path = "\\", .unsafe = true},
        {.path = ".\\.", .unsafe = true},
        {.path = "..", .unsafe = true},
        {.path = "..\\evil.dll", .unsafe = true},
        {.path = "data\\..\\..\\evil.dll", .unsafe = true},
        {.path = "data/../evil.dll", .unsafe = true},
        {.path = "data\\..", .unsafe = true},
        {.path = "C:\\Windows\\evil.dll", .unsafe = true},
        {.path = "z:evil.dll", .unsafe = true},
        {.path = "a\x01"
                 "b",
         .unsafe = true},
        {.path = "a\x7F", .unsafe = true},
        {.path = std::string("a\0b", 3), .unsafe = true},
    };
    for (const Case& c : cases) {
        const auto reason = unsafeManifestPathReason(c.path);
        EXPECT_EQ(reason.has_value(), c.unsafe) << "path '" << c.path << "'";
        if (reason) {
            // A refusal must carry a non-empty reason; only its presence is checked, not its
            // wording.
            EXPECT_FALSE(reason->empty());
        }
    }
}

}  // namespace
}  // namespace velmora::client
