// A batch download from several mirrors with nginx (HTTPS, HTTP/2) as the
// good one, listed last behind a mirror that refuses connections, one that
// drips and one that serves the previous release: every file ends as
// published, from whichever mirror served it right.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "net/content_digest.h"
#include "net/download_batch.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "web_server.h"

namespace velmora::e2e {
namespace {

using test::randomBytes;

namespace fs = std::filesystem;
using test::TestServer;

TEST(MirrorsWithNginx, EveryFileEndsAsPublishedWhateverTheMirrorsBeforeTheGoodOne) {
    if (webServerProgram(WebServerKind::Nginx).empty()) GTEST_SKIP() << "nginx is not installed";
    test::TempDir temp;
    // Owner all, group and others read and enter, so a server process running as another user can
    // reach the published files.
    fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const fs::path root = temp / "published";
    fs::create_directories(root / "data");

    TestServer refusing;
    // Started and then stopped at once, so its URLs refuse connections.
    refusing.stop();
    TestServer dripping;
    TestServer stale;

    struct Published {
        std::string path;
        std::string bytes;
    };
    std::vector<Published> files;
    // Sixty small files of 20000 to 20059 bytes, plus one of 16 << 20 = 16777216 bytes.
    for (int i = 0; i < 60; ++i) files.push_back({"/data/small" + std::to_string(i), randomBytes(20000 + i, i)});
    files.push_back({"/data/large.pak", randomBytes(std::size_t{16} << 20, 99)});

    for (std::size_t i = 0; i < files.size(); ++i) {
        const Published& file = files[i];
        test::writeFile(root / file.path.substr(1), file.bytes);
        dripping.setDrip(file.path, file.bytes, 2000, std::chrono::milliseconds(100));
        // Same size as the published file but different bytes, so only the MD5 check tells them
        // apart.
        stale.setFile(file.path, randomBytes(file.bytes.size(), static_cast<unsigned>(1000 + i)));
    }
    WebServer nginx(WebServerKind::Nginx, root, temp / "nginx", true);
    fs::create_directories(temp / "game");

    net::DownloadBatch batch;
    batch.label = "Updating client";
    batch.caFile = TestServer::caFile();
    batch.limits.connectSeconds = 5;
    for (const Published& file : files) {
        // Tried in this order: the refusing mirror first, then the dripping and stale ones, and
        // nginx last.
        net::DownloadItem item{
            .url = refusing.url(file.path),
            .otherUrls = {dripping.url(file.path), stale.url(file.path), nginx.baseUrl() + file.path},
            .destination = temp / "game" / file.path.substr(1),
            .expectedMd5 = net::md5Hex(file.bytes),
            .within = temp / "game"};
        // Only files over 1 MiB, here just large.pak, get a partial folder.
        if (file.bytes.size() > (std::size_t{1} << 20)) item.partialFolder = temp / "game" / ".partial";
        batch.enqueue(std::move(item));
    }
    ASSERT_TRUE(batch.run()) << batch.errorText;
    for (const Published& file : files) {
        EXPECT_TRUE(test::readFile(temp / "game" / file.path.substr(1)) == file.bytes) << file.path;
    }
    // The stale mirror was asked, yet the loop above found every file as published.
    EXPECT_GT(stale.totalRequests(), 0) << "the stale mirror was asked, and none of its files was taken";
    EXPECT_GT(dripping.totalRequests(), 0);
    dripping.stop();
}

}  // namespace
}  // namespace velmora::e2e
