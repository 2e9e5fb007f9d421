#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "pipeline/download_progress_handler.h"

namespace velmora::console {

// Prints a run's messages. Not on a terminal: each status text on a line of
// its own, a text equal to the one just printed skipped (a download reports
// many times a second). On a terminal: one line redrawn, with a bar.
// Messages arrive on the pipeline thread; the front-end waits for the end.
class ConsoleReceiver : public DownloadProgressHandler {
public:
    ConsoleReceiver(std::ostream& out, std::ostream& err, bool terminal);

    void setCurrentProgress(std::int32_t current, std::int32_t maximum, const std::string& text) override;
    void showErrorMessage(const std::string& message, const std::optional<std::string>& info) override;
    void downloadFinished() override;

    // Blocks until the run ended; returns the process exit code (0 or 1).
    int waitForExitCode();

private:
    void endLine();
    void finish(int exitCode);

    std::ostream& out_;
    std::ostream& err_;
    const bool terminal_;
    std::mutex mutex_;
    std::condition_variable ended_;
    std::string lastText_;
    bool lineOpen_ = false;
    std::optional<int> exitCode_;
};

}  // namespace velmora::console
