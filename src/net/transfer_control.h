#pragma once

#include <atomic>
#include <cstdint>

namespace velmora::net {

// What the player decides about a run's downloads while it goes on: a pause,
// and a limit on the speed of all of them together. A front-end owns it and
// may change it from any thread; the run's transfers read it at every turn
// of their loops, so a change takes effect within a quarter of a second.
class TransferControl {
public:
    // The smallest limit accepted: below it, the speed floor and the
    // deadlines of the small texts could not be met.
    static constexpr std::uint64_t kSmallestLimit = std::uint64_t{64} * 1024;

    // Bytes a second for every transfer of the run together; 0: no limit.
    void setLimit(std::uint64_t bytesPerSecond) { limit_.store(bytesPerSecond); }
    std::uint64_t limit() const { return limit_.load(); }

    // While paused, no transfer takes more bytes; what arrived is kept.
    void pause() { paused_.store(true); }
    void resume() { paused_.store(false); }
    bool paused() const { return paused_.load(); }

private:
    std::atomic<std::uint64_t> limit_{0};
    std::atomic<bool> paused_{false};
};

}  // namespace velmora::net
