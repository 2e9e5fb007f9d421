#include "client/endpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/build_config.h"

namespace velmora::client {
namespace {

using Urls = std::vector<std::string>;

// An endpoint configured as a CMake list holds its mirrors in order.
TEST(MirrorList, SplitsACMakeListInOrder) {
    struct Case {
        const char* list;
        Urls urls;
    } cases[] = {
        {"https://a.example", {"https://a.example"}},
        {"https://a.example;https://b.example/x;http://c:8080",
         {"https://a.example", "https://b.example/x", "http://c:8080"}},
        {";https://a;;https://b;", {"https://a", "https://b"}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(splitMirrorList(c.list), c.urls);
    }
}

// The built-in endpoints are the lists compiled in; the single fields are
// each list's first mirror, as code that knows one server reads them.
TEST(MirrorList, BuiltInEndpointsAreTheCompiledLists) {
    const Endpoints builtIn = Endpoints::builtIn();
    EXPECT_EQ(builtIn.compatServers(), splitMirrorList(build::kCompatServer));
    EXPECT_EQ(builtIn.clientRawBaseUrls(), splitMirrorList(build::kClientRawBase));
    EXPECT_EQ(builtIn.clientArchiveUrls(), splitMirrorList(build::kClientArchiveUrl));
    EXPECT_EQ(builtIn.compatServer, splitMirrorList(build::kCompatServer).front());

    Endpoints one{.compatServer = "https://only", .clientRawBaseUrl = {}, .clientArchiveUrl = {}, .caFile = {}};
    EXPECT_EQ(one.compatServers(), Urls{"https://only"});
    one.moreCompatServers = {"https://second", "https://third"};
    EXPECT_EQ(one.compatServers(), (Urls{"https://only", "https://second", "https://third"}));
}

}  // namespace
}  // namespace velmora::client
