#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "net/transfer_limits.h"

namespace velmora::client {

// Where the launcher fetches from. The shipped program uses builtIn(), which
// is compiled in from the VELMORA_* CMake cache variables; tests and the
// console front-end point the pipeline at a local mirror instead.
//
// Each of the three endpoints may be served by several mirrors, in the
// publisher's order: the single field holds the first, the list beside it
// (`more...`) the others. A publisher with one server leaves the lists empty.
struct Endpoints {
    // Base of the download server that publishes the compatibility layer,
    // without a trailing "/": the paths "/download/macos/..." follow it.
    std::string compatServer;
    // Base of the client repository's raw files (main branch), no trailing "/".
    std::string clientRawBaseUrl;
    // The client repository's main branch as a gzip-compressed tar archive.
    std::string clientArchiveUrl;
    // A PEM file of certificate authorities to trust instead of the system's
    // store (for mirrors with their own CA). Empty: the system's store.
    std::string caFile;
    // The bounds every transfer of a run is held to; tests shorten them.
    net::TransferLimits limits{};
    // How long a started game is watched before the run counts as a
    // success: a game that ends within it with an error fails the run.
    std::chrono::milliseconds startCheck{std::chrono::seconds(3)};
    // The publisher's Ed25519 public key (base64 of its raw 32 bytes). When
    // set, only releases signed with it are installed; empty: releases are
    // taken as published, unsigned.
    std::string publisherKey{};
    // The further mirrors of each endpoint, after the first, in the
    // publisher's order.
    std::vector<std::string> moreCompatServers{};
    std::vector<std::string> moreClientRawBaseUrls{};
    std::vector<std::string> moreClientArchiveUrls{};
    // The program that starts the game and records how it ended
    // (velmora-game-watcher), so that a crash after the start check is told
    // the next time the launcher opens. Empty: the game is started directly
    // and such an end goes unnoticed.
    std::string gameWatcher{};

    // Every mirror of an endpoint, the first one first.
    std::vector<std::string> compatServers() const;
    std::vector<std::string> clientRawBaseUrls() const;
    std::vector<std::string> clientArchiveUrls() const;

    static Endpoints builtIn();
};

// Where players find help and report a problem (the VELMORA_HELP_URL and
// VELMORA_BUG_REPORT_URL CMake cache variables).
struct PublisherLinks {
    std::string help;
    std::string bugReport;

    static PublisherLinks builtIn();
};

// The URLs of a CMake list ("https://a;https://b"), in order; empty items
// (a doubled or trailing ";") are left out.
std::vector<std::string> splitMirrorList(std::string_view list);

}  // namespace velmora::client
