#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace velmora::net {

// Compares byte strings and, on a mismatch, names the sizes and the first
// differing offset instead of printing megabytes of escaped bytes.
inline ::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto limit = std::min(actual.size(), expected.size());
    std::size_t offset = 0;
    while (offset < limit && actual[offset] == expected[offset]) ++offset;
    auto failure = ::testing::AssertionFailure() << "got " << actual.size() << " bytes, expected " << expected.size()
                                                 << ", first difference at " << offset;
    if (actual.size() < 200 && expected.size() < 200) failure << ": \"" << actual << "\" vs \"" << expected << "\"";
    return failure;
}

}  // namespace velmora::net
