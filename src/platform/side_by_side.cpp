#include "platform/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::platform {

void forEachSideBySide(std::size_t count, const std::function<void(std::size_t)>& work,
                       const std::function<void()>& afterOwn, unsigned mostThreads) {
    std::atomic<std::size_t> next{0};
    const auto takeItems = [&](bool own) {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            work(i);
            if (own && afterOwn) afterOwn();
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
}

}  // namespace velmora::platform
