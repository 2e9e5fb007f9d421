#pragma once

// The system's tar, which unpacks both the layer and the client archives.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/process.h"

namespace velmora::pipeline {

// The system's tar: /usr/bin/tar (GNU tar on Linux, bsdtar on macOS).
inline constexpr const char* kTar = "/usr/bin/tar";

// The tar that runs: kTar, unless a test chose another one to unpack with
// (bsdtar on Linux, as the Mac has it). Nothing in the launcher changes it.
const std::filesystem::path& tarProgram();
void useTarProgramForTests(const std::filesystem::path& program);

// The system's xz, which GNU tar also runs for an xz archive.
inline constexpr const char* kXz = "/usr/bin/xz";

// Starts tar with `arguments` in `workingDirectory`, its standard input fed
// by the caller (an archive read from "-" as it downloads).
platform::Result<platform::FedProcess> startTar(const std::vector<std::string>& arguments,
                                                const std::filesystem::path& workingDirectory);

// Starts tar to unpack an archive fed to its standard input, with the
// options `options` and tar's option for the archive's compression ("-z",
// "-J"). GNU tar copies an xz stream from its standard input to an xz of its
// own in 512-byte writes, which costs more than the download: such a stream
// goes through an xz started here instead (kXz), and tar reads the plain
// archive; its standard error joins tar's, and a failing xz fails the
// unpacking. bsdtar (the Mac's tar) decompresses as it reads, and gets the
// stream itself.
platform::Result<platform::FedProcess> startTarFed(std::vector<std::string> options, const char* compression,
                                                   const std::filesystem::path& workingDirectory);
// How a tar run ended: fine for status 0; else an error whose description is
// tar's last lines on standard error ("xz: (stdin): File format not
// recognized", "Wrote only 6656 of 10240 bytes", ...), bytes that are not
// UTF-8 written as \xNN, or its exit status when it said nothing.
platform::Status tarVerdict(const platform::Result<platform::ProcessOutcome>& ran);

}  // namespace velmora::pipeline
