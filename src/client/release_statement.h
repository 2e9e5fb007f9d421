#pragma once

// Signed release statements: what the publisher vouches for, beside each
// version text on the mirror, so that a launcher built with the publisher's
// key installs nothing the publisher did not release.
//
// A statement is UTF-8 text of exactly seven lines, each ended by "\n" (the
// last one may lack it), in this order:
//
//   velmora signed release 1
//   kind client                  "client", "compat-layer" or "compat-layer-files"
//   release 42                   decimal, no leading zeros; only ever goes up
//   version ZGVtby1sYXllci0x      base64 of the exact bytes of the version text
//   sha256 <64 lowercase hex>    of the covered file
//   length 1234                  decimal byte count of the covered file
//   signature <base64>           Ed25519 signature, 64 bytes
//
// The signature covers every byte before the "signature" line (the first six
// lines with their line ends). A client statement covers download/client.txt
// and is published as download/version.sig; a compatibility-layer statement
// covers VO_CompatLayer.tar.xz and is published as VO_CompatLayerVersion.sig;
// a statement for the layer's file list (client/layer_files.h), with the
// same release number and version text as the layer's, covers
// VO_CompatLayerFiles.txt and is published as VO_CompatLayerFiles.sig. The
// kind line keeps one from standing in for another.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::client {

enum class ReleaseKind { Client, CompatLayer, CompatLayerFiles };

// Where the layer's statement is published on the download server (beside
// VO_CompatLayerVersion.txt). The client's is kStatementUrlPath in
// published_layout.h.
inline constexpr std::string_view kCompatLayerStatementPath = "/download/macos/VO_CompatLayerVersion.sig";

struct ReleaseStatement {
    ReleaseKind kind = ReleaseKind::Client;
    std::uint64_t release = 0;
    std::string version;  // exact bytes
    std::string sha256;   // 64 lowercase hexadecimal digits
    std::uint64_t length = 0;
};

// The largest statement read; anything longer is not a statement.
inline constexpr std::size_t kMaxStatementBytes = std::size_t{16} * 1024;

// Why a release is refused; the texts are what the player sees in the detail.
// Reused: the installed release's number, for other content.
enum class SignatureProblem { NotSigned, DoesNotMatch, Older, Reused };
std::string_view signatureProblemText(SignatureProblem problem);

struct SignatureFailure {
    SignatureProblem problem;
    std::string why;  // what exactly, for the detail after the problem's text
};

// The signed part of a statement: its first six lines.
std::string statementBody(const ReleaseStatement& statement);

// `body` followed by the signature line for the raw 64-byte `signature`.
std::string signedStatement(std::string_view body, std::string_view signature);

// Reads a statement without checking its signature; nothing when `text` is
// not one. `signature`, when given, receives the raw signature bytes.
std::optional<ReleaseStatement> parseStatement(std::string_view text, std::string* signature = nullptr);

// Parses `text` and checks its signature against `publicKey` (base64 of the
// raw 32-byte Ed25519 key) and its kind against `kind`. A text that is not a
// statement of that kind is NotSigned; a statement whose signature does not
// verify with the key is DoesNotMatch.
struct VerifiedStatement {
    std::optional<ReleaseStatement> statement;  // set when verified
    SignatureFailure failure{SignatureProblem::NotSigned, {}};
};
VerifiedStatement verifyStatement(std::string_view text, ReleaseKind kind, std::string_view publicKey);

// Standard base64 with padding. decodeBase64 accepts only the canonical
// encoding (no white space, no missing or extra padding).
std::string encodeBase64(std::string_view bytes);
std::optional<std::string> decodeBase64(std::string_view text);

// A release number as the statement and the installed-release records write
// it: decimal digits without leading zeros, at most 2^63 - 1.
std::optional<std::uint64_t> parseReleaseNumber(std::string_view text);

}  // namespace velmora::client
