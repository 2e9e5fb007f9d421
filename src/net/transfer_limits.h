#pragma once

namespace velmora::net {

// Time limits of a batch transfer, kept in one place. A connection that
// receives less than `lowSpeedBytesPerSecond` × `lowSpeedSeconds` bytes in
// `lowSpeedSeconds` fails the batch (all streams of a multiplexed connection
// count together; transfers still waiting for a slot do not count), and so
// does a connection not made within `connectSeconds`. Tests shorten them.
struct TransferLimits {
    long connectSeconds = 30;
    long lowSpeedBytesPerSecond = 1;
    long lowSpeedSeconds = 60;
};

}  // namespace velmora::net
