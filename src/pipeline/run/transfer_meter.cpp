/*
 * TransferMeter keeps the latest transfer figures and a deque of timestamped received-byte counts.
 * update adds a sample and trims old ones, and reading takes the speed from the oldest and newest
 * sample and the time left from the known total. The describe functions turn a reading into
 * translated parts by filling "%1"/"%2" markers and swapping "." for the caller's decimal mark.
 * joinTransferParts strings the non-empty parts together.
 */
#include "pipeline/run/transfer_meter.h"

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace velmora::pipeline {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kKiB = 1024.0;

// Whole MiB, rounded down as in the status texts; one decimal below 10 MiB,
// where whole numbers would sit at 0 for a long while.
std::string mebibytes(std::uint64_t bytes, bool decimal) {
    char text[32];
    if (decimal) {
        std::snprintf(text, sizeof text, "%.1f", std::floor(static_cast<double>(bytes) / kMiB * 10.0) / 10.0);
    } else {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes >> 20));
    }
    return text;
}

// Only the first occurrence of each "%n" is replaced. A template without a marker simply leaves
// that value out.
std::string fill(std::string pattern, const std::vector<std::string>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string marker = "%" + std::to_string(i + 1);
        if (const auto at = pattern.find(marker); at != std::string::npos) {
            pattern.replace(at, marker.size(), values[i]);
        }
    }
    return pattern;
}

}  // namespace

TransferMeter::TransferMeter(Clock clock) : clock_(std::move(clock)) {}

void TransferMeter::update(const net::TransferFigures& figures) {
    // A batch's total becomes known while it runs (once every file's length
    // has come), so only fewer bytes or another number of files start anew.
    const bool newTransfer =
        figures.bytesReceived < figures_.bytesReceived || figures.filesTotal != figures_.filesTotal;
    // After a reset, reading shows no speed until the new samples span kFirstSpeedAfter again.
    if (newTransfer) samples_.clear();
    figures_ = figures;

    const auto now = clock_();
    // One sample is kept per update, so the speed is measured between update times. For samples at
    // 0, 2, 4 and 6 s, an update at 7 s drops the 0 s sample, because the 2 s sample already lies
    // 5 s back.
    samples_.push_back({now, figures.bytesReceived});
    // Keep one sample at or before the start of the span, so the average
    // always covers the whole span once there is that much.
    while (samples_.size() > 2 && now - samples_[1].at >= kAveragingSpan) samples_.pop_front();
}

TransferMeter::Reading TransferMeter::reading() const {
    Reading reading{.figures = figures_, .bytesPerSecond = std::nullopt, .timeLeft = std::nullopt};
    if (samples_.size() < 2) return reading;
    const Sample& first = samples_.front();
    const Sample& last = samples_.back();
    const auto span = last.at - first.at;
    // Under a second of samples, a single burst would give a misleading speed.
    if (span < kFirstSpeedAfter) return reading;

    const double seconds = std::chrono::duration<double>(span).count();
    // The speed counts bytes received in this run. The time left uses bytesDone, which may also
    // include files kept in place.
    const double speed = static_cast<double>(last.bytesReceived - first.bytesReceived) / seconds;
    reading.bytesPerSecond = speed;
    // Example: 92 MiB left at 10 MiB/s gives 9.2 s, which ceil turns into 10 s. A total below
    // bytesDone would underflow the unsigned subtraction, so no time is shown then.
    if (span >= kSteadyAfter && speed > 0.0 && figures_.bytesTotal && *figures_.bytesTotal >= figures_.bytesDone) {
        const double left = static_cast<double>(*figures_.bytesTotal - figures_.bytesDone) / speed;
        reading.timeLeft = std::chrono::seconds(static_cast<std::int64_t>(std::ceil(left)));
    }
    return reading;
}

TransferParts describeTransferParts(const TransferMeter::Reading& reading, const Translate& translate,
                                    const std::string& decimalMark) {
    const auto tr = [&translate](const char* english) { return translate ? translate(english) : std::string(english); };
    const auto decimal = [&decimalMark](std::string number) {
        if (const auto point = number.find('.'); point != std::string::npos) number.replace(point, 1, decimalMark);
        return number;
    };
    const net::TransferFigures& f = reading.figures;

    TransferParts parts;
    if (f.bytesTotal) {
        // Totals under 10 MiB show both numbers with one decimal, so "0 of 3 MB" does not stand
        // still.
        const bool fraction = *f.bytesTotal < 10 * (std::uint64_t{1} << 20);
        parts.size = fill(tr("%1 of %2 MB"),
                          {decimal(mebibytes(f.bytesDone, fraction)), decimal(mebibytes(*f.bytesTotal, fraction))});
    } else {
        // Without the whole, what came: files kept in place (a repair's
        // reused blocks) are no download; under a MiB in started KiB.
        const std::uint64_t came = f.bytesReceived;
        if (came < (std::uint64_t{1} << 20)) {
            // Started KiB: 1 byte shows as 1 KB and 1025 bytes as 2 KB.
            parts.size = fill(tr("%1 KB"), {std::to_string((came + 1023) / 1024)});
        } else {
            parts.size = fill(tr("%1 MB"), {decimal(mebibytes(came, came < 10 * (std::uint64_t{1} << 20)))});
        }
    }
    // A single-file transfer shows no file count.
    if (f.filesTotal > 1) {
        parts.files = fill(tr("%1 of %2 files"), {std::to_string(f.filesDone), std::to_string(f.filesTotal)});
    }

    if (reading.bytesPerSecond) {
        char number[32];
        const double speed = *reading.bytesPerSecond;
        // From 1 MiB/s upward the speed shows one decimal in MB/s; below that it shows whole KB/s,
        // so 512,000 B/s reads "500 KB/s".
        if (speed >= kMiB) {
            std::snprintf(number, sizeof number, "%.1f", speed / kMiB);
            parts.speed = fill(tr("%1 MB/s"), {decimal(number)});
        } else {
            std::snprintf(number, sizeof number, "%.0f", speed / kKiB);
            parts.speed = fill(tr("%1 KB/s"), {number});
        }
    }

    if (reading.timeLeft) {
        const std::int64_t seconds = reading.timeLeft->count();
        if (seconds < 60) {
            parts.timeLeft = fill(tr("about %1 s left"), {std::to_string(seconds)});
        } else if (seconds < 3600) {
            // Rounds to the nearest minute: 89 s gives 1 min and 90 s gives 2 min.
            parts.timeLeft = fill(tr("about %1 min left"), {std::to_string((seconds + 30) / 60)});
        } else {
            // 7,170 s rounds to 120 minutes and reads "about 2 h 0 min left". 3,599 s stays in the
            // branch above and reads "about 60 min left".
            const std::int64_t minutes = (seconds + 30) / 60;
            parts.timeLeft =
                fill(tr("about %1 h %2 min left"), {std::to_string(minutes / 60), std::to_string(minutes % 60)});
        }
    }
    return parts;
}

std::string describeLimit(std::uint64_t bytesPerSecond, const Translate& translate, const std::string& decimalMark) {
    // Zero means no limit, so the part is left empty and joinTransferParts skips it.
    if (bytesPerSecond == 0) return {};
    const auto tr = [&translate](const char* english) { return translate ? translate(english) : std::string(english); };
    char number[32];
    const auto speed = static_cast<double>(bytesPerSecond);
    if (speed >= kMiB) {
        std::snprintf(number, sizeof number, "%.1f", speed / kMiB);
        std::string text = number;
        if (const auto point = text.find('.'); point != std::string::npos) text.replace(point, 1, decimalMark);
        return fill(tr("limit %1 MB/s"), {text});
    }
    std::snprintf(number, sizeof number, "%.0f", speed / kKiB);
    return fill(tr("limit %1 KB/s"), {number});
}

std::string joinTransferParts(const TransferParts& parts) {
    std::string line;
    // The order here fixes the order of the line, whatever order the parts were filled in.
    for (const std::string* part : {&parts.size, &parts.files, &parts.speed, &parts.limit, &parts.timeLeft}) {
        if (part->empty()) continue;
        if (!line.empty()) line += " \u00b7 ";
        line += *part;
    }
    return line;
}

std::string describeTransfer(const TransferMeter::Reading& reading, const Translate& translate,
                             const std::string& decimalMark) {
    return joinTransferParts(describeTransferParts(reading, translate, decimalMark));
}

}  // namespace velmora::pipeline
