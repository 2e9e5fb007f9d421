/*
 * Tests of the block index of a file: splitting it into fixed-size blocks with a weak and a strong
 * sum each, writing the index as text in two formats, reading it back, and refusing damaged text.
 * Most tests write seeded random bytes to a temporary folder and take them through indexFile,
 * formatBlockIndex and parseBlockIndex, then check the sums against sums computed afresh. The
 * rolling weak sum is checked against a plain recomputation at every position. Block size choice
 * and the index URL path are checked with fixed numbers.
 */
#include "client/block_index.h"

#include <gtest/gtest.h>

#include <string>

#include "net/content_digest.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace velmora::client {
namespace {

using test::randomBytes;

TEST(BlockIndex, WrittenIndexReadsBackWithTheFilesLengthAndDigest) {
    const test::TempDir dir;
    // 10 * 1024 + 123 bytes in 1024-byte blocks gives ten full blocks and a last one of 123 bytes,
    // so 11 blocks.
    const std::string bytes = randomBytes(10 * 1024 + 123, 1);
    test::writeFile(dir / "pack.dat", bytes);
    const platform::Result<BlockIndex> index = indexFile(dir / "pack.dat", 1024);
    ASSERT_TRUE(index.ok()) << index.error().description;
    EXPECT_EQ(index.value().blockCount(), 11U);
    EXPECT_EQ(index.value().blockLength(10), 123U);
    EXPECT_EQ(index.value().fileMd5Hex(), net::md5Hex(bytes));

    const std::string text = formatBlockIndex(index.value());
    // The text is one fixed header followed by one entry for each block, with nothing else.
    EXPECT_EQ(text.size(), kBlockIndexHeaderBytes + 11 * kBlockEntryBytes);
    const platform::Result<BlockIndex> parsed = parseBlockIndex(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().description;
    EXPECT_EQ(parsed.value().fileLength, bytes.size());
    EXPECT_EQ(parsed.value().blockSize, 1024U);
    EXPECT_EQ(parsed.value().weak, index.value().weak);
    EXPECT_EQ(parsed.value().strong, index.value().strong);
    EXPECT_EQ(parsed.value().fileMd5Hex(), net::md5Hex(bytes));
    // The last block's sums are over its own bytes.
    const auto* last = reinterpret_cast<const unsigned char*>(bytes.data()) + 10 * 1024;
    // The last block's sums are taken over its 123 bytes, with no padding up to 1024.
    EXPECT_EQ(parsed.value().weak[10], weakOf(weakSumOf(last, 123)));
    EXPECT_EQ(parsed.value().strong[10], parsed.value().strongOf(last, 123));
}

// Indexes of the first format, as an older tool wrote them, are still read,
// with their own strong digest; the tool writes the second.
TEST(BlockIndex, BothFormatsReadBackWithTheirOwnStrongDigest) {
    const test::TempDir dir;
    // 3 * 1024 + 5 bytes gives 4 blocks, the last of them 5 bytes long.
    const std::string bytes = randomBytes(3 * 1024 + 5, 3);
    test::writeFile(dir / "pack.dat", bytes);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // For each format: the 8-byte magic at the start of the text, the size of each entry, and the
    // bound every strong value must stay under.
    const struct {
        BlockIndexFormat format;
        std::string_view magic;
        std::size_t entryBytes;
        std::uint64_t strongLimit;
    } cases[] = {
        {BlockIndexFormat::Xxh3, "VLBLKIX2", 8, std::uint64_t{1} << 32},
        {BlockIndexFormat::First, "VLBLKIX1", 10, std::uint64_t{1} << 48},
    };
    for (const auto& c : cases) {
        const platform::Result<BlockIndex> index = indexFile(dir / "pack.dat", 1024, c.format);
        ASSERT_TRUE(index.ok()) << index.error().description;
        const std::string text = formatBlockIndex(index.value());
        EXPECT_EQ(text.substr(0, 8), c.magic);
        EXPECT_EQ(text.size(), kBlockIndexHeaderBytes + 4 * c.entryBytes);
        const platform::Result<BlockIndex> parsed = parseBlockIndex(text);
        ASSERT_TRUE(parsed.ok()) << parsed.error().description;
        EXPECT_EQ(parsed.value().format, c.format);
        EXPECT_EQ(parsed.value().strong, index.value().strong);
        // Writing a parsed index again must give back the same bytes.
        EXPECT_EQ(formatBlockIndex(parsed.value()), text);
        for (std::size_t i = 0; i < 4; ++i) {
            const std::uint64_t strong = strongOf(c.format, data + i * 1024, parsed.value().blockLength(i));
            EXPECT_EQ(parsed.value().strong[i], strong) << i;
            EXPECT_LT(strong, c.strongLimit);
        }
    }
    // The two digests differ: a launcher never confirms one with the other.
    EXPECT_NE(strongOf(BlockIndexFormat::Xxh3, data, 1024), strongOf(BlockIndexFormat::First, data, 1024));
}

// The weak sum is the polynomial plain * kWeakMultiplier + byte, wrapping at 2^64. rollWeakSum
// moves the window one byte by taking out data[at - 1] with the factor from weakOutFactor and
// taking in data[at + kWindow - 1]. Each position is checked against a fresh sum.
TEST(BlockIndex, TheRollingSumEqualsTheSumOfEachWindow) {
    const std::string bytes = randomBytes(5000, 2);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    constexpr std::size_t kWindow = 1024;
    // The sum as its definition gives it, for lengths of any remainder.
    for (const std::size_t size : {0, 1, 2, 3, 4, 5, 7, 1023, 1024, 4999}) {
        std::uint64_t plain = 0;
        for (std::size_t i = 0; i < size; ++i) plain = plain * kWeakMultiplier + data[i];
        EXPECT_EQ(weakSumOf(data, size), plain) << size;
    }
    const std::uint64_t out = weakOutFactor(kWindow);
    std::uint64_t sum = weakSumOf(data, kWindow);
    for (std::size_t at = 1; at + kWindow <= bytes.size(); ++at) {
        sum = rollWeakSum(sum, data[at - 1], data[at + kWindow - 1], out);
        ASSERT_EQ(sum, weakSumOf(data + at, kWindow)) << at;
    }
}

TEST(BlockIndex, BlockSizeGrowsWithTheFile) {
    // Up to 256 MiB the block size is 4096. One block beyond that it doubles to 8192, 4 GiB gives
    // 65536, and a 2^50-byte file stops at kLargestBlock.
    EXPECT_EQ(chooseBlockSize(8U << 20), 4096U);
    EXPECT_EQ(chooseBlockSize(256U << 20), 4096U);
    EXPECT_EQ(chooseBlockSize((256U << 20) + 4096), 8192U);
    EXPECT_EQ(chooseBlockSize(std::uint64_t{4} << 30), 65536U);
    EXPECT_EQ(chooseBlockSize(std::uint64_t{1} << 50), kLargestBlock);
    // The digest is lowercased in the path.
    EXPECT_EQ(blockIndexUrlPath("0123456789ABCDEF0123456789abcdef"),
              "download/blocks/0123456789abcdef0123456789abcdef");
}

// Headers that lie are refused, whatever the bytes behind them; counts come
// from the length and block size, never from the index.
TEST(BlockIndex, LyingOrDamagedIndexesAreRefused) {
    // 4096 bytes in 1024-byte blocks: four entries with fixed sums.
    BlockIndex good;
    good.fileLength = 4096;
    good.blockSize = 1024;
    good.weak.assign(4, 7);
    good.strong.assign(4, 9);
    const std::string valid = formatBlockIndex(good);
    ASSERT_TRUE(parseBlockIndex(valid).ok());

    // Overwrites the file length, a big-endian 64-bit value at bytes 8 to 15. For example, 5000
    // would need 5 blocks while only 4 entries follow.
    const auto withLength = [&](std::uint64_t length) {
        std::string text = valid;
        for (int i = 0; i < 8; ++i) text[8 + i] = static_cast<char>((length >> (56 - 8 * i)) & 0xFF);
        return text;
    };
    // Overwrites the block size, a big-endian 32-bit value at bytes 32 to 35.
    const auto withBlockSize = [&](std::uint32_t size) {
        std::string text = valid;
        for (int i = 0; i < 4; ++i) text[32 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFF);
        return text;
    };
    // The first-format magic placed over 8-byte entries is refused because that format would need
    // 4 * 10 bytes of entries rather than 4 * 8.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"header cut", valid.substr(0, 20)},
        {"wrong magic", "VLBLKIX3" + valid.substr(8)},
        {"entries of the first format", "VLBLKIX1" + valid.substr(8)},
        {"one entry missing", valid.substr(0, valid.size() - kBlockEntryBytes)},
        {"one byte too many", valid + "x"},
        {"length beyond the entries", withLength(5000)},
        {"huge length", withLength(~std::uint64_t{0})},
        {"too many blocks", withLength((kMostBlocks + 1) * 1024)},
        {"block size zero", withBlockSize(0)},
        {"block size not a power of two", withBlockSize(3000)},
        {"block size too small", withBlockSize(512)},
        {"block size too large", withBlockSize(kLargestBlock * 2)},
    };
    for (const auto& c : cases) {
        const platform::Result<BlockIndex> parsed = parseBlockIndex(c.bytes);
        EXPECT_FALSE(parsed.ok()) << c.what;
        if (!parsed.ok()) {
            // Every refusal has to say that it is about a block index.
            EXPECT_NE(parsed.error().description.find("block index"), std::string::npos) << c.what;
        }
    }
    // An empty file has no blocks: a header alone.
    EXPECT_TRUE(parseBlockIndex(withLength(0).substr(0, kBlockIndexHeaderBytes)).ok());
}

}  // namespace
}  // namespace velmora::client
