#include "pipeline/run/signed_release.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "net/content_digest.h"
#include "net/text_fetch.h"
#include "pipeline/run/game_folder.h"
#include "pipeline/run/run_context.h"
#include "platform/file_ops.h"

namespace velmora::pipeline {

namespace {

namespace fs = std::filesystem;
using client::ReleaseKind;
using client::SignatureProblem;

std::string refusal(SignatureProblem problem, const std::string& why) {
    return std::string(client::signatureProblemText(problem)) + ": " + why;
}

// 64 lowercase hexadecimal digits, as releaseDigest writes them.
bool isDigestText(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The record's first copy (`copy` 0, the one launchers before the second
// wrote) or its second.
fs::path recordPath(const fs::path& gameFolder, ReleaseKind kind, int copy) {
    std::string name = kind == ReleaseKind::Client ? game_folder::kClientRelease : game_folder::kCompatLayerRelease;
    if (copy != 0) name += game_folder::kReleaseCopySuffix;
    return gameFolder / game_folder::kLauncherFolder / name;
}

enum class CopyState { Absent, Valid, Damaged };

// One copy of a record, as read.
struct RecordCopy {
    CopyState state = CopyState::Absent;
    InstalledRelease release;
};

RecordCopy readRecordCopy(const fs::path& path) {
    platform::Result<std::string> text = platform::readStateFile(path, 128);
    if (!text.ok()) {
        return {text.error().is(std::errc::no_such_file_or_directory) ? CopyState::Absent : CopyState::Damaged, {}};
    }
    std::string_view record = text.value();
    if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
    const std::size_t blank = record.find(' ');
    const std::optional<std::uint64_t> number = client::parseReleaseNumber(record.substr(0, blank));
    if (!number) return {CopyState::Damaged, {}};
    if (blank == std::string_view::npos) return {CopyState::Valid, {*number, {}}};
    const std::string_view digest = record.substr(blank + 1);
    if (!isDigestText(digest)) return {CopyState::Damaged, {}};
    return {CopyState::Valid, {*number, std::string(digest)}};
}

// Both copies of the record of `kind`, and the index of the one that counts:
// the valid one with the higher number (at the same number, the one with a
// digest; then the first).
struct Record {
    std::array<RecordCopy, 2> copies;
    std::size_t counting = 0;

    const RecordCopy& counted() const { return copies[counting]; }
};

Record readRecord(const fs::path& gameFolder, ReleaseKind kind) {
    Record record;
    for (int copy = 0; copy < 2; ++copy) {
        record.copies[static_cast<std::size_t>(copy)] = readRecordCopy(recordPath(gameFolder, kind, copy));
    }
    const auto& [first, second] = record.copies;
    if (second.state == CopyState::Valid &&
        (first.state != CopyState::Valid || second.release.number > first.release.number ||
         (second.release.number == first.release.number && first.release.digest.empty() &&
          !second.release.digest.empty()))) {
        record.counting = 1;
    }
    return record;
}

}  // namespace

namespace {

// The release recorded as installed, for the checks of a run: when no copy
// of its record can be read, the run says that it takes the published
// release as it comes.
InstalledRelease installedForChecks(const RunContext& run, ReleaseKind kind) {
    InstalledRelease installed = installedRelease(run.gameFolder, kind);
    if (installed.damaged)
        run.report(-1, 100, "The record of the installed release was damaged; the published release was accepted");
    return installed;
}

constexpr const char* kOtherVersionSigned = "the published version text is not the one the publisher signed";

// The statement fetched as `text` for the `version` bytes, checked against
// the `installed` release.
SignedRelease judgeStatement(const RunContext& run, ReleaseKind kind, const InstalledRelease& installed,
                             const platform::Result<std::string>& text, std::string_view version) {
    if (!text.ok()) {
        return {std::nullopt, refusal(SignatureProblem::NotSigned, "no signed release: " + text.error().description)};
    }

    client::VerifiedStatement verified = client::verifyStatement(text.value(), kind, run.endpoints.publisherKey);
    if (!verified.statement) return {std::nullopt, refusal(verified.failure.problem, verified.failure.why)};
    if (verified.statement->version != version) {
        return {std::nullopt, refusal(SignatureProblem::DoesNotMatch, kOtherVersionSigned)};
    }
    if (verified.statement->release < installed.number) {
        return {std::nullopt,
                refusal(SignatureProblem::Older, "release " + std::to_string(verified.statement->release) +
                                                     " is published, release " + std::to_string(installed.number) +
                                                     " is installed")};
    }
    if (verified.statement->release == installed.number && !installed.digest.empty() &&
        installed.digest != releaseDigest(*verified.statement)) {
        return {std::nullopt, refusal(SignatureProblem::Reused, "release " + std::to_string(installed.number) +
                                                                    " is already installed with other content")};
    }
    return {std::move(verified.statement), {}};
}

}  // namespace

// A statement for another version text than `version` may be a cache's
// earlier copy: it is asked for once more past the caches, with a query
// naming the version text's SHA-256, and judged again; still another one is
// refused, with its reason saying so.
SignedRelease judgeAgainPastCaches(const RunContext& run, ReleaseKind kind, const InstalledRelease& installed,
                                   const std::string& statementUrl, std::string_view version, SignedRelease first) {
    if (first.statement || !first.refusal.ends_with(kOtherVersionSigned)) return first;
    const platform::Result<std::string> again =
        net::fetchTextPastCaches(*run.transfers, net::urlTextRequest(statementUrl, run.endpoints.limits),
                                 "v=" + net::sha256Hex(version), run.endpoints.limits);
    SignedRelease second = judgeStatement(run, kind, installed, again, version);
    if (second.statement || !second.refusal.ends_with(kOtherVersionSigned)) return second;
    // The statement names its version text, signed: the pair is one object
    // that no cache splits, and its release number decides as always.
    const client::VerifiedStatement verified = client::verifyStatement(again.value(), kind, run.endpoints.publisherKey);
    if (verified.statement) return judgeStatement(run, kind, installed, again, verified.statement->version);
    second.refusal += std::string(", ") + net::kPastCachesToo;
    return second;
}

SignedRelease checkSignedRelease(const RunContext& run, ReleaseKind kind, const std::string& statementUrl,
                                 std::string_view version) {
    const platform::Result<std::string> text = net::readUrl(*run.transfers, statementUrl, run.endpoints.limits);
    const InstalledRelease installed = installedForChecks(run, kind);
    return judgeAgainPastCaches(run, kind, installed, statementUrl, version,
                                judgeStatement(run, kind, installed, text, version));
}

std::vector<SignedRelease> checkSignedReleases(const RunContext& run, ReleaseKind kind,
                                               std::span<const std::string> statementUrls,
                                               std::span<const std::string> versions) {
    std::vector<net::TextRequest> requests;
    requests.reserve(statementUrls.size());
    for (const std::string& url : statementUrls) requests.push_back(net::urlTextRequest(url, run.endpoints.limits));
    const std::vector<platform::Result<std::string>> texts =
        net::fetchTexts(*run.transfers, requests, run.endpoints.limits);
    const InstalledRelease installed = installedForChecks(run, kind);
    std::vector<SignedRelease> checked;
    checked.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size() && i < versions.size(); ++i) {
        checked.push_back(judgeAgainPastCaches(run, kind, installed, statementUrls[i], versions[i],
                                               judgeStatement(run, kind, installed, texts[i], versions[i])));
    }
    return checked;
}

std::optional<std::string> coveredBytesRefusal(const client::ReleaseStatement& statement, std::string_view bytes,
                                               std::string_view name) {
    if (bytes.size() == statement.length && net::sha256Hex(bytes) == statement.sha256) return std::nullopt;
    return refusal(SignatureProblem::DoesNotMatch, std::string(name) + " is not the one the publisher signed");
}

std::string signedBatchError(const net::DownloadBatch& batch) {
    return batch.notAsSigned ? refusal(SignatureProblem::DoesNotMatch, batch.errorText) : batch.errorText;
}

std::string releaseDigest(const client::ReleaseStatement& statement) {
    return net::sha256Hex("version " + client::encodeBase64(statement.version) + "\nsha256 " + statement.sha256 + "\n");
}

InstalledRelease installedRelease(const fs::path& gameFolder, ReleaseKind kind) {
    const Record record = readRecord(gameFolder, kind);
    if (record.counted().state == CopyState::Valid) return record.counted().release;
    InstalledRelease none;
    none.damaged = std::any_of(record.copies.begin(), record.copies.end(),
                               [](const RecordCopy& copy) { return copy.state == CopyState::Damaged; });
    return none;
}

platform::Status recordInstalledRelease(const fs::path& gameFolder, const client::ReleaseStatement& statement) {
    const Record record = readRecord(gameFolder, statement.kind);
    const InstalledRelease installed =
        record.counted().state == CopyState::Valid ? record.counted().release : InstalledRelease{};
    const std::string digest = releaseDigest(statement);
    const auto holdsThis = [&](const RecordCopy& copy) {
        return copy.state == CopyState::Valid && copy.release.number == statement.release &&
               copy.release.digest == digest;
    };
    if (std::all_of(record.copies.begin(), record.copies.end(), holdsThis)) return {};
    if (statement.release < installed.number ||
        (statement.release == installed.number && !installed.digest.empty() && installed.digest != digest)) {
        return platform::Error{std::make_error_code(std::errc::invalid_argument),
                               "release " + std::to_string(statement.release) +
                                   " cannot replace the recorded release " + std::to_string(installed.number)};
    }
    const fs::path folder = gameFolder / game_folder::kLauncherFolder;
    // The private folder is the launcher's own: a link in its place is not
    // written through.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(folder, ec);
    if (status.type() == fs::file_type::not_found) {
        platform::Status created = platform::createFolder(folder);
        if (!created.ok() && !created.error().is(std::errc::file_exists)) return created;
        // The new folder's name must reach the disk with the record in it.
        if (created.ok()) {
            if (platform::Status flushed = platform::flushFolder(gameFolder); !flushed.ok()) return flushed;
        }
    } else if (status.type() != fs::file_type::directory) {
        return platform::makeErrnoError(ENOTDIR, "Cannot write", folder.string());
    }
    // The copy that counts now goes last: until the other is on disk, it
    // still holds the recorded release.
    const std::string text = std::to_string(statement.release) + " " + digest + "\n";
    for (const std::size_t copy : {1 - record.counting, record.counting}) {
        if (holdsThis(record.copies[copy])) continue;
        platform::Status written =
            platform::writeFileAtomically(recordPath(gameFolder, statement.kind, static_cast<int>(copy)), text);
        if (!written.ok()) return written;
    }
    return {};
}

bool recordRelease(const RunContext& run, const std::optional<client::ReleaseStatement>& statement,
                   const char* failure) {
    if (!statement) return true;
    if (platform::Status recorded = recordInstalledRelease(run.gameFolder, *statement); !recorded.ok()) {
        run.fail(failure, recorded.error().description);
        return false;
    }
    return true;
}

}  // namespace velmora::pipeline
