#include "platform/side_by_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velmora::platform {
namespace {

// Every item runs exactly once, whatever the number of items and threads;
// the progress hook runs only on the calling thread, once per item it took.
TEST(ForEachSideBySide, EachItemOnceAndProgressOnlyOnTheCallingThread) {
    for (const std::size_t count : {0U, 1U, 2U, 7U, 1000U}) {
        for (const unsigned threads : {1U, 2U, 8U}) {
            SCOPED_TRACE(std::to_string(count) + " items, " + std::to_string(threads) + " threads");
            std::vector<std::atomic<int>> runs(count);
            std::mutex mutex;
            std::set<std::thread::id> workers;
            const std::thread::id caller = std::this_thread::get_id();
            std::atomic<std::size_t> ownItems{0};
            std::size_t hookCalls = 0;
            bool hookElsewhere = false;
            forEachSideBySide(
                count,
                [&](std::size_t i) {
                    ++runs[i];
                    if (std::this_thread::get_id() == caller) ++ownItems;
                    const std::lock_guard lock(mutex);
                    workers.insert(std::this_thread::get_id());
                },
                [&] {
                    ++hookCalls;
                    hookElsewhere = hookElsewhere || std::this_thread::get_id() != caller;
                },
                threads);
            for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
            EXPECT_EQ(hookCalls, ownItems.load());
            EXPECT_FALSE(hookElsewhere);
            EXPECT_LE(workers.size(), std::max(1U, threads));
        }
    }
}

}  // namespace
}  // namespace velmora::platform
