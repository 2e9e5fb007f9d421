#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "console/console_receiver.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace velmora::console {
namespace {

TEST(ConsoleReceiver, PrintsEachNewTextOnceAndFinishesWithZero) {
    std::ostringstream out, err;
    ConsoleReceiver receiver(out, err, /*terminal=*/false);
    receiver.setCurrentProgress(0, 100, "Preparing");
    receiver.setCurrentProgress(0, 10000, "Updating client (0 MB downloaded)");
    receiver.setCurrentProgress(5000, 10000, "Updating client (0 MB downloaded)");
    receiver.setCurrentProgress(9000, 10000, "Updating client (1 MB downloaded)");
    receiver.setCurrentProgress(100, 100, "Launching client");
    // No final message yet: no exit code, rather than a wait that never ends.
    EXPECT_EQ(receiver.exitCode(), std::nullopt);
    receiver.downloadFinished();
    EXPECT_EQ(receiver.exitCode(), 0);
    EXPECT_EQ(out.str(),
              "Preparing\nUpdating client (0 MB downloaded)\nUpdating client (1 MB downloaded)\nLaunching client\n");
    EXPECT_EQ(err.str(), "");
}

TEST(ConsoleReceiver, ErrorsGoToStandardErrorWithExitOne) {
    struct Case {
        std::optional<std::string> info;
        const char* expected;
    } cases[] = {
        {.info = std::nullopt, .expected = "Compatibility layer version could not be fetched\n"},
        {.info = std::string(), .expected = "Compatibility layer version could not be fetched\n"},
        {.info = std::string("Connection refused"),
         .expected = "Compatibility layer version could not be fetched\nConnection refused\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out, err;
        ConsoleReceiver receiver(out, err, /*terminal=*/false);
        receiver.showErrorMessage("Compatibility layer version could not be fetched", c.info);
        EXPECT_EQ(receiver.exitCode(), 1);
        EXPECT_EQ(err.str(), c.expected);
    }
}

TEST(ConsoleFrontEnd, OptionsAndUsage) {
    test::TempDir dir;
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
    } cases[] = {
        {.arguments = {"--help"}, .exitCode = 0},
        {.arguments = {"--no-such-option"}, .exitCode = 2},
        {.arguments = {"--game-folder"}, .exitCode = 2},
        {.arguments = {"positional"}, .exitCode = 2},
        {.arguments = {"--version"}, .exitCode = 0},
        {.arguments = {"--game-folder="}, .exitCode = 2},
        // A value the built-in default would otherwise stand in for.
        {.arguments = {"--game-folder", (dir / "game").string(), "--compat-server"}, .exitCode = 2},
        // A game folder whose parent is missing: the run fails with exit 1.
        {.arguments = {"--game-folder", (dir / "missing" / "game").string(), "--compat-server", "http://127.0.0.1:1"},
         .exitCode = 1},
        {.arguments = {"--game-folder=" + (dir / "missing" / "game").string(), "--compat-server=http://127.0.0.1:1"},
         .exitCode = 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        platform::Result<int> status = platform::runAndWait(VELMORA_CLI_PATH, c.arguments, dir.path());
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(status.value(), c.exitCode);
    }

    std::FILE* version = ::popen(VELMORA_CLI_PATH " --version", "r");
    ASSERT_NE(version, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof line, version), nullptr);
    ::pclose(version);
    EXPECT_EQ(std::string(line), "velmora-launcher-cli " VELMORA_VERSION "\n");
}

}  // namespace
}  // namespace velmora::console
