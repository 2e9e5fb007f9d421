#pragma once

#include <string>
#include <string_view>

namespace velmora::pipeline {

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogate code
// points (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
// An empty text is valid.
bool isValidUtf8(std::string_view bytes);

// `bytes` as UTF-8 text that loses nothing: every well-formed sequence is
// kept, every byte that is not part of one is shown as \xNN (two uppercase
// hexadecimal digits). Valid UTF-8 comes back unchanged.
std::string displayableUtf8(std::string_view bytes);

}  // namespace velmora::pipeline
