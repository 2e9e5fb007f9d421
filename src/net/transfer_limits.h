#pragma once

#include <cstddef>

namespace velmora::net {

// Every bound a transfer is held to, in one place: the small texts, the file
// list and the batch downloads all take them from here. The defaults are the
// shipped ones; tests shorten them so that no test waits a minute.
struct TransferLimits {
    // A connection not made within this time fails.
    long connectSeconds = 30;
    // The speed floor: a connection that receives fewer than `floorBytes` in
    // `floorSeconds` fails, so a drip of a few bytes cannot hold a run open.
    // Only a transfer under way is measured, not one still waiting for its
    // turn; all streams of a multiplexed connection count together.
    long floorBytes = 1024;
    long floorSeconds = 60;
    // Redirects one transfer follows; one more fails it.
    long maxRedirects = 10;
    // A version text: at most this many bytes, all of them within this time.
    std::size_t versionTextBytes = std::size_t{64} * 1024;
    long versionTextSeconds = 10;
    // The published file list: at most this many bytes. It has no deadline of
    // its own (a large list on a slow link must complete), only the floor.
    std::size_t fileListBytes = std::size_t{64} * 1024 * 1024;
};

}  // namespace velmora::net
