// A server's block index of a large client file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/block_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto index = velmora::client::parseBlockIndex(bytes);
    if (!index.ok()) return 0;
    const auto& value = index.value();
    // What was taken must be what the bytes say, entry for entry.
    if (value.weak.size() != value.strong.size() ||
        value.weak.size() != velmora::client::blockCountOf(value.fileLength, value.blockSize) ||
        value.weak.size() > velmora::client::kMostBlocks || velmora::client::formatBlockIndex(value) != bytes) {
        std::abort();
    }
    if (value.blockCount() > 0 && value.blockLength(value.blockCount() - 1) == 0) std::abort();
    return 0;
}
