#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace velmora::pipeline {

// How the game of the latest start ended, as the game watcher recorded it in
// the launcher's folder (game_folder::kGameEnd): "exit N" or "signal N".
// Nothing when there is no record or it is not one of those (it is read as
// untrusted).
std::optional<platform::ChildEnd> readGameEnd(const std::filesystem::path& gameFolder);

// Removes the record of how the game ended.
void forgetGameEnd(const std::filesystem::path& gameFolder);

// Whether an end is one the player should hear about: an error status, or a
// signal other than SIGTERM and SIGHUP (a logout, a shutdown).
bool isUnexpectedEnd(const platform::ChildEnd& end);

// The game's last words in `standardError`, safe to show: its last lines but
// Wine's own diagnostics ("err:", "fixme:", "warn:" and "trace:" lines, with
// or without a thread number before them), at most a few lines and about a
// kilobyte, control characters and invisible line breaks and direction marks
// spelled out as \xNN (see printableUtf8).
std::string gameErrorLines(const std::filesystem::path& standardError);

// Whether `line` is one of Wine's own diagnostics (see gameErrorLines).
bool isWineDiagnostic(std::string_view line);

// What the launcher says, once, when the game of the latest start ended
// unexpectedly after the start check (see isUnexpectedEnd).
struct UnexpectedEnd {
    // "The game stopped unexpectedly last time (exit status N)", or
    // "(signal N)".
    std::string message;
    // The start's last lines of standard error (gameErrorLines), then
    // "The logs are in <game folder>".
    std::string detail;
    // The parts of the detail, for a front-end that words it itself: the
    // last lines (possibly empty) and the folder with the start's logs.
    std::string lines;
    std::filesystem::path logFolder;
};

// Takes the record of how the game of the latest start ended: what to tell
// the player when it ended unexpectedly, nothing otherwise. The record is
// gone afterwards, so the same end is told once, by one launcher.
std::optional<UnexpectedEnd> takeUnexpectedEnd(const std::filesystem::path& gameFolder);

}  // namespace velmora::pipeline
