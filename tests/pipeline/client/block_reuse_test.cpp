#include "pipeline/client/block_reuse.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/file_descriptor.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace velmora::pipeline {
namespace {

using test::randomBytes;

struct Rebuilt {
    BlockReuse reuse;
    std::string bytes;  // what was written, '\0' elsewhere
};

// Indexes `newBytes`, rolls over `oldBytes` and fills in what is missing
// from `newBytes`: the result must be the new file exactly.
Rebuilt rebuild(const std::string& oldBytes, const std::string& newBytes, std::uint32_t blockSize,
                client::BlockIndexFormat format = client::BlockIndexFormat::Xxh3) {
    const test::TempDir dir;
    test::writeFile(dir / "old", oldBytes);
    test::writeFile(dir / "new", newBytes);
    const platform::Result<client::BlockIndex> index = client::indexFile(dir / "new", blockSize, format);
    EXPECT_TRUE(index.ok());
    Rebuilt rebuilt{{}, std::string(newBytes.size(), '\0')};
    const platform::FileDescriptor old(::open((dir / "old").c_str(), O_RDONLY | O_CLOEXEC));
    platform::Result<BlockReuse> reuse = reuseBlocks(
        old.get(), index.value(),
        [&](std::uint64_t from, std::uint64_t at, const unsigned char* data, std::size_t length) {
            EXPECT_LE(at + length, rebuilt.bytes.size());
            // The place named in the old file holds the bytes (a clone takes them from there).
            EXPECT_LE(from + length, oldBytes.size());
            EXPECT_EQ(oldBytes.compare(from, length, reinterpret_cast<const char*>(data), length), 0) << from;
            std::memcpy(rebuilt.bytes.data() + at, data, length);
            return platform::Status{};
        });
    EXPECT_TRUE(reuse.ok());
    rebuilt.reuse = std::move(reuse).value();
    for (std::size_t i = 0; i < rebuilt.reuse.missing.size(); ++i) {
        const net::ByteRange& range = rebuilt.reuse.missing[i];
        // In order, and neighbours joined.
        if (i > 0) {
            EXPECT_GT(range.first, rebuilt.reuse.missing[i - 1].end());
        }
        std::memcpy(rebuilt.bytes.data() + range.first, newBytes.data() + range.first, range.length);
    }
    return rebuilt;
}

std::uint64_t missingBytes(const BlockReuse& reuse) {
    std::uint64_t sum = 0;
    for (const net::ByteRange& range : reuse.missing) sum += range.length;
    return sum;
}

TEST(BlockReuse, ScatteredEditsAndAnInsertionCostOnlyTheirBlocks) {
    constexpr std::uint32_t kBlock = 4096;
    const std::string old = randomBytes(2 * 1024 * 1024 + 777, 3);
    std::string changed = old;
    // Ten scattered 10 KiB edits, then a 3000-byte insertion that moves
    // everything behind it off the block grid.
    for (int i = 0; i < 10; ++i) {
        const std::string edit = randomBytes(10 * 1024, 100 + i);
        changed.replace(static_cast<std::size_t>(i) * 200 * 1024 + 5000, edit.size(), edit);
    }
    changed.insert(1'500'001, randomBytes(3000, 42));
    // Indexes of both formats find the same blocks.
    for (const auto format : {client::BlockIndexFormat::Xxh3, client::BlockIndexFormat::First}) {
        const Rebuilt rebuilt = rebuild(old, changed, kBlock, format);
        EXPECT_EQ(rebuilt.bytes, changed);
        // Each edit touches at most 4 blocks; the insertion at most 2; the
        // short last block may have moved off its place but is found at the end.
        EXPECT_LE(missingBytes(rebuilt.reuse), (10 * 4 + 2) * kBlock);
        EXPECT_EQ(missingBytes(rebuilt.reuse) + rebuilt.reuse.reusedBytes, changed.size());
    }
}

TEST(BlockReuse, NothingInCommonOrNoOldBytesFetchesEverything) {
    const std::string next = randomBytes(100 * 1024 + 5, 4);
    for (const std::string& old : {randomBytes(100 * 1024, 5), std::string(), std::string(50, 'x')}) {
        const Rebuilt rebuilt = rebuild(old, next, 1024);
        EXPECT_EQ(rebuilt.bytes, next);
        ASSERT_EQ(rebuilt.reuse.missing.size(), 1U);
        EXPECT_EQ(rebuilt.reuse.missing[0], (net::ByteRange{0, next.size()}));
        EXPECT_EQ(rebuilt.reuse.reusedBytes, 0U);
    }
}

TEST(BlockReuse, RepeatedAndMovedBlocksAreAllFilled) {
    // Zero blocks many times over, blocks swapped, a short tail.
    std::string old = std::string(8 * 1024, '\0') + randomBytes(4 * 1024, 6) + randomBytes(4 * 1024, 7);
    std::string next = randomBytes(4 * 1024, 7) + std::string(16 * 1024, '\0') + randomBytes(4 * 1024, 6) + "tail";
    old += "tail";
    const Rebuilt rebuilt = rebuild(old, next, 1024);
    EXPECT_EQ(rebuilt.bytes, next);
    EXPECT_TRUE(rebuilt.reuse.missing.empty());
}

TEST(BlockReuse, AnUnreadableOldFileFails) {
    const test::TempDir dir;
    test::writeFile(dir / "new", randomBytes(4096, 8));
    const platform::Result<client::BlockIndex> index = client::indexFile(dir / "new", 1024);
    ASSERT_TRUE(index.ok());
    // A folder where the old file should be: reading it fails.
    const platform::FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const platform::Result<BlockReuse> reuse =
        reuseBlocks(folder.get(), index.value(),
                    [](std::uint64_t, std::uint64_t, const unsigned char*, std::size_t) { return platform::Status{}; });
    EXPECT_FALSE(reuse.ok());
}

}  // namespace
}  // namespace velmora::pipeline
