#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora {

// The receiver of a pipeline run's messages (the launcher window, the console
// front-end). The pipeline calls these on its own thread and never waits:
// an implementation hands the work to its own thread and returns at once.
class DownloadProgressHandler {
public:
    virtual ~DownloadProgressHandler() = default;

    // `current` is -1 for a step without a measurable extent; downloads
    // report on a maximum of 10000, the pipeline's own steps on 100.
    virtual void setCurrentProgress(std::int32_t current, std::int32_t maximum, const std::string& text) = 0;
    // Ends a failed run. `info` is the detail, when there is one.
    virtual void showErrorMessage(const std::string& message, const std::optional<std::string>& info) = 0;
    // Ends a successful run, after the game was started. Sent at most once.
    virtual void downloadFinished() = 0;
};

}  // namespace velmora
