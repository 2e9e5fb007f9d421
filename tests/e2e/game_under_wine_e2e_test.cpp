// The whole chain with nothing stubbed but the mirror: the console front-end
// installs a compatibility layer whose wine64 hands over to the system's
// Wine, and the real Windows demo client runs and writes stdout.txt.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "e2e_support.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using test::readFile;

constexpr const char* kSystemWine = "/usr/lib/wine/wine64";
constexpr const char* kSystemWineServer = "/usr/lib/wine/wineserver";

// The published layer's loader: the system's Wine, kept from offering to
// install extra runtimes or desktop menu entries on a fresh prefix.
constexpr const char* kLoaderScript =
    "#!/bin/sh\n"
    "WINEDLLOVERRIDES=\"mscoree,mshtml=;winemenubuilder.exe=d${WINEDLLOVERRIDES:+;$WINEDLLOVERRIDES}\"\n"
    "export WINEDLLOVERRIDES\n"
    "exec /usr/lib/wine/wine64 \"$@\"\n";

TEST(GameUnderWine, RealGameExeRunsWithStartgame) {
    const fs::path gameExe = VELMORA_DEMO_GAME_EXE;
    if (gameExe.empty() || !fs::exists(gameExe)) GTEST_SKIP() << "no demo Game.exe (MinGW-w64 missing)";
    if (!fs::exists(kSystemWine)) GTEST_SKIP() << kSystemWine << " is not installed";

    test::TempDir temp;
    const fs::path gameFolder = temp / "game";
    const fs::path home = temp / "home";
    fs::create_directories(home);
    Mirror mirror(temp / "mirror");
    mirror.publishCompatLayer("system-wine", kLoaderScript, {});
    mirror.publishClient({{"system64/Game.exe", readFile(gameExe)}, {"data/readme.txt", "demo data\n"}});

    // Wine keeps caches and menu entries below HOME and the XDG folders:
    // point them into the test's folder. No display: Wine runs headless.
    LauncherProcess launcher(launcherArguments(gameFolder, mirror), temp.path(),
                             {{"HOME", home.string()},
                              {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                              {"XDG_CONFIG_HOME", (home / ".config").string()},
                              {"XDG_CACHE_HOME", (home / ".cache").string()}});
    const RunResult result = launcher.wait(std::chrono::seconds(120));
    ASSERT_EQ(result.exitCode, 0) << result.stderrText;
    ASSERT_FALSE(result.stdoutLines.empty());
    EXPECT_EQ(result.stdoutLines.back(), "Launching client");

    // The first start in a fresh prefix sets the prefix up, which takes a while.
    const fs::path gameOutput = gameFolder / "stdout.txt";
    std::string output;
    (void)test::waitFor(
        [&] {
            output = readFile(gameOutput);
            return output.find("USER=") != std::string::npos;
        },
        std::chrono::minutes(8), "the game's output", std::chrono::milliseconds(200));
    EXPECT_NE(output.find("argv[1]=startgame"), std::string::npos) << "stdout.txt:\n"
                                                                   << output << "\nstderr.txt:\n"
                                                                   << readFile(gameFolder / "stderr.txt");
    EXPECT_NE(output.find("USER=Velmora"), std::string::npos) << output;
    EXPECT_TRUE(fs::is_directory(gameFolder / "wineprefix" / "drive_c")) << "Wine made no prefix there";

    // Let the prefix's wineserver finish before the folder goes away.
    ::setenv("WINEPREFIX", (gameFolder / "wineprefix").c_str(), 1);
    auto waited = platform::runAndWait(kSystemWineServer, {"-w"}, temp.path());
    ::unsetenv("WINEPREFIX");
    EXPECT_TRUE(waited.ok());
}

}  // namespace
}  // namespace velmora::e2e
