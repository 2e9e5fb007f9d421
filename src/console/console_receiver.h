#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "pipeline/run/download_progress_handler.h"
#include "pipeline/run/transfer_meter.h"

namespace velmora::console {

// Prints a run's messages, with a download's figures (size, speed, time left)
// as the window shows them.
//
// On a terminal: one line redrawn with a bar, the status text and the
// figures, at most ten times a second (a new status text is drawn at once).
// The line never takes more than one row: the terminal's width is read at
// each redraw, and what does not fit goes, the figures first (see fitLine).
// Not on a terminal: each status text on a line of its own when it changes
// other than in its running " (n MB downloaded)" count, and during a download
// at most one progress line, the status text with its figures, every five
// seconds.
//
// The front-end runs the pipeline on its own thread (DownloadThread::main),
// so every message arrives on that thread; only interrupt() comes from
// another one (the signal thread), so the terminal line is drawn and ended
// under a lock.
class ConsoleReceiver : public DownloadProgressHandler {
public:
    static constexpr std::chrono::milliseconds kRedrawInterval{100};
    static constexpr std::chrono::milliseconds kProgressLineInterval{5000};

    // The terminal's width in columns, read at each redraw.
    using Columns = std::function<int()>;

    ConsoleReceiver(std::ostream& out, std::ostream& err, bool terminal,
                    pipeline::TransferMeter::Clock clock = &std::chrono::steady_clock::now,
                    Columns columns = &standardOutputColumns);

    // The width of the terminal on standard output (TIOCGWINSZ); 80 when it
    // does not say.
    static int standardOutputColumns();

    void setCurrentProgress(std::int32_t current, std::int32_t maximum, const std::string& text) override;
    void setTransferFigures(const net::TransferFigures& figures) override;
    // The speed limit the figures line names, bytes a second; 0: none.
    void setLimit(std::uint64_t bytesPerSecond) { limit_ = bytesPerSecond; }
    void showErrorMessage(const std::string& message, const std::optional<std::string>& info) override;
    void downloadFinished() override;

    // Ends the terminal line on a signal, from any thread, so that the
    // shell's next output starts on a row of its own; nothing is drawn on
    // the terminal line after it.
    void interrupt();

    // The exit status of a run that found the game running.
    static constexpr int kGameRunningStatus = 3;

    // The process exit code once the run has ended: 0 after the finish, 1
    // after an error (kGameRunningStatus when the game was running); nothing
    // while no final message came.
    std::optional<int> exitCode() const { return exitCode_; }

    // The message and detail of the error that ended the run, if one did.
    struct Failure {
        std::string message;
        std::optional<std::string> info;
    };
    const std::optional<Failure>& failure() const { return failure_; }

private:
    void redraw(std::int32_t current, std::int32_t maximum, const std::string& text,
                const std::optional<pipeline::TransferParts>& figures);
    void endLine();
    void finish(int exitCode);

    std::ostream& out_;
    std::ostream& err_;
    const bool terminal_;
    pipeline::TransferMeter::Clock clock_;
    Columns columns_;
    pipeline::TransferMeter meter_;
    std::uint64_t limit_ = 0;
    std::optional<net::TransferFigures> pendingFigures_;

    // The last status text printed, without its download count.
    std::optional<std::string> lastStatus_;
    std::chrono::steady_clock::time_point lastOutput_{};
    std::mutex lineMutex_;
    bool lineOpen_ = false;
    bool interrupted_ = false;
    std::optional<int> exitCode_;
    std::optional<Failure> failure_;
};

// The terminal line for a bar (`current` of `maximum`, -1: without a
// measurable extent), a status text and a download's figures, in at most
// `columns` - 1 columns (the last one is left free, so that no terminal
// wraps). What does not fit goes in this order: the text's running count
// (the figures show the size), the files count, half the bar, the speed, the
// time left, the size, the bar; the text is cut last, ending in "…". The
// speed comes back wherever it fits once a later part has gone.
std::string fitLine(std::int32_t current, std::int32_t maximum, const std::string& text,
                    const std::optional<pipeline::TransferParts>& figures, int columns);

}  // namespace velmora::console
