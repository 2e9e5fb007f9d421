#pragma once

#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/run/download_progress_handler.h"

namespace velmora::test {

// One message a pipeline run sent, flattened for comparison.
struct Message {
    enum class Kind { Progress, Error, Finished };
    Kind kind;
    std::int32_t current = 0;
    std::int32_t maximum = 0;
    std::string text;                 // status text, or the error message
    std::optional<std::string> info;  // error detail

    bool operator==(const Message&) const = default;
};

Message progress(std::int32_t current, std::int32_t maximum, std::string text);
Message error(std::string message, std::optional<std::string> info = std::nullopt);
Message finished();
void PrintTo(const Message& m, std::ostream* os);

// The messages other than download reports (progress on a maximum of 10000).
std::vector<Message> stepMessages(const std::vector<Message>& messages);

// A receiver that records every message; safe to call from any thread.
class RecordingHandler : public DownloadProgressHandler {
public:
    void setCurrentProgress(std::int32_t current, std::int32_t maximum, const std::string& text) override;
    void showErrorMessage(const std::string& message, const std::optional<std::string>& info) override;
    void downloadFinished() override;
    void setTransferFigures(const net::TransferFigures& figures) override;

    std::vector<Message> messages() const;
    // Every transfer's figures, in order.
    std::vector<net::TransferFigures> figures() const;
    // Status texts in order, with consecutive repeats (download reports) folded.
    std::vector<std::string> statusTexts() const;
    // Messages other than download reports (maximum 10000).
    std::vector<Message> stepMessages() const;
    // Waits until the run ended (an error or the finish), up to `seconds`.
    bool waitForEnd(int seconds = 60) const;

private:
    void add(Message message);
    mutable std::mutex mutex_;
    mutable std::condition_variable ended_;
    std::vector<Message> messages_;
    std::vector<net::TransferFigures> figures_;
};

}  // namespace velmora::test
