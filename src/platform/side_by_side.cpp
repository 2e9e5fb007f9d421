#include "platform/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::platform {

void forEachSideBySide(std::size_t count, const std::function<void(std::size_t)>& work,
                       const std::function<void()>& afterOwn, unsigned mostThreads) {
    std::atomic<std::size_t> next{0};
    // The first exception of any thread (running out of memory, say): the
    // remaining items are left undone and it is thrown again on the calling
    // thread once every thread has stopped, never out of a thread of its own.
    std::mutex failureMutex;
    std::exception_ptr failure;
    const auto takeItems = [&](bool own) {
        try {
            for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
                work(i);
                if (own && afterOwn) afterOwn();
            }
        } catch (...) {
            next = count;
            const std::lock_guard lock(failureMutex);
            if (!failure) failure = std::current_exception();
        }
    };
    const unsigned processors = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t helpers = std::min<std::size_t>({processors, std::max(1U, mostThreads), count}) - (count > 0);
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(takeItems, false);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the others share the work
        }
    }
    takeItems(true);
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora::platform
