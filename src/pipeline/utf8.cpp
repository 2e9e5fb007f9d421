#include "pipeline/utf8.h"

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
    std::string shown;
    shown.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = sequenceLength(bytes, i);
        if (length == 0) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            shown += "\\x";
            platform::appendHexByte(shown, byte);
            ++i;
        } else {
            shown.append(bytes.substr(i, length));
            i += length;
        }
    }
    return shown;
}

}  // namespace velmora::pipeline
