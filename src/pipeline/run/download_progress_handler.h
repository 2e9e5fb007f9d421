#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/transfer_figures.h"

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
    // A download's figures (bytes done, the total when known, files), sent
    // just before each setCurrentProgress of a download and never otherwise,
    // so a status text that comes without them ends the transfer's display.
    // Receivers that show no figures ignore them.
    virtual void setTransferFigures(const net::TransferFigures& /*figures*/) {}
    // Ends a failed run. `info` is the detail, when there is one.
    virtual void showErrorMessage(const std::string& message, const std::optional<std::string>& info) = 0;
    // Ends a successful run, after the game was started (a verify run: after
    // its summary). Sent at most once.
    virtual void downloadFinished() = 0;
};

}  // namespace velmora
