#include "net/download_batch.h"

#include <optional>
#include <system_error>
#include <utility>

#include "net/content_digest.h"
#include "net/curl_easy.h"
#include "net/file_sink.h"

namespace velmora::net {

namespace {

constexpr double kProgressScale = 10000.0;

// With CURLOPT_FAILONERROR an answer of 400 or more ends the transfer before
// any of its body reaches the file; this names the status and the URL asked for.
std::string httpErrorText(CURL* handle, const std::string& url) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return "The requested URL returned error: " + std::to_string(status) + " (" + url + ")";
}

// Where the write callback puts an item's bytes, and why it stopped taking them.
struct WriteTarget {
    FileSink* sink = nullptr;
    std::optional<platform::Error> error;
};

// The folder a sink starts from and the destination's path below it.
struct Placement {
    std::filesystem::path base;
    std::filesystem::path relative;
};

platform::Result<Placement> placementOf(const DownloadItem& item) {
    if (!item.within.empty()) {
        return Placement{item.within, item.destination.lexically_relative(item.within)};
    }
    // Without a folder to guard, the destination's folder is the caller's
    // choice, made as it stands.
    std::filesystem::path parent = item.destination.parent_path();
    if (parent.empty()) parent = ".";
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return platform::Error{error, error.message()};
    return Placement{parent, item.destination.filename()};
}

}  // namespace

void DownloadBatch::enqueue(DownloadItem item) { queue.push_back(std::move(item)); }

void DownloadBatch::countAsDone(std::int32_t files, std::uint64_t bytes) {
    doneBeforeCount_ += files;
    doneBeforeBytes_ += bytes;
}

bool DownloadBatch::run() {
    completedCount = std::exchange(doneBeforeCount_, 0);
    completedBytes = std::exchange(doneBeforeBytes_, 0);
    currentBytes = 0;
    currentLength = 0;
    totalCount = static_cast<std::int32_t>(queue.size()) + completedCount;
    reusedBytes_ = completedBytes;
    reportProgress(0.0);

    detail::CurlEasy handle(curl_easy_init());
    if (!handle) return false;
    setUpHandle(handle.get());

    while (!queue.empty()) {
        currentBytes = 0;
        currentLength = 0;
        const DownloadItem item = std::move(queue.front());
        queue.pop_front();
        reportProgress(0.0);
        if (!download(handle.get(), item)) return false;
        ++completedCount;
        completedBytes += currentBytes;
    }
    return true;
}

void DownloadBatch::setUpHandle(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, detail::kLauncherUserAgent);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    // libcurl calls through exactly these pointer types; curl_off_t need not be long long.
    const curl_xferinfo_callback onProgress = [](void* batch, curl_off_t downloadTotal, curl_off_t downloadNow,
                                                 curl_off_t uploadTotal, curl_off_t uploadNow) {
        return transferProgress(batch, downloadTotal, downloadNow, uploadTotal, uploadNow);
    };
    const curl_write_callback onData = &DownloadBatch::writeToFile;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // Larger reads mean fewer write and progress calls per megabyte: the
    // compatibility layer is gigabytes.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    detail::applyLimits(curl, limits);
    detail::restrictToHttp(curl);
    detail::verifyPeer(curl, caFile);
}

bool DownloadBatch::download(CURL* curl, const DownloadItem& item) {
    platform::Result<Placement> placement = placementOf(item);
    if (!placement.ok()) {
        errorText = placement.error().description;
        return false;
    }
    platform::Result<FileSink> sink =
        FileSink::open(placement.value().base, placement.value().relative, isMd5Hex(item.expectedMd5));
    if (!sink.ok()) {
        errorText = sink.error().description;
        return false;
    }
    WriteTarget target{.sink = &sink.value(), .error = std::nullopt};
    curl_easy_setopt(curl, CURLOPT_URL, item.url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
    const CURLcode result = curl_easy_perform(curl);
    if (target.error) {
        errorText = target.error->description;
        return false;
    }
    if (result != CURLE_OK) {
        errorText = result == CURLE_HTTP_RETURNED_ERROR ? httpErrorText(curl, item.url) : curl_easy_strerror(result);
        return false;
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    FileSink::Expected expected{.length = std::nullopt, .md5 = item.expectedMd5};
    if (announced >= 0) expected.length = static_cast<std::uint64_t>(announced);
    // Failing the item stops the batch, so nothing queued behind it (a
    // caller's record of what is installed, say) is taken as done.
    if (platform::Status committed = sink.value().commit(expected); !committed.ok()) {
        errorText = committed.error().is(FileSink::kDigestMismatch)
                        ? "The downloaded file does not match the published digest (" + item.url + ")"
                        : committed.error().description;
        return false;
    }
    return true;
}

void DownloadBatch::reportProgress(double fraction) const {
    if (progressHandler == nullptr) return;
    const std::string text = label + " (" + std::to_string((completedBytes + currentBytes) >> 20) + " MB downloaded)";
    // An empty queue is all done: report it as the whole scale rather than 0 of 0.
    const auto current = totalCount == 0 ? static_cast<std::int32_t>(kProgressScale)
                                         : static_cast<std::int32_t>((static_cast<double>(completedCount) + fraction) /
                                                                     static_cast<double>(totalCount) * kProgressScale);
    if (totalCount > 0) {
        // Only a batch of one item knows its whole size, once the server has
        // named that item's length. Files an earlier run left in place count
        // as done, not as received.
        TransferFigures figures{
            .bytesDone = completedBytes + currentBytes,
            .bytesTotal = std::nullopt,
            .bytesReceived = completedBytes + currentBytes - reusedBytes_,
            .filesDone = completedCount,
            .filesTotal = totalCount,
        };
        if (totalCount == 1 && currentLength > 0) figures.bytesTotal = currentLength;
        progressHandler->setTransferFigures(figures);
    }
    progressHandler->setProgress(current, static_cast<int>(kProgressScale), text);
}

int DownloadBatch::transferProgress(void* batch, long long downloadTotal, long long downloadNow,
                                    long long /*uploadTotal*/, long long /*uploadNow*/) {
    auto* self = static_cast<DownloadBatch*>(batch);
    self->currentBytes = static_cast<std::uint64_t>(downloadNow);
    if (downloadTotal > 0) self->currentLength = static_cast<std::uint64_t>(downloadTotal);
    const double fraction =
        downloadTotal == 0 ? 0.0 : static_cast<double>(downloadNow) / static_cast<double>(downloadTotal);
    self->reportProgress(fraction);
    return 0;
}

std::size_t DownloadBatch::writeToFile(char* data, std::size_t size, std::size_t count, void* target) {
    if (size == 0 || count == 0) return 0;
    auto* into = static_cast<WriteTarget*>(target);
    // A short count makes libcurl end the transfer with CURLE_WRITE_ERROR;
    // the sink's reason (a full disk, say) is the one a player needs.
    if (platform::Status written = into->sink->write(data, size * count); !written.ok()) {
        into->error = written.error();
        return 0;
    }
    return size * count;
}

}  // namespace velmora::net
