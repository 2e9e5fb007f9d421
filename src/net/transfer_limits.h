#pragma once

namespace velmora::net {

// Time limits of a batch transfer, kept in one place. A transfer that stays
// below `lowSpeedBytesPerSecond` for `lowSpeedSeconds` fails, and so does a
// connection not made within `connectSeconds`. Tests shorten them.
struct TransferLimits {
    long connectSeconds = 30;
    long lowSpeedBytesPerSecond = 1;
    long lowSpeedSeconds = 60;
};

}  // namespace velmora::net
