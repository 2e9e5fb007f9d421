#pragma once

#include <string>

namespace velmora::platform {

enum class HexCase { Lower, Upper };

// Appends the two hexadecimal digits of `byte`, high digit first.
inline void appendHexByte(std::string& text, unsigned char byte, HexCase letters = HexCase::Upper) {
    const char* digits = letters == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
}

}  // namespace velmora::platform
