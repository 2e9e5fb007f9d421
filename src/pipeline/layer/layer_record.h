#pragma once

// Internal to the pipeline: the launcher's own record of the installed
// compatibility layer, every entry of `wine` with each file's size and
// SHA-256, kept in the launcher's folder (game_folder::kLayerRecord) in the
// published file list's format (client/layer_files.h; a file's packed fields
// repeat its own). Written whenever a layer is installed, by either path,
// before its marker; read as untrusted.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/layer_files.h"
#include "platform/error.h"

namespace velmora::pipeline {

// Describes the tree below `wineFolder` (never following a link) for the
// layer version `version`.
platform::Result<client::LayerFiles> describeLayer(const std::filesystem::path& wineFolder, const std::string& version);

// Writes the record for the layer `files` describe, flushed.
platform::Status recordLayer(const std::filesystem::path& gameFolder, const client::LayerFiles& files);

// The record, when there is a well-formed one for `version`.
std::optional<client::LayerFiles> readLayerRecord(const std::filesystem::path& gameFolder, const std::string& version);

// The entries of `files` that the tree below `wineFolder` does not hold as
// listed: a folder that is not a folder, a file that is missing, a link or
// of another size, content or executable bit, a link that is not that link.
std::vector<std::string> damagedLayerEntries(const std::filesystem::path& wineFolder, const client::LayerFiles& files);

}  // namespace velmora::pipeline
