// A run whose process is stopped (Ctrl-Z, then fg) or whose machine sleeps
// must not fail for the time it did not run: neither the speed floor nor a
// text's deadline counts it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "net/download_batch.h"
#include "net/text_fetch.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using test::pattern;
using test::TempDir;
using test::TestServer;

// Stops this whole process (the test server's threads too) `after` from now
// for `length`, from a child that sends SIGSTOP and then SIGCONT, as a
// terminal's Ctrl-Z and fg do. Reaped on destruction.
class StopLater {
public:
    StopLater(std::chrono::milliseconds after, std::chrono::milliseconds length) {
        const pid_t parent = getpid();
        child_ = fork();
        if (child_ == 0) {
            // Only calls that are safe after fork() in a threaded process.
            const auto sleepFor = [](std::chrono::milliseconds ms) {
                timespec time{.tv_sec = ms.count() / 1000, .tv_nsec = (ms.count() % 1000) * 1000000};
                while (nanosleep(&time, &time) != 0) {
                }
            };
            sleepFor(after);
            kill(parent, SIGSTOP);
            sleepFor(length);
            kill(parent, SIGCONT);
            _exit(0);
        }
    }
    ~StopLater() {
        if (child_ > 0) waitpid(child_, nullptr, 0);
    }
    StopLater(const StopLater&) = delete;
    StopLater& operator=(const StopLater&) = delete;

private:
    pid_t child_ = -1;
};

// A floor of 1 KiB in 1 s and a text deadline of 2 s; the stop lasts 3 s.
constexpr TransferLimits kShortLimits{
    .connectSeconds = 5, .floorBytes = 1024, .floorSeconds = 1, .versionTextSeconds = 2};

TEST(StoppedProcess, ADownloadGoesOnAfterAStopLongerThanTheFloor) {
    TempDir dir;
    TestServer server;
    // 2500 bytes a second for 2 s: above the floor while the process runs.
    // The stop comes before the first 1024 bytes are in.
    const std::string body = pattern(5000);
    server.setDrip("/big", body, 250, 100ms, true);
    DownloadBatch batch;
    batch.limits = kShortLimits;
    batch.enqueue({.url = server.url("/big"), .destination = dir / "big"});
    StopLater stop(150ms, 3000ms);
    ASSERT_TRUE(batch.run()) << batch.errorText;
    EXPECT_EQ(test::readFile(dir / "big"), body);
}

TEST(StoppedProcess, AVersionTextArrivesAfterAStopLongerThanItsDeadline) {
    TestServer server;
    const std::string body = pattern(3000);
    server.setDrip("/version.txt", body, 300, 100ms, true);
    TransferSession session;
    StopLater stop(300ms, 3000ms);
    const platform::Result<std::string> text =
        fetchText(session, urlTextRequest(server.url("/version.txt"), kShortLimits), kShortLimits);
    ASSERT_TRUE(text.ok()) << text.error().description;
    EXPECT_EQ(text.value(), body);
}

}  // namespace
}  // namespace velmora::net
