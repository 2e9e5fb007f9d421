/*
 * Downloads one URL through net::DownloadBatch into a ".part" file beside the target, then moves
 * it over the target only after success. A handler reads the batch's byte counters while it runs
 * and passes them to the caller's callback. fetchProgressLine turns those counts into the one-line
 * text a caller can show.
 */
#include "manifest/single_file_fetch.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "net/download_batch.h"
#include "platform/file_ops.h"

namespace velmora::publisher {

namespace {

// Passes the batch's byte count on, with the time since the start.
class FetchProgressHandler : public net::DownloadProgressHandler {
public:
    // Holds references to the batch and the callback, so both must outlive it. fetchFile keeps all
    // three on its stack.
    FetchProgressHandler(const net::DownloadBatch& batch, const FetchProgress& progress)
        : batch_(batch), progress_(progress), start_(std::chrono::steady_clock::now()) {}

    // The batch's own step numbers and text are ignored. The bytes are the finished items' bytes
    // plus the current item's, and a current length of 0 is passed on as unknown.
    void setProgress(int /*current*/, int /*maximum*/, const std::string& /*text*/) override {
        if (!progress_) return;
        std::optional<std::uint64_t> total;
        if (batch_.currentLength > 0) total = batch_.currentLength;
        progress_(batch_.completedBytes + batch_.currentBytes, total, seconds(), false);
    }

    double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

private:
    const net::DownloadBatch& batch_;
    const FetchProgress& progress_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::string fetchProgressLine(std::uint64_t bytes, double seconds, std::optional<std::uint64_t> total) {
    const double kilobytes = static_cast<double>(bytes) / 1024.0;
    const double rate = seconds > 0.0 ? kilobytes / seconds : 0.0;
    // A started kilobyte counts whole: a small file is never "0 of 0 KB".
    const auto started = [](std::uint64_t count) { return static_cast<unsigned long long>((count + 1023) / 1024); };
    char line[160];
    if (!total) {
        std::snprintf(line, sizeof line, "%llu KB, %.1f KB/s", started(bytes), rate);
        return line;
    }
    std::string left;
    // No time left is shown before there is a rate, or once the bytes reach the total.
    if (rate > 0.0 && *total > bytes) {
        const auto secondsLeft =
            static_cast<unsigned long long>(std::ceil(static_cast<double>(*total - bytes) / 1024.0 / rate));
        // 99 s stays in seconds. 150 s becomes (150 + 30) / 60 = 3 min.
        left = secondsLeft < 100 ? "about " + std::to_string(secondsLeft) + " s left, "
                                 : "about " + std::to_string((secondsLeft + 30) / 60) + " min left, ";
    }
    std::snprintf(line, sizeof line, "%llu of %llu KB, %s%.1f KB/s", started(bytes), started(*total), left.c_str(),
                  rate);
    return line;
}

platform::Result<std::uint64_t> fetchFile(const std::string& url, const std::filesystem::path& file,
                                          const FetchProgress& progress, const std::string& caFile) {
    const std::filesystem::path partial = file.string() + ".part";
    net::DownloadBatch batch;
    FetchProgressHandler handler(batch, progress);
    batch.progressHandler = &handler;
    batch.caFile = caFile;
    batch.enqueue(net::DownloadItem{.url = url, .destination = partial});
    if (!batch.run()) {
        (void)platform::removeItem(partial);
        // The reason names the URL itself, at its end: say it once.
        std::string reason = batch.errorText;
        // Example: a reason ending in " (" + url + ")" loses that ending, since the message below
        // already starts with the URL.
        if (const std::string named = " (" + url + ")"; reason.ends_with(named)) {
            reason.erase(reason.size() - named.size());
        }
        return platform::Error{std::make_error_code(std::errc::io_error), "Cannot download " + url + ": " + reason};
    }
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(partial, ec);
    if (ec) return platform::makeError(ec, "Cannot read", partial.string());
    // The last call gives the file's size as both bytes and total, with complete set.
    if (progress) progress(size, size, handler.seconds(), true);
    if (platform::Status moved = platform::replaceItem(partial, file); !moved.ok()) {
        (void)platform::removeItem(partial);
        return moved.error();
    }
    return size;
}

}  // namespace velmora::publisher
