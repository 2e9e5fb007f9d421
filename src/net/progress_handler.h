#pragma once

#include <string>

#include "net/transfer_figures.h"

namespace velmora::net {

// The download code's view of whoever shows progress. Called on the thread
// that runs the download; implementations must return quickly and must not
// call back into the batch.
class DownloadProgressHandler {
public:
    virtual ~DownloadProgressHandler() = default;
    // `text` is UTF-8. `current` is on the scale 0..`maximum`, or -1 when the
    // step has no measurable extent.
    virtual void setProgress(int current, int maximum, const std::string& text) = 0;
    // The transfer's figures, sent just before each setProgress of a batch
    // that has items to fetch. Handlers that show no figures ignore them.
    virtual void setTransferFigures(const TransferFigures& /*figures*/) {}
};

}  // namespace velmora::net
