#pragma once

// Internal to the pipeline: the checks a launcher built with the publisher's
// key makes before it installs a release (see client/release_statement.h),
// and the installed release numbers it keeps in the game folder's private
// folder, where no archive can reach them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/release_statement.h"
#include "net/download_batch.h"
#include "platform/error.h"

namespace velmora::pipeline {

struct RunContext;

// A release the publisher vouches for, or why it is refused: the detail for
// the stage's message, which starts with the problem's own words ("not signed
// by the publisher", "signature does not match", "older than the installed
// release", "release number reused").
struct SignedRelease {
    std::optional<client::ReleaseStatement> statement;
    std::string refusal;
};

// Fetches the statement at `statementUrl` and checks it: signed with the
// run's publisher key, for a release of `kind`, for exactly the `version`
// bytes that were fetched, not older than the release of that kind already
// installed, and, with that release's number, that release itself. Only
// called when the run has a publisher key.
SignedRelease checkSignedRelease(const RunContext& run, client::ReleaseKind kind, const std::string& statementUrl,
                                 std::string_view version);
// The same for the versions several mirrors published, each against the
// statement at the URL of the same index, the statements fetched side by side.
std::vector<SignedRelease> checkSignedReleases(const RunContext& run, client::ReleaseKind kind,
                                               std::span<const std::string> statementUrls,
                                               std::span<const std::string> versions);

// The refusal for `bytes` (the file called `name`) when they are not the ones
// the statement covers; nothing when they are.
std::optional<std::string> coveredBytesRefusal(const client::ReleaseStatement& statement, std::string_view bytes,
                                               std::string_view name);

// The batch's error text as a stage's detail: for bytes that were not the
// signed ones, with the problem's own words in front.
std::string signedBatchError(const net::DownloadBatch& batch);

// What a release is, beside its number: the SHA-256 (64 lowercase hex
// digits) of the statement's "version" and "sha256" lines, with their line
// ends. Two statements with the same number and different digests are two
// different releases.
std::string releaseDigest(const client::ReleaseStatement& statement);

// The release of a kind recorded as installed: the record holds
// "<number> <releaseDigest>\n"; a record written before the digest was kept
// holds the number alone (`digest` empty).
//
// The record is kept in two copies, so that one damaged copy does not make
// the launcher forget its release (and take an older one a mirror offers):
// the higher valid copy counts. Launchers before the copy wrote the first
// alone, which is read as it is.
struct InstalledRelease {
    std::uint64_t number = 0;
    std::string digest;
    // A record is there, but no copy of it can be read: number 0, and the
    // published release is taken as it comes.
    bool damaged = false;
};

// The release of `kind` recorded as installed in `gameFolder`; number 0 when
// none is (or no copy of the record can be read).
InstalledRelease installedRelease(const std::filesystem::path& gameFolder, client::ReleaseKind kind);

// Records the statement's release as the installed one of its kind: written
// when its number is higher than the recorded one, or the same number with
// no digest recorded yet; a record that already says exactly this in both
// copies is left alone. A lower number, or the same number with another
// digest, is refused (std::errc::invalid_argument). Each copy is replaced
// atomically, the one that does not hold the recorded release first, so a
// valid copy of the old or the new record is on disk at every moment; both
// are on disk when this returns successfully.
platform::Status recordInstalledRelease(const std::filesystem::path& gameFolder,
                                        const client::ReleaseStatement& statement);

// Records the statement's release as installed, as soon as it is checked and
// before anything the installed release consists of is withdrawn: the record
// then never lags behind what is on disk, however the run ends, and a
// mirror cannot offer the older release again. Without a statement (no
// publisher key) there is nothing to record. A failure fails the run with
// `failure` and the system's reason.
bool recordRelease(const RunContext& run, const std::optional<client::ReleaseStatement>& statement,
                   const char* failure);

}  // namespace velmora::pipeline
