#include "platform/side_by_side.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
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

// Running out of memory in an item, on whichever thread, reaches the caller
// as the exception, once every thread has stopped: never std::terminate.
// Items not yet begun are skipped.
TEST(ForEachSideBySide, AnItemThatThrowsEndsTheWorkOnTheCallingThread) {
    for (const unsigned threads : {1U, 4U}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> begun{0};
        const auto work = [&](std::size_t i) {
            ++begun;
            // With helpers, the first item a helper takes throws; else (and
            // on a machine of one processor) an item halfway.
            if (i == 5000 || (threads > 1 && std::this_thread::get_id() != caller)) throw std::bad_alloc();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        };
        EXPECT_THROW(forEachSideBySide(10000, work, {}, threads), std::bad_alloc);
        EXPECT_LT(begun.load(), 10000);
    }
}

}  // namespace
}  // namespace velmora::platform
