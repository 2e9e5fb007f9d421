/*
 * Checks the layer file list: layerFilesText writes a fixed header line, then the version, the
 * archive digest, and one line per folder, file or link. parseLayerFiles must read that text back
 * to an equal LayerFiles, or return nothing and set a non-empty error. The refusal cases are built
 * by editing the sample's text, so each case differs from a valid list in just the way its name
 * says.
 */
#include "client/layer_files.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::client {
namespace {

// 64 lowercase hex digits, the length of a SHA-256 digest in hex; kOtherSha differs only in its
// digit.
const std::string kSha(64, 'a');
const std::string kOtherSha(64, 'b');

LayerFiles sample() {
    // The version holds a blank, the non-ASCII bytes C3 A9 and CR LF. The text form must carry
    // these through; the refusal case "version !" shows that the version field is read as base64.
    return LayerFiles{.version = "7.2 \xC3\xA9\r\n",
                      .archiveSha256 = kSha,
                      .entries = {
                          {.kind = LayerEntry::Kind::Folder, .path = "bin"},
                          {.kind = LayerEntry::Kind::File,
                           .path = "bin/wine64",
                           .executable = true,
                           .size = 123,
                           .sha256 = kSha,
                           .packedSize = 45,
                           .packedSha256 = kOtherSha},
                          {.kind = LayerEntry::Kind::Link, .path = "bin/wine", .target = "wine64"},
                          {.kind = LayerEntry::Kind::Folder, .path = "lib with spaces"},
                          {.kind = LayerEntry::Kind::File,
                           .path = "lib with spaces/empty",
                           .size = 0,
                           .sha256 = kSha,
                           .packedSize = 0,
                           .packedSha256 = kSha},
                      }};
}

// The round trip must reproduce every field, including the version's bytes and the executable
// flag.
TEST(LayerFiles, TheTextReadsBackAsTheList) {
    const LayerFiles files = sample();
    const std::string text = layerFilesText(files);
    EXPECT_EQ(text.substr(0, text.find('\n')), "velmora layer files 1");
    std::string error;
    const std::optional<LayerFiles> parsed = parseLayerFiles(text, &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(*parsed, files);
    // A list without entries is a layer of nothing but its top folder.
    EXPECT_TRUE(parseLayerFiles(layerFilesText(LayerFiles{.version = "v", .archiveSha256 = kSha})));
}

TEST(LayerFiles, AnythingButAWellFormedListIsRefused) {
    const std::string good = layerFilesText(sample());
    // Everything before the first entry line: the header, version and archive lines.
    const std::string head = good.substr(0, good.find("folder\tbin\n"));
    // Fields in order: kind, path, mode ("-" or "x"), size, digest, packed size, packed digest.
    const std::string file = "file\tbin/x\t-\t1\t" + kSha + "\t1\t" + kSha + "\n";
    // Replaces only the first occurrence. "\tx\t123\t" first occurs on the bin/wine64 line, the
    // only executable entry.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
    };
    // 1099511627776 is 2^40. A single file of that size is refused together with the sample's
    // 123-byte file, as the sizes beyond the bound in all; 2^40 + 1 is refused even alone. A
    // folder must be listed before anything inside it, and no path may appear twice, under either
    // the same kind or another.
    const Case cases[] = {
        {"empty", ""},
        {"an error page", "<html>Not Found</html>\n"},
        {"no line end at the end", good.substr(0, good.size() - 1)},
        {"carriage returns", replaced("folder\tbin\n", "folder\tbin\r\n")},
        {"no archive line", good.substr(0, good.find("archive "))},
        {"a version that is not base64", replaced("version ", "version !")},
        {"an unknown kind", good + "device\tbin/x\n"},
        {"a missing field", good + "file\tbin/x\t-\t1\t" + kSha + "\t1\n"},
        {"an extra field", good + "link\tbin/x\ty\tz\n"},
        {"an absolute path", good + "folder\t/bin/x\n"},
        {"a path going up", good + "folder\tbin/../../x\n"},
        {"a dot", good + "folder\tbin/./x\n"},
        {"an empty name", good + "folder\tbin//x\n"},
        {"a trailing slash", good + "folder\tbin/x/\n"},
        {"a control byte", good + "folder\tbin/x\x1by\n"},
        {"a folder not listed before", head + file + "folder\tbin\n"},
        {"a file as a folder", good + "folder\tbin/wine64/x\n"},
        {"a path listed twice", good + "folder\tbin\n"},
        {"a path listed twice as another kind", good + file + "link\tbin/x\ty\n"},
        {"a mode that is neither x nor -", replaced("\tx\t123\t", "\t7\t123\t")},
        {"a leading zero", replaced("\tx\t123\t", "\tx\t0123\t")},
        {"a negative size", replaced("\tx\t123\t", "\tx\t-1\t")},
        {"a size beyond the bound", replaced("\tx\t123\t", "\tx\t1099511627777\t")},
        {"sizes beyond the bound in all", good + "file\tbin/y\t-\t1099511627776\t" + kSha + "\t1\t" + kSha + "\n"},
        {"an upper-case digest", replaced("\t123\t" + kSha, "\t123\t" + std::string(64, 'A'))},
        {"a short digest", replaced("\t45\t" + kOtherSha, "\t45\t" + kOtherSha.substr(1))},
        {"an absolute link target", replaced("\twine64\n", "\t/usr/bin/wine64\n")},
        {"an empty link target", replaced("\twine64\n", "\t\n")},
    };
    for (const Case& c : cases) {
        std::string error;
        // Every refusal must also fill in error, so a caller can always report a reason.
        EXPECT_FALSE(parseLayerFiles(c.text, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

}  // namespace
}  // namespace velmora::client
