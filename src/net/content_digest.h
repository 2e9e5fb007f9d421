#pragma once

// Digests of file contents: MD5, as the published client file list carries
// them (32 lowercase hexadecimal digits), and SHA-256, as signed release
// statements carry them (64).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "platform/error.h"

namespace velmora::net {

enum class DigestAlgorithm { Md5, Sha256 };

// A digest computation fed in pieces, for data that streams past (a
// download, a file read in blocks). Only an allocation failure inside the
// crypto library can make it fail, which `ok()` reports; `hex()` is then empty.
class Digest {
public:
    explicit Digest(DigestAlgorithm algorithm);

    void update(const void* data, std::size_t size);
    bool ok() const { return ok_; }
    // Ends the computation: call it once, after the last update.
    std::string hex();

private:
    struct ContextFree {
        void operator()(EVP_MD_CTX* context) const;
    };
    std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
    bool ok_ = false;
};

class Md5 : public Digest {
public:
    Md5() : Digest(DigestAlgorithm::Md5) {}
};

class Sha256 : public Digest {
public:
    Sha256() : Digest(DigestAlgorithm::Sha256) {}
};

// Lowercase hexadecimal MD5 of some bytes.
std::string md5Hex(std::string_view bytes);

// Lowercase hexadecimal MD5 of a regular file's content, read in blocks so
// that large files are fine. Anything else at the path (a link, a folder, a
// FIFO, a device) fails at once, never blocks and is never read through.
platform::Result<std::string> md5HexOfFile(const std::filesystem::path& file);

// True for exactly 32 hexadecimal digits, of either case: a digest that
// can be compared with the MD5 of a file.
bool isMd5Hex(std::string_view text);

// Lowercase hexadecimal SHA-256 of some bytes, and of a file's content.
std::string sha256Hex(std::string_view bytes);
platform::Result<std::string> sha256HexOfFile(const std::filesystem::path& file);

// Whether two digests are the same number, ignoring the case of the digits.
bool sameMd5(std::string_view a, std::string_view b);

}  // namespace velmora::net
