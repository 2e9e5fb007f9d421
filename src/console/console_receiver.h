#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "pipeline/download_progress_handler.h"

namespace velmora::console {

// Prints a run's messages. Not on a terminal: each status text on a line of
// its own, a text equal to the one just printed skipped (a download reports
// many times a second). On a terminal: one line redrawn, with a bar.
// The front-end runs the pipeline on its own thread (DownloadThread::main),
// so every message arrives on that thread and no locking is needed.
class ConsoleReceiver : public DownloadProgressHandler {
public:
    ConsoleReceiver(std::ostream& out, std::ostream& err, bool terminal);

    void setCurrentProgress(std::int32_t current, std::int32_t maximum, const std::string& text) override;
    void showErrorMessage(const std::string& message, const std::optional<std::string>& info) override;
    void downloadFinished() override;

    // The process exit code once the run has ended: 0 after the finish, 1
    // after an error; nothing while no final message came.
    std::optional<int> exitCode() const { return exitCode_; }

private:
    void endLine();
    void finish(int exitCode);

    std::ostream& out_;
    std::ostream& err_;
    const bool terminal_;
    std::string lastText_;
    bool lineOpen_ = false;
    std::optional<int> exitCode_;
};

}  // namespace velmora::console
