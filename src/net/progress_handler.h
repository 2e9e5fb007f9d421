#pragma once

#include <string>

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
};

}  // namespace velmora::net
