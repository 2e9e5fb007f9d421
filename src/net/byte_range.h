#pragma once

#include <cstdint>

namespace velmora::net {

// Bytes [first, first + length) of a file.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;

    std::uint64_t end() const { return first + length; }
    bool operator==(const ByteRange&) const = default;
};

}  // namespace velmora::net
