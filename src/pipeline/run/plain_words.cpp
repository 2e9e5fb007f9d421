/*
 * Turns a failure detail into a plain explanation for the player. The technical reason is matched
 * against known phrases, the transfer errors' own wording and the pipeline's, in a fixed order
 * where the first match wins. Explanations are written with the window's button names, and for the
 * console forConsole swaps each such phrase for its command-line counterpart. detailForPlayer puts
 * the explanation before the reason and keeps a leading "Server hash query error".
 * plainExplanations lists every text for translation, so a new explanation belongs there too.
 */
#include "pipeline/run/plain_words.h"

#include <utility>

#include "net/download_batch.h"

namespace velmora::pipeline {

namespace {

// A string_view so that its size can drive remove_prefix.
constexpr std::string_view kHashQueryError = "Server hash query error";

constexpr const char* kRefused =
    "The update server could not be reached (connection refused). Check the connection and press Play again, or "
    "Play Offline.";
constexpr const char* kUnknownHost =
    "The update server could not be found (unknown server name). Check the connection and press Play again, or "
    "Play Offline.";
constexpr const char* kNoAnswer =
    "The update server did not answer in time. Check the connection and press Play again, or Play Offline.";
constexpr const char* kBrokeOff =
    "The download stalled or the connection broke off. Press Play again to continue the update.";
constexpr const char* kNotFound =
    "The update server does not have a file the launcher needs (not found). Try again later; if this goes on, "
    "contact support.";
constexpr const char* kServerError = "The update server reported an error. Try again later.";
constexpr const char* kIdentity =
    "The update server's identity could not be verified. Check the computer's date and time, then press Play "
    "again.";
constexpr const char* kStillPublishing =
    "The download server is still publishing this update; try again in a few minutes.";
constexpr const char* kDamaged = "A downloaded file arrived damaged. Press Play again to download it anew.";
constexpr const char* kNotRepairable =
    "Some game files are damaged or missing and cannot be repaired without the update server. Connect and use "
    "Verify Files again.";
constexpr const char* kIntactButUnchecked =
    "The installed game files are intact, but the update server could not be asked for newer ones.";
constexpr const char* kGameDidNotStart =
    "The game could not start. Show Logs opens its logs; Verify Files checks and repairs the game files.";

// The window's words for its buttons, and what the console says instead.
constexpr std::pair<std::string_view, std::string_view> kConsoleActions[] = {
    {"press Play again, or Play Offline", "run the launcher again, or with --offline-fallback"},
    {"Press Play again", "Run the launcher again"},
    {"press Play again", "run the launcher again"},
    {"Connect and use Verify Files again", "Connect and run the launcher with --verify again"},
    {"Show Logs opens its logs; Verify Files checks", "Its logs may tell why; --verify checks"},
};

// Each pair replaces only its first occurrence. The longer "press Play again, or Play Offline"
// comes before "press Play again", so kRefused ends "Check the connection and run the launcher
// again, or with --offline-fallback." and not a half-rewritten sentence.
std::string forConsole(std::string text) {
    for (const auto& [window, console] : kConsoleActions) {
        if (const std::size_t at = text.find(window); at != std::string::npos) text.replace(at, window.size(), console);
    }
    return text;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// "Server hash query error: Timeout was reached" gives "Timeout was reached". A detail without the
// prefix comes back unchanged.
std::string_view technicalReason(std::string_view info) {
    if (info.starts_with(kHashQueryError)) {
        info.remove_prefix(kHashQueryError.size());
        if (info.starts_with(": ")) info.remove_prefix(2);
    }
    return info;
}

// Matches the phrase the download batch adds when it has asked past the caches.
bool isStillPublishing(std::string_view info) { return contains(info, net::kPastCachesToo); }

namespace {

std::optional<std::string> windowExplanation(const std::optional<std::string>& info) {
    if (!info) return std::nullopt;
    const std::string_view reason = technicalReason(*info);
    // A verify run without the server says what it found against the
    // installed list after the reason.
    if (contains(reason, "Damaged or missing against the installed file list")) return kNotRepairable;
    if (contains(reason, "Every installed file matches the installed file list")) return kIntactButUnchecked;
    if (contains(reason, "Couldn't connect to server")) return kRefused;
    if (contains(reason, "Couldn't resolve host") || contains(reason, "Could not resolve")) return kUnknownHost;
    if (contains(reason, "Timeout was reached")) return kNoAnswer;
    // "Less than " with " bytes arrived in " marks a download cut short; the other phrases are
    // connection breaks.
    if ((reason.starts_with("Less than ") && contains(reason, " bytes arrived in ")) ||
        contains(reason, "Transferred a partial file") || contains(reason, "Failure when receiving data") ||
        contains(reason, "Server returned nothing") || contains(reason, "Stream error in the HTTP/2 framing layer")) {
        return kBrokeOff;
    }
    // Only 404 and 410 count as "not found"; other 4xx codes fall through to the later tests.
    if (reason.starts_with("The requested URL returned error: 404") ||
        reason.starts_with("The requested URL returned error: 410")) {
        return kNotFound;
    }
    // Any code starting with 5 is a server error.
    if (reason.starts_with("The requested URL returned error: 5")) return kServerError;
    if (contains(reason, "SSL") || contains(reason, "certificate")) return kIdentity;
    if (isStillPublishing(reason)) return kStillPublishing;
    if (contains(reason, "does not match the published digest")) return kDamaged;
    if (reason.starts_with("The game stopped at start ")) return kGameDidNotStart;
    // Unmatched reasons get no explanation, so detailForPlayer passes them on as they are.
    return std::nullopt;
}

}  // namespace

std::optional<std::string> plainExplanation(const std::optional<std::string>& info, FrontEnd frontEnd) {
    std::optional<std::string> plain = windowExplanation(info);
    // Only an explanation that exists is rewritten; the window gets the text as listed.
    if (plain && frontEnd == FrontEnd::Console) return forConsole(std::move(*plain));
    return plain;
}

std::optional<std::string> detailForPlayer(const std::optional<std::string>& info, FrontEnd frontEnd) {
    const std::optional<std::string> plain = plainExplanation(info, frontEnd);
    if (!plain) return info;
    // Dereferencing `info` is fine here: an explanation exists only when `info` does.
    const std::string_view reason = technicalReason(*info);
    std::string detail;
    // "Server hash query error: Couldn't connect to server" becomes "Server hash query error. The
    // update server could not be reached …" followed by "\nCouldn't connect to server".
    if (info->starts_with(kHashQueryError)) detail = std::string(kHashQueryError) + ". ";
    detail += *plain;
    // An empty reason adds no trailing line.
    if (!reason.empty()) detail += "\n" + std::string(reason);
    return detail;
}

// Built once, on first call; C++ makes that initialisation thread-safe.
const std::vector<const char*>& plainExplanations() {
    static const std::vector<const char*> all = {
        kRefused,  kUnknownHost, kNoAnswer,      kBrokeOff,           kNotFound,        kServerError,
        kIdentity, kDamaged,     kNotRepairable, kIntactButUnchecked, kStillPublishing, kGameDidNotStart};
    return all;
}

}  // namespace velmora::pipeline
