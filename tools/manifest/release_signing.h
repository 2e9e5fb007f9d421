#pragma once

// The publisher's signing key and the signed release statements it makes
// (see client/release_statement.h for their format).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "client/release_statement.h"
#include "platform/error.h"

namespace velmora::publisher {

// Makes an Ed25519 key pair, writes the private key to `keyFile` (PKCS#8
// PEM, mode 0600; an existing file is never replaced) and returns the public
// key as the launcher's build takes it: base64 of its raw 32 bytes.
platform::Result<std::string> generateSigningKey(const std::filesystem::path& keyFile);

// The public key (base64 of the raw 32 bytes) of the private key in `keyFile`.
platform::Result<std::string> publicKeyOf(const std::filesystem::path& keyFile);

struct SignedRelease {
    std::filesystem::path statementFile;
    client::ReleaseStatement statement;
    // A layer release with a file list: the list's statement, signed too.
    std::optional<std::filesystem::path> listStatementFile;
    // The key's public half (base64 of its raw 32 bytes).
    std::string publicKey;
    // The statement already published there was made with another key (only
    // signed when the caller allowed a new key).
    bool keyReplaced = false;
};

struct SignOptions {
    std::optional<std::uint64_t> release;
    // The publisher moved to a new key: a previous statement that the key
    // does not verify is no reason to refuse.
    bool newKey = false;
};

// Signs the client release in the repository `root`: its
// download/version.txt and the SHA-256 and length of download/client.txt,
// written to download/version.sig. Signs the compatibility-layer release
// below the download server's folder `root` (download/macos/): the text of
// VO_CompatLayerVersion.txt and the SHA-256 and length of
// VO_CompatLayer.tar.xz, written to VO_CompatLayerVersion.sig; where the
// layer's file list VO_CompatLayerFiles.txt is there, it is signed too, in
// VO_CompatLayerFiles.sig, with the same release number and version text
// (a list made for another version or archive is refused before anything is
// signed: `velmora-manifest write-layer` must run first).
//
// The release number is `options.release` when given, else one more than
// the statement already there (1 when there is none). A number lower than
// the one already published is refused, and so is the same number for
// anything but exactly the release already signed: launchers that installed
// it would refuse the new release. Refused too: a statement already there
// that the key does not verify, unless `options.newKey` (every launcher
// built with the old key would refuse the release), and a layer archive
// other than the signed one under the same version text (launchers compare
// the version text only: installed players would never get it).
platform::Result<SignedRelease> signRelease(client::ReleaseKind kind, const std::filesystem::path& keyFile,
                                            const std::filesystem::path& root, const SignOptions& options = {});

// The statement published in `statementFile` verifies with the public key
// `publicKey`: nothing when it does or when there is none; else why not.
std::optional<std::string> otherKeyReason(client::ReleaseKind kind, const std::filesystem::path& statementFile,
                                          const std::string& publicKey);

}  // namespace velmora::publisher
