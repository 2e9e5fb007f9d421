/*
 * Turns one zstd-compressed layer content into a checked file. start() builds a decoder with a
 * bounded window and creates the destination exclusively. feed() decodes each chunk, writing,
 * hashing and counting the output, and finish() settles the outcome. The first failure is kept in
 * failure_ and later feeds do nothing, so a download can keep pushing bytes without checks of its
 * own and learns the reason only from finish(). An unpack that does not finish successfully
 * removes its file, either in finish() or in its destructor; unpackLayerContent drives the same
 * object from a file on disk.
 */
#include "pipeline/layer/layer_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/file_ops.h"

namespace velmora::pipeline {

namespace fs = std::filesystem;

namespace {

// Every content failure is an I/O error naming only the file's last component, as in "lib.so: the
// content is smaller than the list says".
platform::Error contentError(const fs::path& destination, const std::string& why) {
    return platform::Error{std::make_error_code(std::errc::io_error), destination.filename().string() + ": " + why};
}

}  // namespace

platform::Result<std::unique_ptr<LayerContentUnpack>> LayerContentUnpack::start(fs::path destination,
                                                                                std::uint64_t size,
                                                                                std::string sha256) {
    std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
    // With the window capped, a frame that asks zstd for a larger window is refused by
    // ZSTD_decompressStream in feed(), which reports it as not zstd data.
    if (!stream || ZSTD_isError(ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax, kLayerContentWindowLog))) {
        return platform::Error{std::make_error_code(std::errc::not_enough_memory), "Cannot start zstd"};
    }
    platform::FileDescriptor file(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file.valid()) return platform::makeErrnoError(errno, "Cannot create", destination.string());
    return std::unique_ptr<LayerContentUnpack>(
        new LayerContentUnpack(std::move(destination), std::move(file), size, std::move(sha256), std::move(stream)));
}

LayerContentUnpack::LayerContentUnpack(fs::path destination, platform::FileDescriptor file, std::uint64_t size,
                                       std::string sha256, std::unique_ptr<ZSTD_DStream, DStreamFree> stream)
    : destination_(std::move(destination)),
      file_(std::move(file)),
      size_(size),
      sha256_(std::move(sha256)),
      stream_(std::move(stream)) {}

LayerContentUnpack::~LayerContentUnpack() {
    // An unpack dropped unfinished, such as an aborted download, closes its descriptor and then
    // removes the partial file.
    if (!finished_) {
        file_ = platform::FileDescriptor(-1);
        ::unlink(destination_.c_str());
    }
}

void LayerContentUnpack::stop(std::string why) {
    // Only the first reason is kept, so finish() reports the earliest failure rather than a later
    // one.
    if (!failure_) failure_ = std::move(why);
}

void LayerContentUnpack::feed(const char* data, std::size_t size) {
    if (failure_) return;
    // One output buffer per call; each turn of the loop drains at most this much decoded data.
    std::vector<char> out(ZSTD_DStreamOutSize());
    ZSTD_inBuffer in{data, size, 0};
    while (true) {
        if (frameEnded_) {
            // Once the frame has ended, any further input, in this call or a later one, is
            // refused: the content must be exactly one frame.
            if (in.pos < in.size) stop("bytes follow the compressed content");
            return;
        }
        ZSTD_outBuffer buffer{out.data(), out.size(), 0};
        const std::size_t result = ZSTD_decompressStream(stream_.get(), &buffer, &in);
        if (ZSTD_isError(result)) return stop(std::string("not zstd data (") + ZSTD_getErrorName(result) + ")");
        // The check comes before the write, so the file never grows past size_, and size_ -
        // written_ cannot underflow because written_ never exceeds size_.
        if (buffer.pos > size_ - written_) return stop("the content is larger than the list says");
        if (!platform::writeAll(file_.get(), out.data(), buffer.pos)) {
            return stop(platform::makeErrnoError(errno, "Cannot write", destination_.string()).description);
        }
        digest_.update(out.data(), buffer.pos);
        written_ += buffer.pos;
        // zstd returns 0 only when a frame is fully decoded and flushed.
        if (result == 0) frameEnded_ = true;
        // A buffer left unfilled means the decoder holds nothing more back.
        if (in.pos == in.size && buffer.pos < buffer.size) return;
    }
}

platform::Status LayerContentUnpack::finish() {
    // A second call leaves the file alone, since the first call already closed it or removed it.
    if (finished_) return contentError(destination_, "finished twice");
    // The checks run in this order and stop() keeps the first, so a truncated stream is reported
    // as cut short rather than as too small.
    if (!failure_ && !frameEnded_) stop("the compressed content is cut short");
    if (!failure_ && written_ != size_) stop("the content is smaller than the list says");
    if (!failure_) {
        const std::string hex = digest_.hex();
        // This is an exact string comparison, so the listed digest must be in the same letter case
        // that digest_.hex() produces.
        if (hex != sha256_) stop("the content does not match its SHA-256");
    }
    // The close is checked as well, since a write error can surface only when the file is closed.
    if (!failure_ && !file_.close()) {
        stop(platform::makeErrnoError(errno, "Cannot write", destination_.string()).description);
    }
    finished_ = true;
    if (failure_) {
        // finished_ is already set, so the destructor will not unlink the file a second time.
        file_ = platform::FileDescriptor(-1);
        ::unlink(destination_.c_str());
        return contentError(destination_, *failure_);
    }
    return {};
}

platform::Status unpackLayerContent(const fs::path& packed, const fs::path& destination, std::uint64_t size,
                                    const std::string& sha256) {
    platform::FileDescriptor in(::open(packed.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in.valid()) return platform::makeErrnoError(errno, "Cannot read", packed.string());
    auto unpack = LayerContentUnpack::start(destination, size, sha256);
    if (!unpack.ok()) return unpack.error();
    std::vector<char> buffer(std::size_t{256} * 1024);
    while (true) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        // An interrupted read is retried.
        if (n < 0 && errno == EINTR) continue;
        // Returning here leaves the unpack unfinished, so its destructor removes the partial
        // destination.
        if (n < 0) return platform::makeErrnoError(errno, "Cannot read", packed.string());
        if (n == 0) break;
        // feed() reports nothing back; any failure surfaces only from finish().
        unpack.value()->feed(buffer.data(), static_cast<std::size_t>(n));
    }
    return unpack.value()->finish();
}

}  // namespace velmora::pipeline
