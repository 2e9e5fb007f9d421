#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::pipeline {

// Who shows the words: the window names its buttons, the console its
// command line ("run the launcher again", --offline-fallback, --verify).
enum class FrontEnd { Window, Console };

// What a player reads about a failure before its technical reason: what
// happened and what to do, for the reasons players meet most (a server out
// of reach, a download that broke off, a file the server does not have, an
// identity that could not be checked, a damaged download). Nothing where the
// reason is unknown or already in plain words. `info` is the failure's
// detail as the pipeline sends it.
// The window's texts are those of plainExplanations(), which it translates.
std::optional<std::string> plainExplanation(const std::optional<std::string>& info,
                                            FrontEnd frontEnd = FrontEnd::Window);

// The detail a front-end shows: the plain explanation, then the technical
// reason on a line of its own for support. A detail that starts with
// "Server hash query error" keeps those first words (they decide the offer
// of playing offline): "Server hash query error. <explanation>\n<reason>".
// Without an explanation the detail as it is.
std::optional<std::string> detailForPlayer(const std::optional<std::string>& info,
                                           FrontEnd frontEnd = FrontEnd::Window);

// The technical reason of a detail, without the "Server hash query error: "
// before it.
std::string_view technicalReason(std::string_view info);

// Whether a detail says that a text or file was still not the published
// one when asked past the caches: the server is still publishing a release
// (a cache holds the earlier one), which a later run will find complete.
bool isStillPublishing(std::string_view info);

// Every explanation plainExplanation() gives, for translation.
const std::vector<const char*>& plainExplanations();

}  // namespace velmora::pipeline
