#pragma once

// Internal to the pipeline: which of an endpoint's mirrors a run takes a
// version from, and how the mirrors' failures are told.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/release_statement.h"
#include "platform/error.h"

namespace velmora::pipeline {

struct RunContext;

// Once one mirror's version text is here, how long the others are waited for.
inline constexpr std::chrono::milliseconds kMirrorGrace{1000};

// One mirror of an endpoint and its answer for the version text.
struct MirrorVersion {
    std::string base;  // the mirror's base URL
    platform::Result<std::string> text;
};

// The version a run takes from an endpoint's mirrors, or why none.
struct VersionChoice {
    // The mirror whose version text is taken (an index into the answers).
    std::optional<std::size_t> mirror;
    // With the publisher's key, the checked statement of that version.
    std::optional<client::ReleaseStatement> statement;
    // Why each mirror's version was not taken, one per mirror (empty for
    // the one taken and for those not looked at).
    std::vector<std::string> reasons;
    // Whether some mirror published a version that was refused (not
    // signed, older...): the mirrors were reached.
    bool refused = false;
};

// Without the publisher's key, the first mirror in the publisher's order
// whose text arrived and is usable (`unusable` gives the reason when it is
// not); with it, the highest release validly signed for its text, the
// statements fetched side by side from base + `statementSuffix` (the first
// in order among equals).
VersionChoice chooseVersion(const RunContext& run, client::ReleaseKind kind, std::span<const MirrorVersion> answers,
                            std::string_view statementSuffix,
                            const std::function<std::optional<std::string>(const std::string&)>& unusable = {});

// The mirrors besides `chosen` the same files may come from, in the
// publisher's order: all but those that published another version text than
// the chosen one (they serve another release).
std::vector<std::size_t> otherMirrors(std::span<const MirrorVersion> answers, std::size_t chosen);

// The detail of a failure on every mirror: one mirror's reason as it is;
// several, one line each in the publisher's order, each naming its mirror.
// The first words are the first mirror's reason's.
std::string mirrorsDetail(std::span<const std::string> bases, std::span<const std::string> reasons);

}  // namespace velmora::pipeline
