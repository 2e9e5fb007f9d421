#pragma once

// A release published in one step: everything it needs is written and
// checked in a staging folder, then put into the served folders in the order
// that keeps what players see consistent. Every new file is first copied
// beside its destination under a temporary name; only once all are there
// are they renamed into place, content-addressed ones first and the version
// texts with their signatures last; what the release no longer needs goes
// after that. Nothing in the served folders changes when a check fails.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"

namespace velmora::publisher {

struct PublishPlan {
    // The client release: the repository's working copy, the folder served at
    // the client's raw base, and where the client archive goes (empty: none
    // is written, as where the code host makes it). No repository: no client
    // release.
    std::filesystem::path clientRepository;
    std::filesystem::path clientServed;
    std::filesystem::path clientArchive;
    // The layer release: the new archive, its version text, and the folder
    // served at the download server's base. No archive: no layer release.
    std::filesystem::path layerArchive;
    std::filesystem::path layerVersion;
    std::filesystem::path layerServed;
    // The publisher's private key; empty: nothing is signed.
    std::filesystem::path keyFile;
    // The publisher moved to a new key on purpose.
    bool newKey = false;
};

struct PublishedPart {
    std::string version;
    std::size_t items = 0;    // client files listed, or the layer's distinct contents
    std::size_t changed = 0;  // of those, put in place by this release
    // About what a player holding the previous release downloads, and what a
    // fresh install does.
    std::uint64_t updateBytes = 0;
    std::uint64_t freshBytes = 0;
    std::optional<std::uint64_t> release;  // the signed release number
    bool unchanged = false;                // already published as it is
};

struct PublishReport {
    std::optional<PublishedPart> layer;
    std::optional<PublishedPart> client;
    std::string publicKey;  // when signed
    bool keyReplaced = false;
    std::size_t removed = 0;  // files the release no longer needs, removed
};

// Publishes `plan`. `say` is told each step as it begins.
platform::Result<PublishReport> publishRelease(const PublishPlan& plan,
                                               const std::function<void(const std::string&)>& say = {});

}  // namespace velmora::publisher
