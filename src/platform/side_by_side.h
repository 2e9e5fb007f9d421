#pragma once

#include <cstddef>
#include <functional>

namespace velmora::platform {

// Runs work(i) for every i below `count`, on the calling thread and on up to
// `mostThreads` - 1 more (fewer on a machine with fewer processors, or when
// threads cannot be started; then the calling thread does the rest). `work`
// must be safe to run at the same time for different i; each i runs once.
// `afterOwn`, when given, runs on the calling thread only, after each item
// it did itself: the place to show progress. Returns once every item is done.
// When `work` or `afterOwn` throws (on any thread), the items not yet begun
// are skipped and the first exception is thrown here, after every thread
// has ended.
void forEachSideBySide(std::size_t count, const std::function<void(std::size_t)>& work,
                       const std::function<void()>& afterOwn = {}, unsigned mostThreads = 4);

}  // namespace velmora::platform
