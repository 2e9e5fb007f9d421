#pragma once

// How the client repository is published, in one place for the launcher and
// the publisher's tools: where the state files stand, how a manifest path is
// written, and which paths and names a manifest may hold.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::client {

// The folder of the state files, below the client repository's root (on the
// server) and below the installed client (on disk).
inline constexpr std::string_view kStateFolder = "download";
// The manifest: one "path<TAB>path digest<TAB>content digest" line per file.
inline constexpr std::string_view kManifestFileName = "client.txt";
// The version text: the MD5 of the manifest's bytes.
inline constexpr std::string_view kVersionFileName = "version.txt";

// Between the folder names of a manifest path.
inline constexpr char kSeparator = '\\';

// The state files as manifest paths, as URL paths below the raw base, and as
// paths relative to the client folder.
inline constexpr std::string_view kManifestEntry = "download\\client.txt";
inline constexpr std::string_view kVersionEntry = "download\\version.txt";
inline constexpr std::string_view kManifestUrlPath = "download/client.txt";
inline constexpr std::string_view kVersionUrlPath = "download/version.txt";
// The signed release statement beside the version text (see
// release_statement.h); never listed in the manifest.
inline constexpr std::string_view kStatementFileName = "version.sig";
inline constexpr std::string_view kStatementUrlPath = "download/version.sig";
std::filesystem::path manifestFile();
std::filesystem::path versionFile();

// The white space the launcher strips from manifest fields and version texts:
// the "C" locale's (space, \t, \n, \v, \f, \r), spelled out so that the
// process locale can never widen the set (bytes of 0x80 and above are kept).
constexpr bool isCLocaleSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Removes every such byte, wherever it stands.
std::string stripWhitespace(std::string_view text);

// Why one file or folder name could not be published as written (the
// launcher would read it back as another name), or nothing when it can.
std::optional<std::string> unpublishableNameReason(std::string_view name);

// Why a manifest path must not be used (it is empty, holds a ".." segment,
// starts with a drive letter, or holds control bytes), or nothing when it is safe.
std::optional<std::string> unsafeManifestPathReason(std::string_view manifestPath);

}  // namespace velmora::client
