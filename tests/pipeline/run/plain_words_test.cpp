/*
 * Tests how failure reasons from the update pipeline become plain explanations for players. The
 * first test runs a table of raw reason strings through plainExplanation and detailForPlayer. A
 * reason either gets no explanation and passes through unchanged, or gets one of the fixed
 * plainExplanations texts, which is then joined with technicalReason to form the detail. The
 * second test checks the console wording, which names launcher options, against full expected
 * strings, while the default call must still return a listed text.
 */
#include "pipeline/run/plain_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace velmora::pipeline {
namespace {

// The reasons players meet most get what happened and what to do; the
// technical reason follows on its own line, and "Server hash query error"
// stays first. Anything else stays as it came.
TEST(PlainWords, ExplainTheCommonReasonsAndKeepTheTechnicalOne) {
    // Each row pairs a reason with the expected start of its explanation, so only the opening
    // words are pinned and the rest of the window wording can change without breaking the table.
    struct Case {
        // std::nullopt stands for no reason at all; its row expects no explanation and a detail
        // that is also nullopt.
        std::optional<std::string> info;
        const char* explanationStart;  // null: no explanation
    } cases[] = {
        {"Couldn't connect to server (http://h/download/macos/VO_CompatLayerVersion.txt)",
         "The update server could not be reached (connection refused)."},
        {"Server hash query error: Couldn't resolve host name (https://raw.example/download/version.txt)",
         "The update server could not be found"},
        {"Timeout was reached (https://h/x)", "The update server did not answer in time."},
        {"Transferred a partial file", "The download stalled"},
        {"Less than 1024 bytes arrived in 30 s (https://h/VO_CompatLayer.tar.xz)", "The download stalled"},
        {"Server hash query error: The requested URL returned error: 404 (https://h/download/client.txt)",
         "The update server does not have a file"},
        {"The requested URL returned error: 503 (https://h/a)", "The update server reported an error."},
        {"SSL peer certificate or SSH remote key was not OK", "The update server's identity could not be verified."},
        {"The downloaded file does not match the published digest (https://h/a)", "A downloaded file arrived damaged."},
        // Wrong again past the caches: a release still being published, for
        // a file, a list and a signature alike.
        {"The server's copy of the file is not the published one, also when asked past the caches (https://h/a)",
         "The download server is still publishing this update;"},
        {"Server hash query error: the file list does not match the published version "
         "0123456789abcdef0123456789abcdef (its MD5 is fedcba9876543210fedcba9876543210), also when asked past the "
         "caches",
         "The download server is still publishing this update;"},
        {"signature does not match: the published version text is not the one the publisher signed, also when asked "
         "past the caches",
         "The download server is still publishing this update;"},
        {"Server hash query error: Couldn't connect to server (https://h/v). Damaged or missing against the "
         "installed file list (1):\ndata\\map.dat",
         "Some game files are damaged or missing"},
        {"The game stopped at start with exit status 3\nfatal: no d3d11", "The game could not start."},
        {"Not enough free space in /g: 12 MB needed, 2 MB free", nullptr},
        {"Server hash query error", nullptr},
        {std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        // The trace labels any failure with its reason, or "(none)" for the empty optional, so the
        // failing row in the loop can be found.
        SCOPED_TRACE(c.info.value_or("(none)"));
        const std::optional<std::string> plain = plainExplanation(c.info);
        const std::optional<std::string> detail = detailForPlayer(c.info);
        // Unexplained reasons, such as the free-space message or a bare "Server hash query error"
        // with nothing after it, must come back from detailForPlayer exactly as given.
        if (c.explanationStart == nullptr) {
            EXPECT_EQ(plain, std::nullopt);
            EXPECT_EQ(detail, c.info);
            continue;
        }
        // ASSERT ends the whole test on failure rather than only this row, since plain is
        // dereferenced below.
        ASSERT_TRUE(plain.has_value());
        EXPECT_TRUE(plain->starts_with(c.explanationStart)) << *plain;
        // The explanation must be one of the fixed plainExplanations texts and not one built from
        // the reason.
        EXPECT_NE(std::find(plainExplanations().begin(), plainExplanations().end(), *plain), plainExplanations().end());
        // c.info holds a value here, because the only nullopt row has a null explanationStart and
        // was skipped above.
        const std::string reason(technicalReason(*c.info));
        const bool hashQuery = c.info->starts_with("Server hash query error");
        // For "Server hash query error: Couldn't resolve host name (...)" the expected detail is
        // "Server hash query error. ", then the explanation, a newline and the technical reason;
        // other reasons start directly with the explanation.
        EXPECT_EQ(*detail, (hashQuery ? "Server hash query error. " : "") + *plain + "\n" + reason);
    }
}

// The console names its command line where the window names its buttons;
// what happened is said in the same words.
TEST(PlainWords, TheConsoleNamesItsOwnActions) {
    // Unlike the prefix check above, these console texts are compared in full.
    const std::pair<std::string, std::string> cases[] = {
        {"Couldn't connect to server (https://h/v)",
         "The update server could not be reached (connection refused). Check the connection and run the launcher "
         "again, or with --offline-fallback."},
        {"Transferred a partial file",
         "The download stalled or the connection broke off. Run the launcher again to continue the update."},
        {"SSL certificate problem",
         "The update server's identity could not be verified. Check the computer's date and time, then run the "
         "launcher again."},
        {"Couldn't connect to server (https://h/v). Damaged or missing against the installed file list (1):\na",
         "Some game files are damaged or missing and cannot be repaired without the update server. Connect and run "
         "the launcher with --verify again."},
        {"The game stopped at start by signal 11",
         "The game could not start. Its logs may tell why; --verify checks and repairs the game files."},
    };
    for (const auto& [info, console] : cases) {
        SCOPED_TRACE(info);
        // With FrontEnd::Console the advice names command-line options such as --offline-fallback
        // and --verify instead of buttons.
        EXPECT_EQ(plainExplanation(info, FrontEnd::Console), console);
        // The window's words stay those it translates.
        const std::optional<std::string> window = plainExplanation(info);
        // The window text must exist before it is searched for in the fixed list.
        ASSERT_TRUE(window.has_value());
        EXPECT_NE(std::find(plainExplanations().begin(), plainExplanations().end(), *window),
                  plainExplanations().end());
    }
}

}  // namespace
}  // namespace velmora::pipeline
