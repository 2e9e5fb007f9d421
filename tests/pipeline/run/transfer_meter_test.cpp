/*
 * Drives TransferMeter with a clock the test sets by hand and checks the one-line text that
 * describeTransfer builds from each reading. In each case every step moves the clock to its
 * offset, passes its figures to update and compares the reading's text at once. Each expected line
 * therefore depends on all the earlier steps of that case. The second test passes a template
 * translator and a decimal mark to the same text builders.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pipeline/run/transfer_meter.h"

namespace velmora::pipeline {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;

struct Step {
    std::chrono::milliseconds at;
    net::TransferFigures figures;
    std::string expected;  // the line after this step
};

// A clock that shows whatever the test sets.
struct FakeClock {
    std::chrono::steady_clock::time_point now{};
};

// A single archive download: bytesDone may exceed bytesReceived when earlier bytes are resumed,
// and the byte total is what allows a time left.
net::TransferFigures archive(std::uint64_t done, std::uint64_t received, std::uint64_t total = 455 * kMiB) {
    return {.bytesDone = done, .bytesTotal = total, .bytesReceived = received, .filesDone = 0, .filesTotal = 1};
}

// A file-by-file batch with no byte total, where every byte done was received in this run.
net::TransferFigures files(std::int32_t done, std::int32_t total, std::uint64_t received) {
    return {.bytesDone = received,
            .bytesTotal = std::nullopt,
            .bytesReceived = received,
            .filesDone = done,
            .filesTotal = total};
}

// A file rebuilt from blocks in place: `done` counts the kept ones.
net::TransferFigures repair(std::uint64_t done, std::uint64_t received) {
    return {.bytesDone = done, .bytesTotal = std::nullopt, .bytesReceived = received, .filesDone = 0, .filesTotal = 1};
}

// Adds the byte total a file-by-file batch gets once every size is known, which brings "of N MB"
// and a time left into the line.
net::TransferFigures withTotal(net::TransferFigures figures, std::uint64_t total) {
    figures.bytesTotal = total;
    return figures;
}

TEST(TransferMeter, FiguresLine) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {.name = "known size: speed after a second, time left once steady",
         .steps = {{0ms, archive(0, 0), "0 of 455 MB"},
                   {500ms, archive(7 * kMiB, 7 * kMiB), "7 of 455 MB"},
                   {1000ms, archive(14 * kMiB + kMiB / 5, 14 * kMiB + kMiB / 5), "14 of 455 MB \u00b7 14.2 MB/s"},
                   {3000ms, archive(42 * kMiB + kMiB * 3 / 5, 42 * kMiB + kMiB * 3 / 5),
                    "42 of 455 MB \u00b7 14.2 MB/s \u00b7 about 30 s left"}}},
        {.name = "resumed bytes count as done, not as speed",
         .steps = {{0ms, archive(200 * kMiB, 0), "200 of 455 MB"},
                   {4000ms, archive(204 * kMiB, 4 * kMiB), "204 of 455 MB \u00b7 1.0 MB/s \u00b7 about 4 min left"}}},
        {.name = "hours and minutes",
         .steps = {{0ms, archive(0, 0, 4000 * kMiB), "0 of 4000 MB"},
                   {4000ms, archive(kMiB / 2, kMiB / 2, 4000 * kMiB),
                    "0 of 4000 MB \u00b7 128 KB/s \u00b7 about 8 h 53 min left"}}},
        {.name = "small files: a decimal below 10 MB",
         .steps = {{0ms, archive(0, 0, 3 * kMiB + kMiB / 2), "0.0 of 3.5 MB"},
                   {3000ms, archive(3 * kMiB, 3 * kMiB, 3 * kMiB + kMiB / 2),
                    "3.0 of 3.5 MB \u00b7 1.0 MB/s \u00b7 about 1 s left"}}},
        {.name = "file by file while a size is unknown: MB and files, never a time left",
         .steps = {{0ms, files(0, 30, 0), "0 KB \u00b7 0 of 30 files"},
                   {5000ms, files(3, 30, 90 * kMiB), "90 MB \u00b7 3 of 30 files \u00b7 18.0 MB/s"}}},
        {.name = "file by file once every size is known: MB of MB, files and time left",
         .steps = {{0ms, files(0, 44, 0), "0 KB \u00b7 0 of 44 files"},
                   {4000ms, withTotal(files(43, 44, 13 * kMiB), 32 * kMiB),
                    "13 of 32 MB \u00b7 43 of 44 files \u00b7 3.2 MB/s \u00b7 about 6 s left"}}},
        {.name = "a repair: blocks kept in place are no download, what came in started KB",
         .steps = {{0ms, repair(0, 0), "0 KB"},
                   {500ms, repair(560 * kMiB, 65 * 1024 + 1), "66 KB"},
                   {1000ms, repair(560 * kMiB, kMiB + kMiB / 2), "1.5 MB \u00b7 1.5 MB/s"}}},
        {.name = "one file without a length",
         .steps = {{0ms, files(0, 1, 0), "0 KB"}, {2000ms, files(0, 1, 24 * kMiB), "24 MB \u00b7 12.0 MB/s"}}},
        {.name = "the speed covers the last five seconds only",
         .steps = {{0ms, archive(0, 0), "0 of 455 MB"},
                   {5000ms, archive(50 * kMiB, 50 * kMiB), "50 of 455 MB \u00b7 10.0 MB/s \u00b7 about 41 s left"},
                   {10000ms, archive(50 * kMiB, 50 * kMiB), "50 of 455 MB \u00b7 0 KB/s"}}},
        {.name = "a new batch starts the measurement afresh",
         .steps = {{0ms, archive(0, 0), "0 of 455 MB"},
                   {4000ms, archive(40 * kMiB, 40 * kMiB), "40 of 455 MB \u00b7 10.0 MB/s \u00b7 about 42 s left"},
                   {4500ms, files(0, 12, 0), "0 KB \u00b7 0 of 12 files"},
                   {5000ms, files(1, 12, kMiB), "1.0 MB \u00b7 1 of 12 files"}}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        // The meter reads the time only through this callable, so the steps decide every elapsed
        // time and the machine's speed never does.
        TransferMeter meter([&clock] { return clock.now; });
        for (const Step& step : c.steps) {
            // Offsets count from the clock's zero point, not from the previous step, so they must
            // rise within a case.
            clock.now = std::chrono::steady_clock::time_point{} + step.at;
            meter.update(step.figures);
            EXPECT_EQ(describeTransfer(meter.reading()), step.expected) << "at " << step.at.count() << " ms";
        }
    }
}

TEST(TransferMeter, TranslatedTemplates) {
    std::chrono::steady_clock::time_point now{};
    TransferMeter meter([&now] { return now; });
    meter.update(archive(0, 0));
    now += 4s;
    meter.update(archive(40 * kMiB, 40 * kMiB));
    const Translate german = [](const char* english) {
        const std::string text = english;
        if (text == "%1 of %2 MB") return std::string("%1 von %2 MB");
        if (text == "about %1 s left") return std::string("noch etwa %1 s");
        return text;
    };
    // 40 MiB in 4 s give 10.0 MB/s, and the 415 MiB left take 41.5 s, shown as 42. The translator
    // knows two templates and returns any other text unchanged, so the speed part stays as it is.
    EXPECT_EQ(describeTransfer(meter.reading(), german), "40 von 455 MB \u00b7 10.0 MB/s \u00b7 noch etwa 42 s");
    // The locale's decimal mark.
    EXPECT_EQ(describeTransfer(meter.reading(), german, ","), "40 von 455 MB \u00b7 10,0 MB/s \u00b7 noch etwa 42 s");
    TransferMeter small([&now] { return now; });
    small.update(archive(kMiB * 3 / 2, kMiB * 3 / 2, 9 * kMiB + kMiB / 2));
    // With an empty translator the English template stays; 1.5 and 9.5 MiB keep one decimal
    // because both are below 10 MB, and they take the comma as their mark.
    EXPECT_EQ(describeTransferParts(small.reading(), {}, ",").size, "1,5 of 9,5 MB");
}

}  // namespace
}  // namespace velmora::pipeline
