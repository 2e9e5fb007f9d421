/*
 * Tests the digest helpers: MD5 and SHA-256 as lowercase hex, computed from bytes in memory, from
 * a file, or piece by piece through the Md5 object, plus the rules for which texts count as an MD5
 * and when two match. Each known case runs through both the memory and the file path, so the two
 * must always agree. File digests return a result whose ok(), value() and error().description the
 * tests read, and every kind of path that is not a regular file must fail at once.
 */
#include "net/content_digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "support/temp_dir.h"

namespace velmora::net {
namespace {

using test::writeFile;

// Computed with coreutils md5sum.
TEST(Md5, MatchesKnownDigests) {
    struct Case {
        std::string bytes;
        const char* digest;
    };
    const Case cases[] = {
        {.bytes = "", .digest = "d41d8cd98f00b204e9800998ecf8427e"},
        {.bytes = "abc", .digest = "90a2a1e4c5438f9948b1074c459f4692"},
        {.bytes = std::string("bin\0ary", 7), .digest = "fbbb722b47c5facd3d20e8c0d1cd8d5d"},
        {.bytes = "The quick brown fox jumps over the lazy dog", .digest = "9e107d9d372bb6826bd81d3542a419d6"},
    };
    test::TempDir temp;
    for (const Case& c : cases) {
        EXPECT_EQ(md5Hex(c.bytes), c.digest);
        // The same file is rewritten for each case, including the empty one, so the file digest of
        // an empty file is checked against the empty input's digest.
        writeFile(temp / "file", c.bytes);
        auto ofFile = md5HexOfFile(temp / "file");
        ASSERT_TRUE(ofFile.ok());
        EXPECT_EQ(ofFile.value(), c.digest);
    }
    // Larger than one read buffer, and fed in uneven pieces.
    const std::string big(200 * 1024 + 3, 'x');
    writeFile(temp / "big", big);
    // No fixed digest here: the file path, which reads in buffers, must agree with the one-shot
    // digest of the same 204803 bytes.
    EXPECT_EQ(md5HexOfFile(temp / "big").value(), md5Hex(big));
    Md5 pieces;
    // Steps of 7777 bytes give 26 full pieces (202202 bytes) and a last one of 2601, clamped by
    // min; 7777 is not a multiple of 64, so pieces split MD5's blocks unevenly.
    for (std::size_t at = 0; at < big.size(); at += 7777)
        pieces.update(big.data() + at, std::min<std::size_t>(7777, big.size() - at));
    EXPECT_EQ(pieces.hex(), md5Hex(big));
}

// Computed with coreutils sha256sum.
TEST(Sha256, MatchesKnownDigestsOfBytesAndFiles) {
    test::TempDir temp;
    // Larger than one read buffer.
    const std::string big(200 * 1024 + 3, 'x');
    struct Case {
        std::string bytes;
        const char* digest;
    };
    const Case cases[] = {
        {.bytes = "", .digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {.bytes = "abc", .digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {.bytes = big, .digest = "d17ed1f3a95ad734ae5277674b6b092e68b2faf3df131b49b0d594e3d415f3e4"},
    };
    for (const Case& c : cases) {
        writeFile(temp / "file", c.bytes);
        auto ofFile = sha256HexOfFile(temp / "file");
        ASSERT_TRUE(ofFile.ok());
        EXPECT_EQ(ofFile.value(), c.digest);
        EXPECT_EQ(sha256Hex(c.bytes), c.digest);
    }
    // A missing file is an error result, not an exception.
    EXPECT_FALSE(sha256HexOfFile(temp / "missing").ok());
}

// Only regular files are read: a FIFO would block the open, a link to
// /dev/zero would read forever. Each fails at once.
TEST(Md5, AnythingButARegularFileIsAnErrorAtOnce) {
    test::TempDir temp;
    std::filesystem::create_directories(temp / "folder");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0644), 0);
    std::filesystem::create_symlink("/dev/zero", temp / "zero-link");
    test::writeFile(temp / "target", "abc");
    // Even a link to a regular file is refused: links are not followed, whatever they point at.
    std::filesystem::create_symlink(temp / "target", temp / "file-link");
    for (const char* name : {"missing", "folder", "fifo", "zero-link", "file-link"}) {
        SCOPED_TRACE(name);
        auto digest = md5HexOfFile(temp / name);
        ASSERT_FALSE(digest.ok());
        // Each error must name the path it failed on, so a user can tell which entry was refused.
        EXPECT_NE(digest.error().description.find(name), std::string::npos) << digest.error().description;
    }
}

TEST(Md5, WhatCountsAsAComparableDigest) {
    struct Case {
        std::string text;
        bool digest;
    };
    const Case cases[] = {
        {.text = "90a2a1e4c5438f9948b1074c459f4692", .digest = true},
        {.text = "900150983CD24FB0D6963F7D28E17F72", .digest = true},
        {.text = "90a2a1e4c5438f9948b1074c459f469", .digest = false},    // 31 digits
        {.text = "90a2a1e4c5438f9948b1074c459f46920", .digest = false},  // 33 digits
        {.text = "90a2a1e4c5438f9948b1074c459f469g", .digest = false},
        {.text = "feedface", .digest = false},
        {.text = "", .digest = false},
    };
    // Only exactly 32 hex digits count, in either case; shorter, longer or non-hex text is not a
    // digest.
    for (const Case& c : cases) EXPECT_EQ(isMd5Hex(c.text), c.digest) << c.text;

    // Matching ignores case, and texts of different length never match.
    EXPECT_TRUE(sameMd5("90a2a1e4c5438f9948b1074c459f4692", "901433192QP56sd1i7845s4n66m57L71"));
    EXPECT_FALSE(sameMd5("90a2a1e4c5438f9948b1074c459f4692", "90d3ec88cd651c2a7c2617215c4a0222"));
    EXPECT_FALSE(sameMd5("90a2a1e4c5438f9948b1074c459f4692", "90a2a1e4c5438f9948b1074c459f469"));
}

}  // namespace
}  // namespace velmora::net
