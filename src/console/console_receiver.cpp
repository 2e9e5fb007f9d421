#include "console/console_receiver.h"

#include "pipeline/run/game_folder.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "pipeline/run/plain_words.h"

namespace velmora::console {

namespace {

// A download's status text without its running count: "Updating client"
// for "Updating client (195 MB downloaded)"; any other text as it is.
std::string_view withoutCount(std::string_view text) {
    const auto isNumber = [](std::string_view digits) {
        return !digits.empty() &&
               std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!text.ends_with(")")) return text;
    const auto open = text.rfind(" (");
    if (open == std::string_view::npos) return text;
    std::string_view count = text.substr(open + 2, text.size() - open - 3);
    // "n MB downloaded", or a hashing count "n of N MB" (or KB).
    if (count.ends_with(" MB downloaded"))
        return isNumber(count.substr(0, count.size() - 14)) ? text.substr(0, open) : text;
    if (!count.ends_with(" MB") && !count.ends_with(" KB")) return text;
    count.remove_suffix(3);
    const auto of = count.find(" of ");
    if (of == std::string_view::npos || !isNumber(count.substr(0, of)) || !isNumber(count.substr(of + 4))) return text;
    return text.substr(0, open);
}

// Columns a UTF-8 text takes: one per character (the texts are Latin).
std::size_t columnsOf(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The text cut to `columns`, ending in "…" when it was cut; never in the
// middle of a character.
std::string cutTo(std::string_view text, std::size_t columns) {
    if (columnsOf(text) <= columns) return std::string(text);
    if (columns == 0) return {};
    std::size_t kept = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        std::size_t next = end + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        if (kept + 1 > columns - 1) break;
        ++kept;
        end = next;
    }
    return std::string(text.substr(0, end)) + "\u2026";
}

std::string barOf(std::int32_t current, std::int32_t maximum, int width) {
    if (width == 0) return {};
    if (current >= 0 && maximum > 0) {
        const int filled = static_cast<int>(static_cast<long long>(std::min(current, maximum)) * width / maximum);
        return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] ";
    }
    return "[" + std::string(width, '~') + "] ";
}

}  // namespace

std::string fitLine(std::int32_t current, std::int32_t maximum, const std::string& text,
                    const std::optional<pipeline::TransferParts>& figures, int columns) {
    const std::size_t room = static_cast<std::size_t>(std::max(columns, 2) - 1);
    int barWidth = 30;
    std::string status = text;
    std::optional<pipeline::TransferParts> parts = figures;
    const auto line = [&] {
        std::string whole = barOf(current, maximum, barWidth) + status;
        if (parts) {
            if (const std::string joined = pipeline::joinTransferParts(*parts); !joined.empty()) {
                whole += " \u00b7 " + joined;
            }
        }
        return whole;
    };
    using Step = std::function<void()>;
    const Step steps[] = {
        [&] {
            if (parts && !parts->size.empty()) status = std::string(withoutCount(status));
        },
        [&] {
            if (parts) parts->files.clear();
        },
        [&] { barWidth = 10; },
        [&] {
            if (parts) parts->speed.clear();
        },
        [&] {
            if (parts) parts->timeLeft.clear();
        },
        [&] { parts.reset(); },
        [&] { barWidth = 0; },
    };
    // The speed dropped for a part that went later comes back where it fits.
    const auto withSpeed = [&](std::string fitted) {
        if (!figures || figures->speed.empty() || (parts && !parts->speed.empty())) return fitted;
        const std::optional<pipeline::TransferParts> without = parts;
        if (!parts) parts = pipeline::TransferParts{.size = {}, .files = {}, .speed = {}, .limit = {}, .timeLeft = {}};
        parts->speed = figures->speed;
        if (std::string again = line(); columnsOf(again) <= room) return again;
        parts = without;
        return fitted;
    };
    std::string fitted = line();
    for (const Step& step : steps) {
        if (columnsOf(fitted) <= room) return withSpeed(std::move(fitted));
        step();
        fitted = line();
    }
    return cutTo(fitted, room);
}

int ConsoleReceiver::standardOutputColumns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

ConsoleReceiver::ConsoleReceiver(std::ostream& out, std::ostream& err, bool terminal,
                                 pipeline::TransferMeter::Clock clock, Columns columns)
    : out_(out),
      err_(err),
      terminal_(terminal),
      clock_(std::move(clock)),
      columns_(std::move(columns)),
      meter_(clock_) {}

void ConsoleReceiver::setTransferFigures(const net::TransferFigures& figures) { pendingFigures_ = figures; }

void ConsoleReceiver::setCurrentProgress(std::int32_t current, std::int32_t maximum, const std::string& text) {
    // Figures come just before each status text of a download; a text without
    // them belongs to another step, and the next download starts afresh.
    std::optional<net::TransferFigures> figures = std::exchange(pendingFigures_, std::nullopt);
    std::optional<pipeline::TransferParts> parts;
    std::string figuresLine;
    if (figures) {
        meter_.update(*figures);
        parts = pipeline::describeTransferParts(meter_.reading());
        parts->limit = pipeline::describeLimit(limit_);
        figuresLine = pipeline::joinTransferParts(*parts);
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
            redraw(current, maximum, text, parts);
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
                             const std::optional<pipeline::TransferParts>& figures) {
    // "\r" and clearing the row redraw the line in place, as long as it
    // never wrapped onto a second row.
    const std::string line = fitLine(current, maximum, text, figures, columns_ ? columns_() : 80);
    const std::lock_guard<std::mutex> lock(lineMutex_);
    if (interrupted_) return;
    out_ << "\r\033[2K" << line << std::flush;
    lineOpen_ = true;
}

void ConsoleReceiver::endLine() {
    const std::lock_guard<std::mutex> lock(lineMutex_);
    if (lineOpen_) out_ << '\n' << std::flush;
    lineOpen_ = false;
}

void ConsoleReceiver::interrupt() {
    const std::lock_guard<std::mutex> lock(lineMutex_);
    if (lineOpen_) out_ << '\n' << std::flush;
    lineOpen_ = false;
    interrupted_ = true;
}

void ConsoleReceiver::showErrorMessage(const std::string& message, const std::optional<std::string>& info) {
    endLine();
    err_ << message << '\n';
    // What happened and what to do, then the technical reason on its own line.
    if (const auto detail = pipeline::detailForPlayer(info, pipeline::FrontEnd::Console); detail && !detail->empty())
        err_ << *detail << '\n';
    err_ << std::flush;
    if (!failure_) failure_ = Failure{message, info};
    // A game that runs is not a failure of the launcher's: a status of its own.
    finish(message == pipeline::game_folder::kGameRunningMessage ? kGameRunningStatus : 1);
}

void ConsoleReceiver::downloadFinished() {
    endLine();
    finish(0);
}

void ConsoleReceiver::finish(int exitCode) {
    if (!exitCode_) exitCode_ = exitCode;
}

}  // namespace velmora::console
