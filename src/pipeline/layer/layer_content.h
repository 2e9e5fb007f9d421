#pragma once

// One file of the compatibility layer's file list, brought from its
// zstd-compressed form into a new file: as its compressed bytes download
// (a net::ByteFeed), or from a compressed file on disk.

#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "net/content_digest.h"
#include "net/download_batch.h"
#include "platform/error.h"
#include "platform/file_descriptor.h"

namespace velmora::pipeline {

// The largest window a content may ask the decompressor for (8 MiB, as the
// publisher's tool compresses): its memory is bounded whatever the server sends.
inline constexpr int kLayerContentWindowLog = 23;

// Decompresses into `destination`, a file it creates (never over an existing
// entry, never through a link) with mode 0644. No more than `size` bytes
// are ever written, and finish() accepts exactly `size` bytes whose SHA-256
// is `sha256`, ending with the compressed frame.
class LayerContentUnpack : public net::ByteFeed {
public:
    static platform::Result<std::unique_ptr<LayerContentUnpack>> start(std::filesystem::path destination,
                                                                       std::uint64_t size, std::string sha256);
    ~LayerContentUnpack() override;
    LayerContentUnpack(const LayerContentUnpack&) = delete;
    LayerContentUnpack& operator=(const LayerContentUnpack&) = delete;

    void feed(const char* data, std::size_t size) override;
    // Closes the file; fine only for the whole, right content. On failure the
    // file is removed and the description says why.
    platform::Status finish();

private:
    struct DStreamFree {
        void operator()(ZSTD_DStream* stream) const { ZSTD_freeDStream(stream); }
    };
    LayerContentUnpack(std::filesystem::path destination, platform::FileDescriptor file, std::uint64_t size,
                       std::string sha256, std::unique_ptr<ZSTD_DStream, DStreamFree> stream);
    void stop(std::string why);

    std::filesystem::path destination_;
    platform::FileDescriptor file_;
    std::uint64_t size_;
    std::string sha256_;
    std::unique_ptr<ZSTD_DStream, DStreamFree> stream_;
    net::Sha256 digest_;
    std::uint64_t written_ = 0;
    bool frameEnded_ = false;
    bool finished_ = false;
    std::optional<std::string> failure_;
};

// Decompresses the compressed content in the file `packed` into
// `destination`, as LayerContentUnpack does.
platform::Status unpackLayerContent(const std::filesystem::path& packed, const std::filesystem::path& destination,
                                    std::uint64_t size, const std::string& sha256);

}  // namespace velmora::pipeline
