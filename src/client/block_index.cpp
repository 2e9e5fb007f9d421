/*
 * Builds, reads and writes the block index of one file. The index holds, for each block, a 32-bit
 * weak polynomial sum and a strong hash, along with the file's length, its MD5 and the block size.
 * Two formats are told apart by their magic prefix and differ in entry size and strong hash.
 * indexFile reads a file block by block into a BlockIndex. formatBlockIndex writes it as magic,
 * header and big-endian entries, and parseBlockIndex checks the size and layout before reading it
 * back. weakSumOf and weakOutFactor work modulo 2^64 on kWeakMultiplier.
 */
#include "client/block_index.h"

#include <openssl/evp.h>

// Compiled in: no library to ship.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "net/content_digest.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/hex_digits.h"

namespace velmora::client {

namespace {

// Reads `size` bytes from `at`, with the first byte most significant. For example, the bytes 0x01
// 0x02 give 258. The caller must ensure the bytes exist.
std::uint64_t readBigEndian(std::string_view bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Writes the low `size` bytes of `value`, highest first; any higher bits are dropped.
void appendBigEndian(std::string& out, std::uint64_t value, std::size_t size) {
    for (std::size_t i = size; i > 0; --i) out += static_cast<char>((value >> ((i - 1) * 8)) & 0xFF);
}

platform::Error refused(const std::string& why) {
    return platform::Error{std::make_error_code(std::errc::bad_message), "the block index " + why};
}

std::size_t entryBytes(BlockIndexFormat format) {
    return format == BlockIndexFormat::First ? kFirstBlockEntryBytes : kBlockEntryBytes;
}

// Every entry is a 4-byte weak sum followed by the strong hash, so the strong part takes the rest
// of the entry.
std::size_t strongBytes(BlockIndexFormat format) { return entryBytes(format) - 4; }

bool isPowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The MD5 of some bytes, raw.
std::array<std::uint8_t, 16> md5Of(const unsigned char* data, std::size_t size) {
    std::array<std::uint8_t, 16> digest{};
    unsigned int length = 0;
    // If the digest call fails, the result is all zero bytes.
    if (EVP_Digest(data, size, digest.data(), &length, EVP_md5(), nullptr) != 1) digest.fill(0);
    return digest;
}

}  // namespace

// Only A to F are lowered; every other character is copied as it is. For example, "AB12" becomes
// the folder followed by "/ab12".
std::string blockIndexUrlPath(std::string_view contentMd5) {
    std::string path(kBlockIndexUrlFolder);
    path += '/';
    for (char c : contentMd5) path += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    return path;
}

// The last block is shorter than the rest. With fileLength 10000 and blockSize 4096, block 2
// starts at 8192 and is 1808 bytes long. The index i must be below the block count.
std::uint32_t BlockIndex::blockLength(std::size_t i) const {
    const std::uint64_t start = static_cast<std::uint64_t>(i) * blockSize;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(blockSize, fileLength - start));
}

std::string BlockIndex::fileMd5Hex() const {
    std::string hex;
    for (std::uint8_t byte : fileMd5) platform::appendHexByte(hex, byte, platform::HexCase::Lower);
    return hex;
}

// Starts at 4096 and doubles until the file fits in 65536 blocks or the largest size is reached.
// For a 1 GiB file, 4096 gives 262144 blocks and 8192 gives 131072, so the result is 16384 with
// exactly 65536 blocks.
std::uint32_t chooseBlockSize(std::uint64_t length) {
    constexpr std::uint64_t kMostChosenBlocks = 65536;
    std::uint32_t size = 4096;
    while (size < kLargestBlock && blockCountOf(length, size) > kMostChosenBlocks) size *= 2;
    return size;
}

// Rounds up: 10000 bytes in 4096-byte blocks is 3 blocks, and an empty file has 0. blockSize must
// not be zero.
std::uint64_t blockCountOf(std::uint64_t length, std::uint32_t blockSize) {
    return length / blockSize + (length % blockSize != 0 ? 1 : 0);
}

std::uint64_t weakSumOf(const unsigned char* data, std::size_t size) {
    // Four interleaved sums of every fourth byte, joined at the end: the
    // same value as the plain sum, without waiting on each multiplication.
    constexpr std::uint64_t kM2 = kWeakMultiplier * kWeakMultiplier;
    constexpr std::uint64_t kM4 = kM2 * kM2;
    const std::size_t head = size % 4;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < head; ++i) sum = sum * kWeakMultiplier + data[i];
    std::uint64_t lanes[4] = {0, 0, 0, 0};
    // Lane k takes the bytes at head + k, head + k + 4 and so on. Each step multiplies by M^4
    // because the lane's next byte lies four places further on.
    for (std::size_t i = head; i < size; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) lanes[k] = lanes[k] * kM4 + data[i + k];
    }
    const std::size_t rest = size - head;  // a multiple of 4
    // The head's sum moves past the rest; each lane sits 3 - k places from the end.
    std::uint64_t joined = 0;
    for (const std::uint64_t lane : lanes) joined = joined * kWeakMultiplier + lane;
    // The head's sum is shifted past the rest's bytes by M^rest. When the size is a multiple of 4,
    // the head is empty and the joined lanes are the whole sum.
    return head == 0 ? joined : sum * weakOutFactor(rest) + joined;
}

std::uint64_t strongOf(BlockIndexFormat format, const unsigned char* data, std::size_t size) {
    // XXH3 keeps its top 32 bits. Any other format keeps the first strongBytes bytes of the MD5,
    // read big-endian.
    if (format == BlockIndexFormat::Xxh3) return XXH3_64bits(data, size) >> 32;
    const std::array<std::uint8_t, 16> digest = md5Of(data, size);
    std::uint64_t strong = 0;
    for (std::size_t i = 0; i < strongBytes(format); ++i) strong = (strong << 8) | digest[i];
    return strong;
}

std::uint64_t BlockIndex::strongOf(const unsigned char* data, std::size_t size) const {
    return client::strongOf(format, data, size);
}

// Computes M^n modulo 2^64 by repeated squaring. For n = 5 (binary 101), factor picks up M and
// then M^4, giving M^5.
std::uint64_t weakOutFactor(std::size_t n) {
    std::uint64_t factor = 1;
    std::uint64_t power = kWeakMultiplier;
    for (; n > 0; n >>= 1) {
        if ((n & 1) != 0) factor *= power;
        power *= power;
    }
    return factor;
}

platform::Result<BlockIndex> parseBlockIndex(std::string_view bytes) {
    if (bytes.size() < kBlockIndexHeaderBytes) return refused("is not a block index");
    BlockIndex index;
    if (bytes.substr(0, kBlockIndexMagic.size()) == kBlockIndexMagic) {
        index.format = BlockIndexFormat::Xxh3;
    } else if (bytes.substr(0, kFirstBlockIndexMagic.size()) == kFirstBlockIndexMagic) {
        index.format = BlockIndexFormat::First;
    } else {
        return refused("is not a block index");
    }
    const std::size_t entry = entryBytes(index.format);
    // The header layout is: magic, file length at byte 8, MD5 at bytes 16 to 31, block size at
    // byte 32. formatBlockIndex writes the same order.
    index.fileLength = readBigEndian(bytes, 8, 8);
    for (std::size_t i = 0; i < index.fileMd5.size(); ++i) {
        index.fileMd5[i] = static_cast<std::uint8_t>(bytes[16 + i]);
    }
    index.blockSize = static_cast<std::uint32_t>(readBigEndian(bytes, 32, 4));
    if (!isPowerOfTwo(index.blockSize) || index.blockSize < kSmallestBlock || index.blockSize > kLargestBlock) {
        return refused("has an unusable block size " + std::to_string(index.blockSize));
    }
    const std::uint64_t count = blockCountOf(index.fileLength, index.blockSize);
    if (count > kMostBlocks) return refused("describes more than " + std::to_string(kMostBlocks) + " blocks");
    // count <= 2^20, so this cannot overflow.
    const std::uint64_t expectedSize = kBlockIndexHeaderBytes + count * entry;
    // A length check against the exact expected size means the entry loop below never reads past
    // the end.
    if (bytes.size() != expectedSize) {
        return refused("is " + std::to_string(bytes.size()) + " bytes long instead of " + std::to_string(expectedSize));
    }
    index.weak.reserve(count);
    index.strong.reserve(count);
    for (std::size_t at = kBlockIndexHeaderBytes; at < bytes.size(); at += entry) {
        index.weak.push_back(static_cast<std::uint32_t>(readBigEndian(bytes, at, 4)));
        index.strong.push_back(readBigEndian(bytes, at + 4, entry - 4));
    }
    return index;
}

std::string formatBlockIndex(const BlockIndex& index) {
    std::string out(index.format == BlockIndexFormat::First ? kFirstBlockIndexMagic : kBlockIndexMagic);
    const std::size_t strong = strongBytes(index.format);
    out.reserve(kBlockIndexHeaderBytes + index.weak.size() * (4 + strong));
    appendBigEndian(out, index.fileLength, 8);
    for (std::uint8_t byte : index.fileMd5) out += static_cast<char>(byte);
    appendBigEndian(out, index.blockSize, 4);
    // Only as many entries are written as both vectors hold.
    for (std::size_t i = 0; i < index.weak.size() && i < index.strong.size(); ++i) {
        appendBigEndian(out, index.weak[i], 4);
        appendBigEndian(out, index.strong[i], strong);
    }
    return out;
}

platform::Result<BlockIndex> indexFile(const std::filesystem::path& file, std::uint32_t blockSize,
                                       BlockIndexFormat format) {
    // O_NOFOLLOW refuses a symbolic link. O_NONBLOCK keeps opening a FIFO from waiting for a
    // writer, and the S_ISREG check then rejects it.
    const platform::FileDescriptor in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!in.valid() || ::fstat(in.get(), &info) != 0)
        return platform::makeErrnoError(errno, "Cannot read", file.string());
    if (!S_ISREG(info.st_mode)) return platform::makeErrnoError(EINVAL, "Cannot read", file.string());
    BlockIndex index;
    index.format = format;
    index.blockSize = blockSize != 0 ? blockSize : chooseBlockSize(static_cast<std::uint64_t>(info.st_size));
    if (!isPowerOfTwo(index.blockSize) || index.blockSize < kSmallestBlock || index.blockSize > kLargestBlock) {
        return platform::makeErrnoError(EINVAL, "Cannot index", file.string());
    }
    net::Md5 whole;
    std::vector<unsigned char> block(index.blockSize);
    for (;;) {
        // A whole block, or the file's last bytes.
        const ssize_t got = platform::readAt(in.get(), block.data(), block.size(), index.fileLength);
        if (got < 0) return platform::makeErrnoError(errno, "Cannot read", file.string());
        const auto filled = static_cast<std::size_t>(got);
        if (filled == 0) break;
        index.weak.push_back(weakOf(weakSumOf(block.data(), filled)));
        index.strong.push_back(index.strongOf(block.data(), filled));
        whole.update(block.data(), filled);
        index.fileLength += filled;
        // A read shorter than a block is taken as the file's end. An empty file produces no
        // entries and the MD5 of nothing.
        if (filled < block.size()) break;
    }
    // The block count is checked only after the whole file has been read and hashed.
    if (blockCountOf(index.fileLength, index.blockSize) > kMostBlocks) {
        return platform::makeErrnoError(EFBIG, "Cannot index", file.string());
    }
    const std::string hex = whole.hex();
    if (!whole.ok()) return platform::makeErrnoError(ENOMEM, "Cannot hash", file.string());
    // Two hex digits make each MD5 byte.
    for (std::size_t i = 0; i < index.fileMd5.size(); ++i) {
        index.fileMd5[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    }
    return index;
}

}  // namespace velmora::client
