#pragma once

// MD5 digests of file contents, as the published client file list carries
// them: 32 lowercase hexadecimal digits.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "platform/error.h"

namespace velmora::net {

// An MD5 computation fed in pieces, for data that streams past (a download,
// a file read in blocks). Only an allocation failure inside the crypto
// library can make it fail, which `ok()` reports; `hex()` is then empty.
class Md5 {
public:
    Md5();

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

// Lowercase hexadecimal MD5 of some bytes.
std::string md5Hex(std::string_view bytes);

// Lowercase hexadecimal MD5 of a regular file's content, read in blocks so
// that large files are fine. Anything else at the path (a link, a folder, a
// FIFO, a device) fails at once, never blocks and is never read through.
platform::Result<std::string> md5HexOfFile(const std::filesystem::path& file);

// True for exactly 32 hexadecimal digits, of either case: a digest that
// can be compared with the MD5 of a file.
bool isMd5Hex(std::string_view text);

// Whether two digests are the same number, ignoring the case of the digits.
bool sameMd5(std::string_view a, std::string_view b);

}  // namespace velmora::net
