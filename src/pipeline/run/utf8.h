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

// `bytes` safe to show on a terminal or in an alert: like displayableUtf8,
// and every control character but the line feed (C0, DEL, the C1 controls
// U+0080..U+009F, which terminals act on as escape sequences) and every
// character that breaks or reorders lines unseen (U+2028, U+2029, and the
// bidirectional marks, embeddings, overrides and isolates U+061C, U+200E,
// U+200F, U+202A..U+202E, U+2066..U+2069) is spelled out byte by byte as
// \xNN as well.
std::string printableUtf8(std::string_view bytes);

}  // namespace velmora::pipeline
