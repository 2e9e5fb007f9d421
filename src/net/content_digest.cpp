/*
 * Computes MD5 and SHA-256 digests as lowercase hexadecimal text, from byte strings or from
 * regular files, through OpenSSL's EVP interface, and checks or compares digest texts. Digest
 * wraps one EVP context: the constructor chooses the algorithm and initialises it, update() feeds
 * pieces, and hex() finalises. ok_ turns false at the first failing step, after which updates do
 * nothing and hex() gives an empty text. The file functions open the path without following a link
 * or blocking, refuse anything but a regular file, and feed it in 64 KiB blocks.
 */
#include "net/content_digest.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/file_descriptor.h"
#include "platform/hex_digits.h"

namespace velmora::net {

namespace {

constexpr bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr char lowerHex(char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void Digest::ContextFree::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

Digest::Digest(DigestAlgorithm algorithm) : context_(EVP_MD_CTX_new()) {
    const EVP_MD* md = algorithm == DigestAlgorithm::Md5 ? EVP_md5() : EVP_sha256();
    // ok_ stays false when the context could not be allocated or initialised, and every later call
    // checks it first.
    ok_ = context_ && EVP_DigestInit_ex(context_.get(), md, nullptr) == 1;
}

void Digest::update(const void* data, std::size_t size) {
    // A size of 0 is skipped, so empty input feeds nothing and finalises to the digest of no
    // bytes.
    if (ok_ && size > 0) ok_ = EVP_DigestUpdate(context_.get(), data, size) == 1;
}

std::string Digest::hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    // A failure here, or an earlier one, gives an empty text and leaves ok() false, which
    // hexOfFile checks.
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1) {
        ok_ = false;
        return {};
    }
    std::string text;
    text.reserve(std::size_t{size} * 2);
    // Each byte becomes two digits, so MD5's 16 bytes give 32 characters and SHA-256's 32 bytes
    // give 64.
    for (unsigned int i = 0; i < size; ++i) platform::appendHexByte(text, digest[i], platform::HexCase::Lower);
    return text;
}

std::string md5Hex(std::string_view bytes) {
    Md5 md5;
    md5.update(bytes.data(), bytes.size());
    return md5.hex();
}

std::string sha256Hex(std::string_view bytes) {
    Sha256 sha256;
    sha256.update(bytes.data(), bytes.size());
    return sha256.hex();
}

namespace {

platform::Result<std::string> hexOfFile(const std::filesystem::path& file, DigestAlgorithm algorithm) {
    // Never a link (it could name /dev/zero) and never a FIFO or device,
    // whose reads could block or go on forever: the open itself must not
    // wait, and only a regular file is read.
    platform::FileDescriptor in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in.valid()) {
        // O_NOFOLLOW fails a final link with ELOOP; that is reported as EINVAL, as other files
        // that are not regular are.
        return platform::makeErrnoError(errno == ELOOP ? EINVAL : errno, "Cannot read", file.string());
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return platform::makeErrnoError(errno, "Cannot read", file.string());
    // The type comes from the open descriptor, so the object checked is the one that is read; a
    // folder reports EISDIR, anything else EINVAL.
    if (!S_ISREG(info.st_mode)) {
        return platform::makeErrnoError(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, "Cannot read", file.string());
    }
    Digest digest(algorithm);
    std::array<char, std::size_t{64} * 1024> buffer{};
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::makeErrnoError(errno, "Cannot read", file.string());
        if (n == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(n));
    }
    std::string hex = digest.hex();
    // An empty hex() here means the digest failed, which is reported as ENOMEM.
    if (!digest.ok()) return platform::makeErrnoError(ENOMEM, "Cannot hash", file.string());
    return hex;
}

}  // namespace

platform::Result<std::string> md5HexOfFile(const std::filesystem::path& file) {
    return hexOfFile(file, DigestAlgorithm::Md5);
}

platform::Result<std::string> sha256HexOfFile(const std::filesystem::path& file) {
    return hexOfFile(file, DigestAlgorithm::Sha256);
}

bool isMd5Hex(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!isHexDigit(c)) return false;
    }
    return true;
}

bool sameMd5(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Digits are compared with A to F folded to lowercase, so "AB" matches "ab"; other
        // characters must be equal as they are.
        if (lowerHex(a[i]) != lowerHex(b[i])) return false;
    }
    return true;
}

}  // namespace velmora::net
