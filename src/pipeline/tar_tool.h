#pragma once

// The system's tar, which unpacks both the layer and the client archives.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"

namespace velmora::pipeline {

inline constexpr const char* kTar = "/usr/bin/tar";

// Runs tar with `arguments` in `workingDirectory` and waits for it. Fails
// when it cannot be started (the description says why) or when it exits
// with a status other than 0: the description is then its last lines on
// standard error ("xz: (stdin): File format not recognized", "Wrote only
// 6656 of 10240 bytes", ...), bytes that are not UTF-8 written as \xNN, or
// its exit status when it said nothing.
platform::Status runTar(const std::vector<std::string>& arguments, const std::filesystem::path& workingDirectory);

}  // namespace velmora::pipeline
