#pragma once

#include <string_view>

namespace velmora::pipeline {

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogate code
// points (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
// An empty text is valid.
bool isValidUtf8(std::string_view bytes);

}  // namespace velmora::pipeline
