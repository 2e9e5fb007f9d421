/*
 * Writes and reads the layer file list. parseLayerFiles walks the text line by line: the first
 * three lines are fixed (header, base64 version, archive digest), and every later line is one
 * entry that must pass the size limits, the path rules, the parent-listed-first order and the
 * no-duplicate rule, or the whole list fails. layerFilesText writes the same shape back, so a
 * parsed list written again reads the same.
 */
#include "client/layer_files.h"

#include <set>

#include "client/release_statement.h"

namespace velmora::client {

namespace {

constexpr std::string_view kHeader = "velmora layer files 1";
constexpr std::size_t kMaxPathBytes = 4096;
constexpr std::size_t kMaxNameBytes = 255;

// Only lowercase hex of exactly 64 digits passes, so the same digest always has one spelling, and
// that spelling is the content's published name.
bool isSha256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool hasControlBytes(std::string_view text) {
    for (char c : text) {
        // The cast keeps bytes of 0x80 and above (UTF-8) out of the `< 0x20` test; only C0
        // controls and DEL are refused.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// Decimal, no leading zeros, at most kMaxLayerBytes.
std::optional<std::uint64_t> parseSize(std::string_view text) {
    // At most 15 digits: the largest, 999,999,999,999,999, cannot overflow the loop, and anything
    // that long already exceeds kMaxLayerBytes (2^40 = 1,099,511,627,776). "0" alone is allowed;
    // "07" is refused.
    if (text.empty() || text.size() > 15 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > kMaxLayerBytes) return std::nullopt;
    return value;
}

std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    // Stops after 8 fields: no kind takes more than 7, so a line with extra tabs still fails as
    // "not an entry" without splitting the rest. An empty line gives one empty field, so fields[0]
    // always exists.
    while (fields.size() < 8) {
        const std::size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
        if (tab == std::string_view::npos) break;
        at = tab + 1;
    }
    return fields;
}

std::string_view parentOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // "a/b/c" gives "a/b"; "c" gives an empty view, which stands for the top folder.
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

}  // namespace

std::string layerContentName(std::string_view sha256) { return std::string(sha256) + ".zst"; }

// Only "/" separates names here. A leading, trailing or doubled slash makes an empty name, so
// "/etc" and "a//b" are refused; a backslash is an ordinary byte.
std::optional<std::string> unsafeLayerPathReason(std::string_view path) {
    if (path.empty()) return "the path is empty";
    if (path.size() > kMaxPathBytes) return "the path is too long";
    if (hasControlBytes(path)) return "the path holds control bytes";
    std::size_t at = 0;
    while (true) {
        const std::size_t slash = path.find('/', at);
        const std::string_view name =
            path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        if (name.empty()) return "the path has an empty name";
        if (name == "." || name == "..") return "the path holds . or .. as a name";
        if (name.size() > kMaxNameBytes) return "a name in the path is too long";
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return std::nullopt;
}

std::string layerFilesText(const LayerFiles& files) {
    std::string text(kHeader);
    // The version is base64-encoded, so version bytes that hold line ends or tabs still take one
    // line.
    text += "\nversion " + encodeBase64(files.version) + "\narchive " + files.archiveSha256 + "\n";
    for (const LayerEntry& entry : files.entries) {
        switch (entry.kind) {
            case LayerEntry::Kind::Folder:
                text += "folder\t" + entry.path;
                break;
            case LayerEntry::Kind::File:
                text += "file\t" + entry.path + (entry.executable ? "\tx\t" : "\t-\t") + std::to_string(entry.size) +
                        "\t" + entry.sha256 + "\t" + std::to_string(entry.packedSize) + "\t" + entry.packedSha256;
                break;
            case LayerEntry::Kind::Link:
                text += "link\t" + entry.path + "\t" + entry.target;
                break;
        }
        text += '\n';
    }
    return text;
}

std::optional<LayerFiles> parseLayerFiles(std::string_view text, std::string* error) {
    std::size_t lineNumber = 0;
    const auto fail = [&](const std::string& why) -> std::optional<LayerFiles> {
        if (error) *error = lineNumber == 0 ? why : "line " + std::to_string(lineNumber) + ": " + why;
        return std::nullopt;
    };
    if (text.size() > kMaxLayerFilesBytes) return fail("the list is too large");
    // The required final "\n" means the find below always finds one, so `end` is never npos inside
    // the loop. Empty text skips the loop and fails as incomplete.
    if (!text.empty() && text.back() != '\n') return fail("the list does not end with a line end");

    LayerFiles files;
    // Both sets hold views into `text`, which stays alive for the whole call, so no path is copied
    // just to be looked up.
    std::set<std::string_view> folders;
    std::set<std::string_view> paths;
    std::uint64_t totalBytes = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        if (lineNumber == 1) {
            if (line != kHeader) return fail("not a layer file list");
            continue;
        }
        if (lineNumber == 2) {
            auto version = line.starts_with("version ") ? decodeBase64(line.substr(8)) : std::nullopt;
            if (!version) return fail("no version line");
            files.version = std::move(*version);
            continue;
        }
        if (lineNumber == 3) {
            if (!line.starts_with("archive ") || !isSha256Hex(line.substr(8))) return fail("no archive line");
            files.archiveSha256 = std::string(line.substr(8));
            continue;
        }
        // Checked before the entry is read, so a list with exactly kMaxLayerEntries entries passes
        // and one more fails.
        if (files.entries.size() >= kMaxLayerEntries) return fail("too many entries");
        const std::vector<std::string_view> fields = splitFields(line);
        LayerEntry entry;
        if (fields[0] == "folder" && fields.size() == 2) {
            entry.kind = LayerEntry::Kind::Folder;
        } else if (fields[0] == "file" && fields.size() == 7) {
            entry.kind = LayerEntry::Kind::File;
            if (fields[2] != "x" && fields[2] != "-") return fail("the mode is neither x nor -");
            entry.executable = fields[2] == "x";
            const auto size = parseSize(fields[3]);
            const auto packedSize = parseSize(fields[5]);
            if (!size || !packedSize) return fail("a size is not a number or too large");
            if (!isSha256Hex(fields[4]) || !isSha256Hex(fields[6])) return fail("a digest is not a SHA-256");
            entry.size = *size;
            entry.sha256 = std::string(fields[4]);
            entry.packedSize = *packedSize;
            entry.packedSha256 = std::string(fields[6]);
            // Both sizes count. Each is at most 2^40 and the running total was at most 2^40
            // before, so the sum cannot overflow before the check; a file of 2^39 bytes packed to
            // 2^39 + 1 already fails on its own.
            totalBytes += entry.size + entry.packedSize;
            if (totalBytes > kMaxLayerBytes) return fail("the files are too large in all");
        } else if (fields[0] == "link" && fields.size() == 3) {
            entry.kind = LayerEntry::Kind::Link;
            const std::string_view target = fields[2];
            // Only an empty, overlong, control-byte or leading-"/" target is refused; the target
            // is not run through the path rules.
            if (target.empty() || target.size() > kMaxPathBytes || hasControlBytes(target) || target[0] == '/') {
                return fail("the link target is empty, absolute or not plain text");
            }
            entry.target = std::string(target);
        } else {
            return fail("not an entry");
        }
        // The path is checked only after the kind and fields are accepted, so a malformed line
        // reports its field problem first.
        const std::string_view path = fields[1];
        if (auto why = unsafeLayerPathReason(path)) return fail(*why);
        const std::string_view parent = parentOf(path);
        // Only folder entries enter `folders`, so a file or link cannot be a parent: "a/b" fails
        // when "folder a" is missing or comes after it.
        if (!parent.empty() && !folders.contains(parent))
            return fail("the folder of " + std::string(path) + " is not listed before it");
        // `paths` covers all kinds, so a folder and a file with one path also count as a
        // duplicate.
        if (!paths.insert(path).second) return fail(std::string(path) + " is listed twice");
        if (entry.kind == LayerEntry::Kind::Folder) folders.insert(path);
        entry.path = std::string(path);
        files.entries.push_back(std::move(entry));
    }
    // Catches text that ends before the archive line, for example just the header line.
    if (lineNumber < 3) return fail("the list is incomplete");
    return files;
}

}  // namespace velmora::client
