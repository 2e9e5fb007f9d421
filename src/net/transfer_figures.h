#pragma once

#include <cstdint>
#include <optional>

namespace velmora::net {

// How far a batch's transfer has got, sent to front-ends beside each of its
// status texts so that they can show size, speed and time left.
struct TransferFigures {
    // Bytes of the batch that are in place, including any that an earlier
    // run left and this one resumed or reused.
    std::uint64_t bytesDone = 0;
    // The batch's whole size, when it is known (a single file whose length
    // the server gave); nothing otherwise.
    std::optional<std::uint64_t> bytesTotal = std::nullopt;
    // Bytes received from the network by this run only: speeds count these.
    std::uint64_t bytesReceived = 0;
    // Files finished, and files in the batch.
    std::int32_t filesDone = 0;
    std::int32_t filesTotal = 0;

    bool operator==(const TransferFigures&) const = default;
};

}  // namespace velmora::net
