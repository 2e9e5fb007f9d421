#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "net/transfer_figures.h"

namespace velmora::pipeline {

// Turns a transfer's figures into what a player reads under the progress bar:
// "195 of 455 MB · 14.2 MB/s · about 19 s left". The speed is averaged over
// the last few seconds of this run's received bytes; the time left appears
// only where the total is known and once the speed has been measured over a
// few seconds. Both front-ends use it; the clock is injected so that tests
// can drive it. Not thread-safe: one owner feeds and reads it.
class TransferMeter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // The span the speed is averaged over, and how much of it must have been
    // seen before the speed is shown and before it counts as steady.
    static constexpr std::chrono::milliseconds kAveragingSpan{5000};
    static constexpr std::chrono::milliseconds kFirstSpeedAfter{1000};
    static constexpr std::chrono::milliseconds kSteadyAfter{3000};

    explicit TransferMeter(Clock clock = &std::chrono::steady_clock::now);

    // Takes the latest figures. Figures that go back (a new batch) start the
    // measurement afresh.
    void update(const net::TransferFigures& figures);

    struct Reading {
        net::TransferFigures figures;
        std::optional<double> bytesPerSecond;
        std::optional<std::chrono::seconds> timeLeft;
    };
    Reading reading() const;

private:
    struct Sample {
        std::chrono::steady_clock::time_point at;
        std::uint64_t bytesReceived;
    };

    Clock clock_;
    net::TransferFigures figures_;
    std::deque<Sample> samples_;
};

// The figures line in English, or the language `translate` gives: it maps
// each of the English templates below to its translation ("%1" and "%2" are
// filled in afterwards), and numbers with a fraction use `decimalMark`. "MB"
// are MiB, as in the status texts.
//   "%1 of %2 MB", "%1 MB", "%1 of %2 files", "%1 MB/s", "%1 KB/s",
//   "about %1 s left", "about %1 min left", "about %1 h %2 min left"
using Translate = std::function<std::string(const char* english)>;

// The line's parts, each empty where it does not apply, in the order the
// line shows them: the size ("195 of 455 MB", or "195 MB" while the total is
// unknown), the files of a batch of several ("13 of 44 files"), the speed,
// the player's speed limit ("limit 4.0 MB/s", filled in by the front-end
// with describeLimit) and the time left.
struct TransferParts {
    std::string size;
    std::string files;
    std::string speed;
    std::string limit;
    std::string timeLeft;
};
// The speed limit's part, from the templates "limit %1 MB/s" and
// "limit %1 KB/s"; empty for 0 (no limit).
std::string describeLimit(std::uint64_t bytesPerSecond, const Translate& translate = {},
                          const std::string& decimalMark = ".");
TransferParts describeTransferParts(const TransferMeter::Reading& reading, const Translate& translate = {},
                                    const std::string& decimalMark = ".");
// The non-empty parts joined with " · ".
std::string joinTransferParts(const TransferParts& parts);
std::string describeTransfer(const TransferMeter::Reading& reading, const Translate& translate = {},
                             const std::string& decimalMark = ".");

}  // namespace velmora::pipeline
