#include "console/console_receiver.h"

#include <algorithm>

namespace velmora::console {

ConsoleReceiver::ConsoleReceiver(std::ostream& out, std::ostream& err, bool terminal)
    : out_(out), err_(err), terminal_(terminal) {}

void ConsoleReceiver::setCurrentProgress(std::int32_t current, std::int32_t maximum, const std::string& text) {
    if (!terminal_) {
        if (text != lastText_) out_ << text << '\n' << std::flush;
        lastText_ = text;
        return;
    }
    constexpr int kWidth = 30;
    std::string bar;
    if (current >= 0 && maximum > 0) {
        const int filled = static_cast<int>(static_cast<long long>(std::min(current, maximum)) * kWidth / maximum);
        bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
    } else {
        bar = "[" + std::string(kWidth, '~') + "] ";
    }
    out_ << "\r\033[2K" << bar << text << std::flush;
    lineOpen_ = true;
    lastText_ = text;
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
