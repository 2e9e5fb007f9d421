/*
 * Reads and clears the record in which the game's watcher writes how the game ended, and picks the
 * tail of the game's standard error for messages. The record must be exactly "exit N" or "signal
 * N". takeUnexpectedEnd removes the record before telling of it, then joins a message, the last
 * error lines without Wine's diagnostics, and the log folder's path.
 */
#include "pipeline/launch/game_end.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "pipeline/run/game_folder.h"
#include "pipeline/run/utf8.h"
#include "platform/file_ops.h"

namespace velmora::pipeline {

namespace {

namespace fs = std::filesystem;

// What of the game's standard error is shown.
constexpr std::size_t kShownErrorLines = 5;
// Only the last 64 KiB of the log is read; of that, at most five lines and 1024 bytes are shown.
constexpr std::size_t kShownErrorBytes = 1024;
constexpr std::size_t kReadErrorBytes = std::size_t{64} * 1024;

fs::path recordPath(const fs::path& gameFolder) {
    return gameFolder / game_folder::kLauncherFolder / game_folder::kGameEnd;
}

// A decimal number of at most three digits, the whole of `text`.
std::optional<int> smallNumber(std::string_view text) {
    // Three digits cap the value at 999, so it cannot overflow; "007" reads as 7.
    if (text.empty() || text.size() > 3) return std::nullopt;
    int number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

// `text` without Wine's own diagnostic lines.
std::string withoutWineDiagnostics(std::string_view text) {
    std::string kept;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        // Each line keeps its newline, so the kept lines join back unchanged; a last line without
        // a newline runs to the end.
        const std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        if (!isWineDiagnostic(line)) kept += line;
        text.remove_prefix(line.size());
    }
    return kept;
}

}  // namespace

std::optional<platform::ChildEnd> readGameEnd(const fs::path& gameFolder) {
    const platform::Result<std::string> record = platform::readStateFile(recordPath(gameFolder), 32);
    if (!record.ok()) return std::nullopt;
    const std::string_view text = record.value();
    // "exit 1" gives exit status 1, and "signal 9" gives signal 9; a trailing newline or other
    // text fails smallNumber, and an exit status above 255 is refused.
    for (const bool bySignal : {false, true}) {
        const std::string_view word = bySignal ? "signal " : "exit ";
        if (!text.starts_with(word)) continue;
        const std::optional<int> number = smallNumber(text.substr(word.size()));
        if (!number || (!bySignal && *number > 255)) return std::nullopt;
        return platform::ChildEnd{.bySignal = bySignal, .number = *number};
    }
    return std::nullopt;
}

// Any failure is ignored, a missing record included.
void forgetGameEnd(const fs::path& gameFolder) { (void)platform::removeItem(recordPath(gameFolder)); }

bool isUnexpectedEnd(const platform::ChildEnd& end) {
    // Ends by SIGTERM or SIGHUP, and exit status 0, count as expected.
    if (end.bySignal) return end.number != SIGTERM && end.number != SIGHUP;
    return end.number != 0;
}

bool isWineDiagnostic(std::string_view line) {
    // "0024:err:module:import_dll ..." or, without thread numbers, "err:...".
    const std::size_t digits = line.find_first_not_of("0123456789abcdef");
    // Drops a leading hex thread number and its colon, so "0024:err:x" is checked as "err:x"; a
    // line without one is checked as it stands.
    if (digits != std::string_view::npos && digits > 0 && line[digits] == ':') line.remove_prefix(digits + 1);
    for (const std::string_view channel : {"err:", "fixme:", "warn:", "trace:"}) {
        if (line.starts_with(channel)) return true;
    }
    return false;
}

std::string gameErrorLines(const fs::path& standardError) {
    std::string shown = printableUtf8(platform::lastLines(
        withoutWineDiagnostics(platform::fileTail(standardError, kReadErrorBytes)), kShownErrorLines));
    if (shown.size() > kShownErrorBytes) {
        // The end says most; start it at a whole line where one begins.
        std::size_t cut = shown.size() - kShownErrorBytes;
        const std::size_t line = shown.find('\n', cut);
        cut = line == std::string::npos ? cut : line + 1;
        // Never in the middle of a character.
        while (cut < shown.size() && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) ++cut;
        shown.erase(0, cut);
    }
    return shown;
}

std::optional<UnexpectedEnd> takeUnexpectedEnd(const fs::path& gameFolder) {
    const std::optional<platform::ChildEnd> end = readGameEnd(gameFolder);
    // Only the launcher that removes the record tells it.
    const fs::path record = recordPath(gameFolder);
    // Launchers racing here report once at most, since only the one whose removal succeeds goes
    // on; a missing record returns nothing, and an unreadable one is removed untold.
    if (::remove(record.c_str()) != 0) return std::nullopt;
    if (!end || !isUnexpectedEnd(*end)) return std::nullopt;
    UnexpectedEnd told;
    told.message = "The game stopped unexpectedly last time (" +
                   std::string(end->bySignal ? "signal " : "exit status ") + std::to_string(end->number) + ")";
    told.lines = gameErrorLines(gameFolder / game_folder::kStderr);
    told.logFolder = gameFolder;
    // The detail is the error lines, when there are any, followed by where the logs are.
    told.detail = told.lines;
    if (!told.detail.empty()) told.detail += '\n';
    told.detail += "The logs are in " + printableUtf8(gameFolder.string());
    return told;
}

}  // namespace velmora::pipeline
