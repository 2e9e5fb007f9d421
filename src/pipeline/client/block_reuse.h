#pragma once

// Finds the blocks of a new file that an installed file already holds, at
// any offset, from the new file's block index (client/block_index.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "client/block_index.h"
#include "net/byte_range.h"
#include "platform/error.h"

namespace velmora::pipeline {

struct BlockReuse {
    // The new file's bytes still to fetch, in file order, neighbours joined.
    std::vector<net::ByteRange> missing;
    // The bytes found in the installed file and written.
    std::uint64_t reusedBytes = 0;
};

// Takes `length` bytes of the new file at `offset`, found in the installed
// file at `from`.
using BlockWriter = std::function<platform::Status(std::uint64_t from, std::uint64_t offset, const unsigned char* data,
                                                   std::size_t length)>;

// Reads the open regular file `oldFile` once from its start, rolling the
// index's weak checksum over it byte by byte; each candidate is confirmed
// with the strong digest, and each block of the new file that is found is
// given to `write` once, at its place in the new file and in the old one. Memory stays small
// whatever the file's size (a window of a few MiB). Fails when the old file
// cannot be read or `write` fails.
platform::Result<BlockReuse> reuseBlocks(int oldFile, const client::BlockIndex& index, const BlockWriter& write);

}  // namespace velmora::pipeline
