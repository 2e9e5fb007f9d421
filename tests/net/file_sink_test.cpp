// A file on its way to the disk: what stays behind when it is not committed.

#include "net/file_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "net/kept_partial.h"
#include "platform/durable_steps.h"
#include "platform/file_descriptor.h"
#include "support/temp_dir.h"

namespace velmora::net {
namespace {

namespace fs = std::filesystem;
using platform::durable::Fault;

// A download that broke off is kept to be continued only when its bytes are
// on disk: a flush that fails (a delayed write error) leaves nothing that a
// later attempt would count on.
TEST(FileSink, KeepsABrokenOffDownloadOnlyOnceItsBytesAreFlushed) {
    test::TempDir dir;
    fs::create_directories(dir / "partial");
    fs::create_directories(dir / "game");
    const platform::FileDescriptor kept(::open((dir / "partial").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(kept.valid());
    const PartialRecord record{.url = "http://127.0.0.1:1/big.dat", .validator = "\"tag\"", .length = 100};
    for (const bool flushFails : {false, true}) {
        SCOPED_TRACE(flushFails ? "the flush fails" : "the flush succeeds");
        ASSERT_TRUE(writePartialRecord(kept.get(), "big", record, dir / "partial").ok());
        {
            auto sink = FileSink::openKept(dir / "game", "client/big.dat", kept.get(), "big", 0, true);
            ASSERT_TRUE(sink.ok()) << sink.error().description;
            ASSERT_TRUE(sink.value().write("the first bytes", 15).ok());
            // The next durable step is the flush of the dropped sink.
            if (flushFails) platform::durable::armFault(1, Fault::Fail);
        }
        platform::durable::armFault(0, Fault::Fail);
        EXPECT_EQ(keptPartialSize(kept.get(), "big"), flushFails ? std::nullopt : std::optional<std::uint64_t>(15));
        EXPECT_EQ(readPartialRecord(kept.get(), "big").has_value(), !flushFails);
        EXPECT_FALSE(fs::exists(dir / "game" / "client" / "big.dat"));
    }
}

}  // namespace
}  // namespace velmora::net
