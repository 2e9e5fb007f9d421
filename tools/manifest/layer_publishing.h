#pragma once

// The compatibility layer's file list and contents, written beside its
// archive so that launchers holding an older layer fetch only what changed
// (see client/layer_files.h for the list's format).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/error.h"

namespace velmora::publisher {

// The zstd level contents are compressed with: slow to write once, small
// for every player who fetches them.
inline constexpr int kLayerContentLevel = 19;

struct WrittenLayer {
    std::filesystem::path list;
    std::size_t entries = 0;
    std::size_t files = 0;
    std::size_t contents = 0;       // distinct contents the list names
    std::size_t newContents = 0;    // of those, compressed by this run
    std::uint64_t bytes = 0;        // the files' sizes
    std::uint64_t packedBytes = 0;  // the distinct contents' compressed sizes
};

// Unpacks download/macos/VO_CompatLayer.tar.xz below the download server's
// folder `root` with the tar the launcher uses, checks the tree as the
// launcher does, and publishes below download/macos/ each content of its
// `wine` once, compressed, as VO_CompatLayerFiles/<SHA-256>.zst (contents
// already there are checked and kept), then the list VO_CompatLayerFiles.txt,
// replaced in one step. The archive is unpacked in the system's temporary
// folder ($TMPDIR). `progress`, when given, is told each file's path as it
// is done. A content already in `publishedContents` (the served folder's
// VO_CompatLayerFiles, when the release is staged elsewhere) is checked
// there and not written again.
platform::Result<WrittenLayer> writeLayerFiles(const std::filesystem::path& root,
                                               const std::function<void(const std::string&)>& progress = {},
                                               const std::filesystem::path& publishedContents = {});

}  // namespace velmora::publisher
