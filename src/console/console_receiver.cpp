#include "console/console_receiver.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace velmora::console {

namespace {

// A download's status text without its running count: "Updating client"
// for "Updating client (195 MB downloaded)"; any other text as it is.
std::string_view withoutCount(std::string_view text) {
    constexpr std::string_view kSuffix = " MB downloaded)";
    if (!text.ends_with(kSuffix)) return text;
    const std::string_view head = text.substr(0, text.size() - kSuffix.size());
    const auto open = head.rfind(" (");
    if (open == std::string_view::npos || open + 2 == head.size()) return text;
    const std::string_view digits = head.substr(open + 2);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return text;
    return head.substr(0, open);
}

}  // namespace

ConsoleReceiver::ConsoleReceiver(std::ostream& out, std::ostream& err, bool terminal,
                                 pipeline::TransferMeter::Clock clock)
    : out_(out), err_(err), terminal_(terminal), clock_(std::move(clock)), meter_(clock_) {}

void ConsoleReceiver::setTransferFigures(const net::TransferFigures& figures) { pendingFigures_ = figures; }

void ConsoleReceiver::setCurrentProgress(std::int32_t current, std::int32_t maximum, const std::string& text) {
    // Figures come just before each status text of a download; a text without
    // them belongs to another step, and the next download starts afresh.
    std::optional<net::TransferFigures> figures = std::exchange(pendingFigures_, std::nullopt);
    std::string figuresLine;
    if (figures) {
        meter_.update(*figures);
        figuresLine = pipeline::describeTransfer(meter_.reading());
        // Where the total is known, the bar follows the bytes.
        if (figures->bytesTotal && *figures->bytesTotal > 0) {
            maximum = 10000;
            current =
                static_cast<std::int32_t>(static_cast<double>(std::min(figures->bytesDone, *figures->bytesTotal)) /
                                          static_cast<double>(*figures->bytesTotal) * maximum);
        }
    } else {
        meter_ = pipeline::TransferMeter(clock_);
    }

    const auto now = clock_();
    const std::string status(withoutCount(text));
    const bool newStatus = status != lastStatus_;
    lastStatus_ = status;

    if (terminal_) {
        if (newStatus || now - lastOutput_ >= kRedrawInterval) {
            redraw(current, maximum, text, figuresLine);
            lastOutput_ = now;
        }
        return;
    }
    if (newStatus) {
        out_ << text << '\n' << std::flush;
        lastOutput_ = now;
    } else if (!figuresLine.empty() && now - lastOutput_ >= kProgressLineInterval) {
        out_ << text << " \u00b7 " << figuresLine << '\n' << std::flush;
        lastOutput_ = now;
    }
}

void ConsoleReceiver::redraw(std::int32_t current, std::int32_t maximum, const std::string& text,
                             const std::string& figures) {
    constexpr int kWidth = 30;
    std::string bar;
    if (current >= 0 && maximum > 0) {
        const int filled = static_cast<int>(static_cast<long long>(std::min(current, maximum)) * kWidth / maximum);
        bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
    } else {
        bar = "[" + std::string(kWidth, '~') + "] ";
    }
    out_ << "\r\033[2K" << bar << text;
    if (!figures.empty()) out_ << " \u00b7 " << figures;
    out_ << std::flush;
    lineOpen_ = true;
}

void ConsoleReceiver::endLine() {
    if (lineOpen_) out_ << '\n' << std::flush;
    lineOpen_ = false;
}

void ConsoleReceiver::showErrorMessage(const std::string& message, const std::optional<std::string>& info) {
    endLine();
    err_ << message << '\n';
    if (info && !info->empty()) err_ << *info << '\n';
    err_ << std::flush;
    if (!failure_) failure_ = Failure{message, info};
    finish(1);
}

void ConsoleReceiver::downloadFinished() {
    endLine();
    finish(0);
}

void ConsoleReceiver::finish(int exitCode) {
    if (!exitCode_) exitCode_ = exitCode;
}

}  // namespace velmora::console
