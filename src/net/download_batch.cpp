#include "net/download_batch.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "net/transfer_scheduler.h"

namespace velmora::net {

namespace {

constexpr double kProgressScale = 10000.0;

}  // namespace

void DownloadBatch::enqueue(DownloadItem item) { queue.push_back(std::move(item)); }

void DownloadBatch::countAsDone(std::int32_t files, std::uint64_t bytes) {
    doneBeforeCount_ += files;
    doneBeforeBytes_ += bytes;
}

bool DownloadBatch::run() {
    notAsSigned = false;
    completedCount = std::exchange(doneBeforeCount_, 0);
    completedBytes = std::exchange(doneBeforeBytes_, 0);
    currentBytes = 0;
    currentResumed_ = 0;
    currentLength = 0;
    // A file rebuilt from ranges is one item, however many ranges it takes.
    rangesLeft_.clear();
    std::int32_t items = 0;
    for (const DownloadItem& item : queue) {
        const bool ranged = item.range && item.rebuild != nullptr;
        if (!ranged || rangesLeft_[item.rebuild]++ == 0) ++items;
    }
    totalCount = items + completedCount;
    reusedBytes_ = completedBytes;
    reportProgress(0.0, queuedSizes());

    std::optional<TransferSession> own;
    TransferSession* shared = session;
    if (shared == nullptr) shared = &own.emplace(caFile);
    if (!shared->ok()) return false;
    TransferScheduler scheduler(*this, *shared);
    return scheduler.all();
}

DownloadBatch::Sizes DownloadBatch::queuedSizes() const {
    Sizes sizes{.knownBytes = completedBytes, .knownItems = completedCount, .unknownItems = 0};
    for (const DownloadItem& item : queue) {
        sizes.add(item.range ? std::optional<std::uint64_t>(item.range->length) : item.expectedLength);
    }
    return sizes;
}

void DownloadBatch::reportProgress(double inFlightFractions, const Sizes& sizes) const {
    if (progressHandler == nullptr) return;
    const std::uint64_t done = completedBytes + currentBytes;
    // The count is what this run received: files an earlier run left in
    // place and kept bytes that are continued are done, not downloaded.
    const std::uint64_t received = done - reusedBytes_ - currentResumed_;
    const std::string text = label + " (" + std::to_string(received >> 20) + " MB downloaded)";
    // The bar follows the bytes as far as the sizes are known: a size not yet
    // known counts as the average of those known. Without any, it follows the
    // items.
    const auto scale = static_cast<double>(kProgressScale);
    std::optional<std::uint64_t> total;
    double share = 0;
    if (totalCount == 0) {
        share = 1;  // an empty queue is all done: the whole scale rather than 0 of 0
    } else if (sizes.knownItems > 0 && sizes.knownBytes > 0) {
        auto whole = static_cast<double>(sizes.knownBytes);
        if (sizes.unknownItems == 0) {
            total = sizes.knownBytes;
        } else {
            whole += whole / sizes.knownItems * sizes.unknownItems;
        }
        share = static_cast<double>(done) / whole;
    } else {
        share = (static_cast<double>(completedCount) + inFlightFractions) / static_cast<double>(totalCount);
    }
    const auto current = static_cast<std::int32_t>(std::clamp(share, 0.0, 1.0) * scale);
    if (totalCount > 0) {
        // Files an earlier run left in place count as done, not as received.
        const TransferFigures figures{
            .bytesDone = done,
            .bytesTotal = total,
            .bytesReceived = received,
            .filesDone = completedCount,
            .filesTotal = totalCount,
        };
        progressHandler->setTransferFigures(figures);
    }
    progressHandler->setProgress(current, static_cast<int>(kProgressScale), text);
}

}  // namespace velmora::net
