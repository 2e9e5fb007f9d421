/*
 * Builds, reads and checks signed release statements, and holds the base64 and number codecs they
 * use. statementBody writes the lines the publisher signs in a fixed order, signedStatement
 * appends the base64 signature line, parseStatement reads that exact layout back and rejects
 * anything else, and verifyStatement parses, compares the release kind, and then checks the
 * Ed25519 signature with OpenSSL over the bytes before the signature line.
 */
#include "client/release_statement.h"

#include <openssl/evp.h>

#include <array>
#include <limits>
#include <memory>

namespace velmora::client {

namespace {

constexpr std::string_view kHeader = "velmora signed release 1";
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The names written on the "kind" line; parseStatement compares against this same function, so
// writing and reading agree.
std::string_view kindName(ReleaseKind kind) {
    switch (kind) {
        case ReleaseKind::Client:
            return "client";
        case ReleaseKind::CompatLayer:
            return "compat-layer";
        case ReleaseKind::CompatLayerFiles:
            return "compat-layer-files";
    }
    return {};
}

// Maps one character of the standard alphabet to its 6-bit value; anything else, "=" included,
// gives -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// An empty view passes; the caller also requires 64 digits.
bool isLowerHex(std::string_view text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The value of the line "<key> <value>" at `at` in `text`, advancing `at`
// past its "\n" (or to the end when `lastLine` and there is none).
std::optional<std::string_view> field(std::string_view text, std::size_t& at, std::string_view key,
                                      bool lastLine = false) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos && !lastLine) return std::nullopt;
    const std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    // The key must start the line and be followed by exactly one space; the value after it may be
    // empty. For "kind client\n" with key "kind" the result is "client", and `at` moves past the
    // "\n".
    if (line.size() < key.size() + 1 || line.substr(0, key.size()) != key || line[key.size()] != ' ') {
        return std::nullopt;
    }
    return line.substr(key.size() + 1);
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Builds an Ed25519 key from the raw 32 bytes and verifies in one shot, as Ed25519 needs, with no
// separate digest. Any failure to create the key or context returns false, so it reads as a
// mismatch; the deleters free both on every return.
bool signatureVerifies(std::string_view body, std::string_view signature, std::string_view rawKey) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(rawKey.data()), rawKey.size()));
    std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
    if (!key || !context) return false;
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1;
}

}  // namespace

std::string_view signatureProblemText(SignatureProblem problem) {
    switch (problem) {
        case SignatureProblem::NotSigned:
            return "not signed by the publisher";
        case SignatureProblem::DoesNotMatch:
            return "signature does not match";
        case SignatureProblem::Older:
            return "older than the installed release";
        case SignatureProblem::Reused:
            return "release number reused";
    }
    return {};
}

// Line order: header, kind, release, version, sha256, length, each ending in "\n"; parseStatement
// expects exactly this order, and the version is base64 so any bytes fit on one line.
std::string statementBody(const ReleaseStatement& statement) {
    std::string body(kHeader);
    body += "\nkind ";
    body += kindName(statement.kind);
    body += "\nrelease " + std::to_string(statement.release);
    body += "\nversion " + encodeBase64(statement.version);
    body += "\nsha256 " + statement.sha256;
    body += "\nlength " + std::to_string(statement.length);
    body += '\n';
    return body;
}

std::string signedStatement(std::string_view body, std::string_view signature) {
    // Expects `body` to end with "\n" as statementBody's does, so the signature starts a line of
    // its own.
    return std::string(body) + "signature " + encodeBase64(signature) + '\n';
}

std::optional<ReleaseStatement> parseStatement(std::string_view text, std::string* signature) {
    // The size limit is checked before any scanning.
    if (text.size() > kMaxStatementBytes) return std::nullopt;
    std::size_t at = 0;
    const std::size_t headerEnd = text.find('\n');
    if (headerEnd == std::string_view::npos || text.substr(0, headerEnd) != kHeader) return std::nullopt;
    at = headerEnd + 1;

    ReleaseStatement statement;
    const auto kind = field(text, at, "kind");
    if (!kind) return std::nullopt;
    if (*kind == kindName(ReleaseKind::Client)) {
        statement.kind = ReleaseKind::Client;
    } else if (*kind == kindName(ReleaseKind::CompatLayer)) {
        statement.kind = ReleaseKind::CompatLayer;
    } else if (*kind == kindName(ReleaseKind::CompatLayerFiles)) {
        statement.kind = ReleaseKind::CompatLayerFiles;
    } else {
        return std::nullopt;
    }
    const auto release = field(text, at, "release");
    // A missing line and a bad number both end the parse.
    const auto parsedRelease = release ? parseReleaseNumber(*release) : std::nullopt;
    if (!parsedRelease) return std::nullopt;
    statement.release = *parsedRelease;

    const auto version = field(text, at, "version");
    auto decodedVersion = version ? decodeBase64(*version) : std::nullopt;
    if (!decodedVersion) return std::nullopt;
    statement.version = std::move(*decodedVersion);

    const auto sha256 = field(text, at, "sha256");
    if (!sha256 || sha256->size() != 64 || !isLowerHex(*sha256)) return std::nullopt;
    statement.sha256 = std::string(*sha256);

    const auto length = field(text, at, "length");
    const auto parsedLength = length ? parseReleaseNumber(*length) : std::nullopt;
    if (!parsedLength) return std::nullopt;
    statement.length = *parsedLength;

    // The signature line alone may lack a final "\n"; `at` must then reach the end, so nothing may
    // follow it.
    const auto signatureText = field(text, at, "signature", true);
    if (!signatureText || at != text.size()) return std::nullopt;
    auto decodedSignature = decodeBase64(*signatureText);
    // 64 bytes, the size of an Ed25519 signature.
    if (!decodedSignature || decodedSignature->size() != kSignatureBytes) return std::nullopt;
    if (signature) *signature = std::move(*decodedSignature);
    return statement;
}

VerifiedStatement verifyStatement(std::string_view text, ReleaseKind kind, std::string_view publicKey) {
    VerifiedStatement result;
    std::string signature;
    auto statement = parseStatement(text, &signature);
    if (!statement) {
        // A statement that cannot be read or is for another kind counts as not signed; only a bad
        // key or signature counts as a mismatch.
        result.failure = {SignatureProblem::NotSigned, "no signed release statement"};
        return result;
    }
    if (statement->kind != kind) {
        result.failure = {SignatureProblem::NotSigned, "the statement is for another kind of release"};
        return result;
    }
    const auto key = decodeBase64(publicKey);
    // Parsing succeeded, so the signature line is last; its base64 holds no space, so the last
    // "signature " found is that line's start, and the body is everything before it, including the
    // length line's "\n".
    const std::size_t bodySize = text.rfind("signature ");
    if (!key || key->size() != kPublicKeyBytes || !signatureVerifies(text.substr(0, bodySize), signature, *key)) {
        result.failure = {SignatureProblem::DoesNotMatch, "the statement was not signed with the publisher's key"};
        return result;
    }
    result.statement = std::move(statement);
    return result;
}

std::string encodeBase64(std::string_view bytes) {
    std::string text;
    // Four characters per started group of three bytes: 1 byte reserves 4, 4 bytes reserve 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        const auto c = static_cast<unsigned char>(bytes[i + 2]);
        text += kAlphabet[a >> 2];
        text += kAlphabet[((a & 0x03) << 4) | (b >> 4)];
        text += kAlphabet[((b & 0x0F) << 2) | (c >> 6)];
        text += kAlphabet[c & 0x3F];
    }
    // One byte left gives two characters and "==": "M" (77) gives 77 >> 2 = 19 → "T" and (77 & 3)
    // << 4 = 16 → "Q", so "TQ==".
    if (bytes.size() - i == 1) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        text += kAlphabet[a >> 2];
        text += kAlphabet[(a & 0x03) << 4];
        text += "==";
    } else if (bytes.size() - i == 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        text += kAlphabet[a >> 2];
        text += kAlphabet[((a & 0x03) << 4) | (b >> 4)];
        text += kAlphabet[(b & 0x0F) << 2];
        text += '=';
    }
    return text;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    // Empty text decodes to empty bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::array<int, 4> v{};
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // "=" is taken only in the final group and only at its third or fourth place; any
            // other character after one fails below.
            if (c == '=' && last && j >= 2) {
                ++padding;
                v[j] = 0;
                continue;
            }
            if (padding > 0) return std::nullopt;  // data after padding
            v[j] = base64Value(c);
            if (v[j] < 0) return std::nullopt;
        }
        // Canonical form only: the bits the padding drops must be zero.
        if (padding == 1 && (v[2] & 0x03) != 0) return std::nullopt;
        // For example "TQ==" decodes (v[1] = 16, low four bits zero) but "TR==" (v[1] = 17) is
        // refused, so each byte string has a single accepted text.
        if (padding == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
        bytes += static_cast<char>((v[0] << 2) | (v[1] >> 4));
        if (padding < 2) bytes += static_cast<char>(((v[1] & 0x0F) << 4) | (v[2] >> 2));
        if (padding < 1) bytes += static_cast<char>(((v[2] & 0x03) << 6) | v[3]);
    }
    return bytes;
}

std::optional<std::uint64_t> parseReleaseNumber(std::string_view text) {
    // At most 19 digits: the largest, 9,999,999,999,999,999,999, stays below 2^64 (about 1.8e19),
    // so the loop cannot overflow; the result is then held to at most 9,223,372,036,854,775,807.
    if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return value;
}

}  // namespace velmora::client
