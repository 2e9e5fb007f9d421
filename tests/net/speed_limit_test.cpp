// The player's speed limit holds for every transfer of a session together:
// one stream or many, streams ending and starting, two mirrors, the texts.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/download_batch.h"
#include "net/text_fetch.h"
#include "net/transfer_control.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using test::pattern;
using test::TempDir;
using test::TestServer;

constexpr std::uint64_t kLimit = 128 * 1024;

// The time `bytes` take at the limit: the limit starts with an eighth of a
// second's allowance, and loopback adds next to nothing.
void expectPaced(std::chrono::steady_clock::duration took, std::uint64_t bytes) {
    const double seconds = std::chrono::duration<double>(took).count();
    const double paced = static_cast<double>(bytes) / kLimit;
    EXPECT_GE(seconds, (paced - 0.125) * 0.9);
    EXPECT_LE(seconds, paced * 1.3 + 0.5);
}

TEST(SpeedLimit, HoldsForAllTransfersOfTheSessionTogether) {
    TestServer first;
    TestServer second;
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;  // files downloaded side by side
        bool twoMirrors;
    };
    const Case cases[] = {
        {"one stream", {256 * 1024}, false},
        {"many streams", std::vector<std::size_t>(8, 32 * 1024), false},
        // The small ones end early and the next ones start meanwhile.
        {"streams ending and starting", {160 * 1024, 8 * 1024, 8 * 1024, 40 * 1024, 24 * 1024, 16 * 1024}, false},
        {"two mirrors", std::vector<std::size_t>(4, 64 * 1024), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto control = std::make_shared<TransferControl>();
        control->setLimit(kLimit);
        TransferSession session;
        session.setControl(control);
        DownloadBatch batch;
        batch.session = &session;
        batch.connectionsPerHost = 3;  // fewer slots than files: they take turns
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const std::string path = "/f" + std::to_string(i);
            first.setFile(path, pattern(c.sizes[i], static_cast<unsigned>(i)));
            second.setFile(path, pattern(c.sizes[i], static_cast<unsigned>(i)));
            DownloadItem item{.url = first.url(path), .destination = dir / path.substr(1)};
            if (c.twoMirrors) item.otherUrls = {second.url(path)};
            batch.enqueue(std::move(item));
            total += c.sizes[i];
        }
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(batch.run()) << batch.errorText;
        expectPaced(std::chrono::steady_clock::now() - start, total);
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(test::readFile(dir / ("f" + std::to_string(i))), pattern(c.sizes[i], static_cast<unsigned>(i)));
        }
        if (c.twoMirrors) {
            EXPECT_GT(second.requestCount("/f0") + second.requestCount("/f1") + second.requestCount("/f2") +
                          second.requestCount("/f3"),
                      0);
        }
    }
}

// The texts bypass the batches; the limit holds for them all the same.
TEST(SpeedLimit, HoldsForTheTexts) {
    TestServer server;
    std::vector<TextRequest> requests;
    for (int i = 0; i < 4; ++i) {
        const std::string path = "/t" + std::to_string(i);
        server.setFile(path, pattern(48 * 1024, static_cast<unsigned>(i)));
        requests.push_back(urlTextRequest(server.url(path)));
    }
    auto control = std::make_shared<TransferControl>();
    control->setLimit(kLimit);
    TransferSession session;
    session.setControl(control);
    const auto start = std::chrono::steady_clock::now();
    const auto texts = fetchTexts(session, requests);
    expectPaced(std::chrono::steady_clock::now() - start, 4 * 48 * 1024);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(texts[static_cast<std::size_t>(i)].ok());
        EXPECT_EQ(texts[static_cast<std::size_t>(i)].value(), pattern(48 * 1024, static_cast<unsigned>(i)));
    }
}

}  // namespace
}  // namespace velmora::net
