#include "client/client_version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace velmora::launcher {
namespace {

using test::TempDir;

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
        {.name = "bytes of 0x80 and above", .input = "a\xC2\xA0 b\xC2\x85", .expected = "a\xC2\xA0" "b\xC2\x85"},
        {.name = "NUL is not white space", .input = std::string("a\0 b", 4), .expected = std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stripWhitespace(c.input), c.expected) << c.name;
    }
}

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

TEST(ReadLocalClientVersion, FolderInPlaceOfTheFileCountsAsMissing) {
    TempDir dir;
    std::filesystem::create_directories(dir / "download" / "version.txt");
    EXPECT_EQ(readLocalClientVersion(dir.path()), kVersionErrorMarker);
}

}  // namespace
}  // namespace velmora::launcher
