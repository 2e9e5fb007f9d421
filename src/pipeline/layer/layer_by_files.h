#pragma once

// Internal to the pipeline: the compatibility layer updated by its files.
// From the published file list (client/layer_files.h) the new `wine` is
// built in a staging folder out of the installed files that are still right
// and the contents fetched for the others; the stage then puts it in place
// as it does the tree an archive unpacks to.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/layer_files.h"
#include "client/release_statement.h"
#include "pipeline/archive/archive_staging.h"
#include "platform/error.h"

namespace velmora::pipeline {

struct RunContext;

// Where fetched contents are kept until the update that needs them is done,
// so that a run cut short does not fetch them again.
std::filesystem::path layerContentsFolder(const std::filesystem::path& gameFolder);

// The published file list for the layer version `published`, when one can be
// used: a layer is installed (a first install takes the archive), the list
// is there, well formed and for this version, and, with the publisher's key
// (`statement` is then the layer's checked statement), signed for the same
// release and archive. Nothing otherwise, with the reason in `why`. The list
// is raced among `servers` (the first to arrive whole is tried first; one
// that does not come within a minute is given up); with the key, the list's
// statement may come from any of them. A list for another release (a
// cache's earlier copy, maybe) is asked for once more past the caches.
// Without the key, should it still be for another version, the version text
// is asked for past the caches too, and when that is the version the list
// names, the list is taken and `published` becomes that text.
std::optional<client::LayerFiles> fetchLayerFiles(RunContext& run, std::string& published,
                                                  const std::optional<client::ReleaseStatement>& statement,
                                                  const std::vector<std::string>& servers, std::string& why);

// Builds the layer `files` describe as `wine` in a new staging folder: the
// installed files of the same path, size and SHA-256 hard-linked (copied
// across file systems), every other content fetched through the run's batch
// and unpacked, the links made, and the whole tree checked as an unpacked
// archive is (links inside `wine`, the launcher's modes, the loader there).
// An error when the list cannot be followed through (a content that is
// missing or wrong, too little space, a tree the checks refuse).
// Contents come from the first of `servers` or, failing it, the others.
platform::Result<StagingFolder> stageLayerFromFiles(RunContext& run, const client::LayerFiles& files,
                                                    const std::vector<std::string>& servers);

}  // namespace velmora::pipeline
