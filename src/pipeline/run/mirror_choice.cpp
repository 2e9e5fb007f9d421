/*
 * Chooses which mirror's version text a run takes and words the mirrors' failures. chooseVersion
 * first screens each answer: a fetch error or the `unusable` reason is recorded at that mirror's
 * index. It then either takes the first usable mirror, when there is no publisher key, or checks
 * the signed statements of all usable mirrors in one call and keeps the highest release.
 * otherMirrors gives the fallback mirrors for the same text, and mirrorsDetail joins the
 * per-mirror reasons into one message.
 */
#include "pipeline/run/mirror_choice.h"

#include "pipeline/run/run_context.h"
#include "pipeline/run/signed_release.h"

namespace velmora::pipeline {

namespace {

// `reason` on one line: line breaks and other control bytes become blanks.
std::string oneLine(std::string_view reason) {
    // For example "a\nb\tc" becomes "a b c"; DEL (0x7F) is blanked as well.
    std::string line(reason);
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    return line;
}

}  // namespace

VersionChoice chooseVersion(const RunContext& run, client::ReleaseKind kind, std::span<const MirrorVersion> answers,
                            std::string_view statementSuffix,
                            const std::function<std::optional<std::string>(const std::string&)>& unusable) {
    VersionChoice choice;
    // One reason per answer, so reasons[i] always pairs with answers[i].
    choice.reasons.resize(answers.size());
    std::vector<std::size_t> usable;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const platform::Result<std::string>& text = answers[i].text;
        if (!text.ok()) {
            choice.reasons[i] = text.error().description;
        } else if (std::optional<std::string> why = unusable ? unusable(text.value()) : std::nullopt) {
            choice.reasons[i] = std::move(*why);
        } else {
            usable.push_back(i);
        }
    }
    // No usable mirror: `mirror` stays empty, `refused` stays false, and the reasons give each
    // failure.
    if (usable.empty()) return choice;
    // Without the publisher's key, nothing is verified and no statement is attached.
    if (run.endpoints.publisherKey.empty()) {
        choice.mirror = usable.front();
        return choice;
    }

    std::vector<std::string> statementUrls;
    std::vector<std::string> versions;
    for (std::size_t i : usable) {
        statementUrls.push_back(answers[i].base + std::string(statementSuffix));
        versions.push_back(answers[i].text.value());
    }
    // Results are read in URL order, so checked[k] belongs to mirror usable[k].
    std::vector<SignedRelease> checked = checkSignedReleases(run, kind, statementUrls, versions);
    for (std::size_t k = 0; k < checked.size(); ++k) {
        const std::size_t i = usable[k];
        if (!checked[k].statement) {
            choice.reasons[i] = std::move(checked[k].refusal);
            choice.refused = true;
            continue;
        }
        // The strict comparison keeps the earlier mirror among equals: releases 5, 7, 7 pick the
        // mirror with the first 7.
        if (!choice.statement || checked[k].statement->release > choice.statement->release) {
            choice.mirror = i;
            choice.statement = std::move(checked[k].statement);
        }
    }
    // Once a mirror is chosen, earlier refusals no longer count. Reasons and `refused` survive
    // only when every statement failed.
    if (choice.mirror) {
        choice.reasons.assign(answers.size(), std::string());
        choice.refused = false;
    }
    return choice;
}

// `chosen` must have a text, as chooseVersion's choice always does. Mirrors whose text failed are
// kept, since they may still serve the files. Texts "a", "b" and an error with chosen 0 give [2].
std::vector<std::size_t> otherMirrors(std::span<const MirrorVersion> answers, std::size_t chosen) {
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (i == chosen) continue;
        if (answers[i].text.ok() && answers[i].text.value() != answers[chosen].text.value()) continue;
        others.push_back(i);
    }
    return others;
}

std::string mirrorsDetail(std::span<const std::string> bases, std::span<const std::string> reasons) {
    // A single reason is returned untouched, line breaks included.
    if (reasons.size() == 1) return reasons.front();
    std::string detail;
    for (std::size_t i = 0; i < reasons.size() && i < bases.size(); ++i) {
        if (!detail.empty()) detail += '\n';
        // An empty reason (the mirror chosen, or not looked at) reads "not used". The mirror's
        // base is appended only when the reason does not already name it, and the loop stops at
        // the shorter span.
        std::string line = oneLine(reasons[i].empty() ? std::string("not used") : reasons[i]);
        if (line.find(bases[i]) == std::string::npos) line += " (" + bases[i] + ")";
        detail += line;
    }
    return detail;
}

}  // namespace velmora::pipeline
