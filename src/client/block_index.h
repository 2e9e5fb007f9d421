#pragma once

// Block indexes: what lets the launcher update a large client file by
// fetching only the blocks it does not already hold.
//
// For every client file of kIndexedFileBytes or more, the publisher's tool
// writes an index named by the file's content MD5 below download/blocks/ of
// the repository (download/blocks/<32 lowercase hex digits>). The launcher
// rolls the index's weak checksum over the installed copy, byte by byte, so
// that a block is found at any offset (also after an insertion moved it),
// confirms each candidate with the strong digest, and fetches only the byte
// ranges of the blocks it did not find. The result is checked against the
// manifest's MD5 like any download: an index that lies costs bandwidth,
// never a wrong file.
//
// Format (binary, integers big-endian):
//
//   offset  size  field
//   0       8     magic "VLBLKIX2" (or "VLBLKIX1", see below)
//   8       8     the file's length in bytes
//   16      16    the file's MD5 (raw bytes)
//   32      4     the block size: a power of two from 1 KiB to 16 MiB
//   36      8*N   per block, in file order: the weak rolling checksum
//                 (4 bytes) and the strong digest, the top 4 bytes of the
//                 block's 64-bit XXH3 hash
//
// N is not stored: it is ceil(length / block size), and the index must be
// exactly 36 + 8 * N bytes long. The last block may be shorter than the
// block size; its checksums are over its own bytes. N is at most kMostBlocks,
// and as a block is at least 1 KiB, an index is at most about 1 % of its
// file (a launcher never reads more than kMostIndexBytes).
//
// The first format, "VLBLKIX1", is read too: its entries are 10 bytes, the
// weak checksum and the first 6 bytes of the block's MD5. The tool writes
// the second, whose strong digest costs a fraction of MD5's time to check
// while rolling and whose index is a fifth smaller. A strong digest only
// confirms a candidate: the rebuilt file is checked against its MD5, so a
// block taken by a chance collision costs a fetch of the whole file, never
// a wrong file.
//
// The weak checksum of bytes b[0..n) is the top 32 bits of the polynomial
// sum of b[i] * kWeakMultiplier^(n-1-i) modulo 2^64 (bytes unsigned), which
// rolls one byte on in constant time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace velmora::client {

inline constexpr std::string_view kBlockIndexMagic = "VLBLKIX2";
inline constexpr std::string_view kFirstBlockIndexMagic = "VLBLKIX1";
inline constexpr std::size_t kBlockIndexHeaderBytes = 36;
inline constexpr std::size_t kBlockEntryBytes = 8;
inline constexpr std::size_t kFirstBlockEntryBytes = 10;
inline constexpr std::uint32_t kSmallestBlock = 1024;
inline constexpr std::uint32_t kLargestBlock = std::uint32_t{16} << 20;
inline constexpr std::uint64_t kMostBlocks = std::uint64_t{1} << 20;
inline constexpr std::size_t kMostIndexBytes = kBlockIndexHeaderBytes + kMostBlocks * kFirstBlockEntryBytes;
// Files this large and larger get an index.
inline constexpr std::uint64_t kIndexedFileBytes = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kWeakMultiplier = 0x100000001B3ULL;  // odd

// The folder of the indexes below the repository's root, as a URL path and
// as the manifest path prefix that `write` and `stage` skip.
inline constexpr std::string_view kBlockIndexUrlFolder = "download/blocks";
// "download/blocks/<md5 in lowercase>".
std::string blockIndexUrlPath(std::string_view contentMd5);

// The two formats: what the strong digest of a block is.
enum class BlockIndexFormat : std::uint8_t {
    First = 1,  // the first 6 bytes of the block's MD5
    Xxh3 = 2,   // the top 4 bytes of the block's XXH3-64
};

struct BlockIndex {
    BlockIndexFormat format = BlockIndexFormat::Xxh3;
    std::uint64_t fileLength = 0;
    std::array<std::uint8_t, 16> fileMd5{};
    std::uint32_t blockSize = 0;
    std::vector<std::uint32_t> weak;    // per block
    std::vector<std::uint64_t> strong;  // per block: the strong digest, big-endian

    // The strong digest of some bytes, in this index's format.
    std::uint64_t strongOf(const unsigned char* data, std::size_t size) const;

    std::size_t blockCount() const { return weak.size(); }
    // The length of block `i` (the last one may be shorter).
    std::uint32_t blockLength(std::size_t i) const;
    // Lowercase hexadecimal of fileMd5.
    std::string fileMd5Hex() const;
};

// The block size the tool picks for a file of `length` bytes: the smallest
// power of two from 4 KiB up that keeps the file within 65536 blocks
// (kLargestBlock at most).
std::uint32_t chooseBlockSize(std::uint64_t length);

// The number of blocks of a file of `length` bytes in blocks of `blockSize`.
std::uint64_t blockCountOf(std::uint64_t length, std::uint32_t blockSize);

// The weak checksum of some bytes (see above), and the strong digest of a
// format.
std::uint64_t weakSumOf(const unsigned char* data, std::size_t size);
inline std::uint32_t weakOf(std::uint64_t sum) { return static_cast<std::uint32_t>(sum >> 32); }
std::uint64_t strongOf(BlockIndexFormat format, const unsigned char* data, std::size_t size);

// kWeakMultiplier^n modulo 2^64: what rolls a window of n bytes on.
std::uint64_t weakOutFactor(std::size_t n);
// The window's sum after `out` leaves at its start and `in` joins at its end.
inline std::uint64_t rollWeakSum(std::uint64_t sum, unsigned char out, unsigned char in, std::uint64_t outFactor) {
    return sum * kWeakMultiplier - static_cast<std::uint64_t>(out) * outFactor + in;
}

// Reads an index, trusting nothing in it: wrong magic, a block size out of
// range or not a power of two, more blocks than kMostBlocks, or a size that
// is not exactly the one its length and block size give are refused with
// the reason. Counts are computed, never taken from the bytes.
platform::Result<BlockIndex> parseBlockIndex(std::string_view bytes);

// The index's bytes, as parseBlockIndex reads them.
std::string formatBlockIndex(const BlockIndex& index);

// Reads the regular file `file` once, in blocks of `blockSize` (0: the size
// chooseBlockSize picks), and indexes it in `format`.
platform::Result<BlockIndex> indexFile(const std::filesystem::path& file, std::uint32_t blockSize = 0,
                                       BlockIndexFormat format = BlockIndexFormat::Xxh3);

}  // namespace velmora::client
