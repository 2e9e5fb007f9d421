#pragma once

// The compatibility layer's file list: what the layer's archive unpacks to
// below its top folder `wine`, one entry per line, so that a launcher that
// holds an older layer fetches only the contents it lacks. The publisher's
// tool writes it beside the archive (`velmora-manifest write-layer`), and
// each file's content once, zstd-compressed, named by its SHA-256.
//
// The list is UTF-8 text; every line ends with "\n", fields are separated by
// one TAB:
//
//   velmora layer files 1
//   version <base64>        the exact bytes of VO_CompatLayerVersion.txt
//   archive <sha256>        of the VO_CompatLayer.tar.xz the list was made from
//   folder<TAB>PATH
//   file<TAB>PATH<TAB>MODE<TAB>SIZE<TAB>SHA256<TAB>PACKED_SIZE<TAB>PACKED_SHA256
//   link<TAB>PATH<TAB>TARGET
//
// PATH is relative to `wine`, its names separated by "/" (no empty name, no
// "." or "..", no control bytes, at most 4096 bytes). MODE is "x" for an
// executable file, "-" for any other. SIZE is the content's length in bytes,
// SHA256 its digest (64 lowercase hex digits); PACKED_SIZE and PACKED_SHA256
// are those of its zstd-compressed form, published as
// VO_CompatLayerFiles/<SHA256>.zst. TARGET is a link's relative target.
// Numbers are decimal without leading zeros. Every entry's folder is listed
// before it (the top folder itself is not listed), and no path is listed
// twice. Anything else makes the whole list invalid.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::client {

// Where the layer's version text, the list, its signed statement and the
// contents are published on the download server.
inline constexpr std::string_view kLayerVersionPath = "/download/macos/VO_CompatLayerVersion.txt";
inline constexpr std::string_view kLayerFilesPath = "/download/macos/VO_CompatLayerFiles.txt";
inline constexpr std::string_view kLayerFilesStatementPath = "/download/macos/VO_CompatLayerFiles.sig";
inline constexpr std::string_view kLayerContentsPath = "/download/macos/VO_CompatLayerFiles/";
// The published name of a content, below kLayerContentsPath.
std::string layerContentName(std::string_view sha256);

// The longest list read; anything longer is not a list.
inline constexpr std::size_t kMaxLayerFilesBytes = std::size_t{32} * 1024 * 1024;
// The most entries and the largest total of file sizes a list may name.
inline constexpr std::size_t kMaxLayerEntries = 1'000'000;
inline constexpr std::uint64_t kMaxLayerBytes = std::uint64_t{1} << 40;

struct LayerEntry {
    enum class Kind { Folder, File, Link };
    Kind kind = Kind::File;
    std::string path{};  // relative to `wine`, "/"-separated
    // Files only.
    bool executable = false;
    std::uint64_t size = 0;
    std::string sha256{};
    std::uint64_t packedSize = 0;
    std::string packedSha256{};
    // Links only.
    std::string target{};

    bool operator==(const LayerEntry&) const = default;
};

struct LayerFiles {
    std::string version{};        // exact bytes of the version text
    std::string archiveSha256{};  // of the archive it was made from
    std::vector<LayerEntry> entries{};

    bool operator==(const LayerFiles&) const = default;
};

// The list's text, as parseLayerFiles reads it back.
std::string layerFilesText(const LayerFiles& files);

// Reads a list; on failure, `error` (when given) says which line and why.
std::optional<LayerFiles> parseLayerFiles(std::string_view text, std::string* error = nullptr);

// Why a path may not stand in a list, or nothing when it may.
std::optional<std::string> unsafeLayerPathReason(std::string_view path);

}  // namespace velmora::client
