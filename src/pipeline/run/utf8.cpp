#include "pipeline/run/utf8.h"

#include <algorithm>
#include <cstddef>

#include "platform/hex_digits.h"

namespace velmora::pipeline {

namespace {

// The length of the well-formed sequence that starts at `i`, or 0 when the
// byte there starts none.
std::size_t sequenceLength(std::string_view bytes, std::size_t i) {
    const auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = byteAt(i);
    if (lead < 0x80) return 1;
    // The allowed range of the second byte narrows for the leads where a
    // wider one would admit an overlong form, a surrogate or a code point
    // above U+10FFFF; every later byte is a plain continuation byte.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else {
        return 0;  // a stray continuation byte, C0, C1 or F5..FF
    }
    if (bytes.size() - i < length) return 0;
    if (byteAt(i + 1) < low || byteAt(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byteAt(i + k) < 0x80 || byteAt(i + k) > 0xBF) return 0;
    }
    return length;
}

// The code point of the well-formed sequence of `length` bytes at `i`.
char32_t codePointAt(std::string_view bytes, std::size_t i, std::size_t length) {
    const auto byteAt = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t point = byteAt(i) & kLeadBits[length];
    for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (byteAt(i + k) & 0x3F);
    return point;
}

// Whether a terminal or a text view would act on `point` instead of showing
// it (see printableUtf8).
bool isNonPrinting(char32_t point) {
    return (point < 0x20 && point != U'\n') || (point >= 0x7F && point <= 0x9F) || point == 0x061C || point == 0x200E ||
           point == 0x200F || (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

// `bytes` with every byte of a sequence for which `spelledOut(point)` holds,
// and every byte that starts no well-formed sequence, shown as \xNN.
template <typename SpelledOut>
std::string shownUtf8(std::string_view bytes, SpelledOut&& spelledOut) {
    std::string shown;
    shown.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = sequenceLength(bytes, i);
        if (length != 0 && !spelledOut(codePointAt(bytes, i, length))) {
            shown.append(bytes.substr(i, length));
        } else {
            for (const char byte : bytes.substr(i, std::max<std::size_t>(length, 1))) {
                shown += "\\x";
                platform::appendHexByte(shown, static_cast<unsigned char>(byte));
            }
        }
        i += std::max<std::size_t>(length, 1);
    }
    return shown;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = sequenceLength(bytes, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string displayableUtf8(std::string_view bytes) {
    return shownUtf8(bytes, [](char32_t) { return false; });
}

std::string printableUtf8(std::string_view bytes) { return shownUtf8(bytes, isNonPrinting); }

}  // namespace velmora::pipeline
