#include "manifest/single_file_fetch.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "net/download_batch.h"
#include "platform/file_ops.h"

namespace velmora::publisher {

namespace {

// Passes the batch's byte count on, with the time since the start.
class FetchProgressHandler : public net::DownloadProgressHandler {
public:
    FetchProgressHandler(const net::DownloadBatch& batch, const FetchProgress& progress)
        : batch_(batch), progress_(progress), start_(std::chrono::steady_clock::now()) {}

    void setProgress(int /*current*/, int /*maximum*/, const std::string& /*text*/) override {
        if (progress_) progress_(batch_.completedBytes + batch_.currentBytes, seconds(), false);
    }

    double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

private:
    const net::DownloadBatch& batch_;
    const FetchProgress& progress_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::string fetchProgressLine(std::uint64_t bytes, double seconds) {
    const double kilobytes = static_cast<double>(bytes) / 1024.0;
    const double rate = seconds > 0.0 ? kilobytes / seconds : 0.0;
    char line[96];
    std::snprintf(line, sizeof line, "%llu KB, %.1f KB/s", static_cast<unsigned long long>(bytes / 1024), rate);
    return line;
}

platform::Result<std::uint64_t> fetchFile(const std::string& url, const std::filesystem::path& file,
                                          const FetchProgress& progress, const std::string& caFile) {
    const std::filesystem::path partial = file.string() + ".part";
    net::DownloadBatch batch;
    FetchProgressHandler handler(batch, progress);
    batch.progressHandler = &handler;
    batch.caFile = caFile;
    batch.enqueue(net::DownloadItem{url, partial});
    if (!batch.run()) {
        (void)platform::removeItem(partial);
        return platform::Error{std::make_error_code(std::errc::io_error),
                               "Cannot download " + url + ": " + batch.errorText};
    }
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(partial, ec);
    if (ec) return platform::makeError(ec, "Cannot read", partial.string());
    if (progress) progress(size, handler.seconds(), true);
    if (platform::Status moved = platform::replaceItem(partial, file); !moved.ok()) {
        (void)platform::removeItem(partial);
        return moved.error();
    }
    return size;
}

}  // namespace velmora::publisher
