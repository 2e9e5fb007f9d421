/*
 * Gives the state files' local paths and the text rules the launcher and the publisher's tools
 * share: C-locale white-space stripping, which names can be published, and which manifest paths
 * may be used.
 */
#include "client/published_layout.h"

namespace velmora::client {

namespace {

// A manifest path splits on both the backslash and "/".
constexpr bool isSeparator(char c) { return c == kSeparator || c == '/'; }

}  // namespace

std::filesystem::path manifestFile() { return std::filesystem::path(kStateFolder) / kManifestFileName; }

std::filesystem::path versionFile() { return std::filesystem::path(kStateFolder) / kVersionFileName; }

// Removes white space everywhere, not only at the ends: " 1 2\r\n" becomes "12".
std::string stripWhitespace(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (!isCLocaleSpace(c)) {
            result.push_back(c);
        }
    }
    return result;
}

// Either byte would change the name when read back: white space is stripped and a backslash splits
// it into folders.
std::optional<std::string> unpublishableNameReason(std::string_view name) {
    for (char c : name) {
        if (isCLocaleSpace(c)) {
            return "it holds white space, which the launcher strips from manifest paths";
        }
        if (c == kSeparator) {
            return "it holds a backslash, which the launcher reads as a folder separator";
        }
    }
    return std::nullopt;
}

std::optional<std::string> unsafeManifestPathReason(std::string_view manifestPath) {
    if (manifestPath.empty()) {
        return "the path is empty";
    }
    for (char c : manifestPath) {
        const auto byte = static_cast<unsigned char>(c);
        // The cast keeps bytes of 0x80 and above out of the test, so UTF-8 names pass.
        if (byte < 0x20 || byte == 0x7F) {
            return "the path holds a control character";
        }
    }
    const auto isAsciiLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // Needs at least two bytes: "C:" and "c:x" are refused, while "C" alone passes this test.
    if (manifestPath.size() >= 2 && isAsciiLetter(manifestPath[0]) && manifestPath[1] == ':') {
        return "the path starts with a drive letter";
    }
    // Both separators count: a slash survives the mapping to a local path
    // just as a backslash does.
    bool namesAFile = false;
    std::size_t start = 0;
    // `<=` lets a trailing separator produce a final empty segment. "a\\..\\b" yields a, .., b and
    // is refused at "..", while ".\\" yields "." and "" and names no file.
    while (start <= manifestPath.size()) {
        std::size_t end = start;
        while (end < manifestPath.size() && !isSeparator(manifestPath[end])) {
            ++end;
        }
        const std::string_view segment = manifestPath.substr(start, end - start);
        if (segment == "..") {
            return "the path holds a \"..\" segment";
        }
        if (!segment.empty() && segment != ".") {
            namesAFile = true;
        }
        start = end + 1;
    }
    if (!namesAFile) {
        // Only separators and "." segments: it stands for the client folder itself.
        return "the path names no file";
    }
    return std::nullopt;
}

}  // namespace velmora::client
