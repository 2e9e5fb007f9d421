// The whole chain with nothing stubbed but the mirror: the console front-end
// installs a compatibility layer whose wine64 hands over to the system's
// Wine, sets its prefix up and runs the real Windows demo client.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/system_wine.h"
#include "support/temp_dir.h"

namespace velmora::e2e {
namespace {

namespace fs = std::filesystem;
using test::readFile;

using test::kSystemWine;
using test::kSystemWineLoader;
using test::kSystemWineServerScript;
using test::waitForWineServer;
constexpr const char* kLayerVersion = "system-wine";

class GameUnderWine : public ::testing::Test {
protected:
    void SetUp() override {
        if (gameExe.empty() || !fs::exists(gameExe)) GTEST_SKIP() << "no demo Game.exe (MinGW-w64 missing)";
        if (!fs::exists(kSystemWine)) GTEST_SKIP() << kSystemWine << " is not installed";
        fs::create_directories(home);
        mirror.publishCompatLayer(kLayerVersion, kSystemWineLoader, {}, 0, {{"wineserver", kSystemWineServerScript}});
    }

    void TearDown() override {
        // Let the prefix's wineserver finish before the folder goes away.
        waitForWineServer(gameFolder / "wineprefix");
    }

    // Wine keeps caches and menu entries below HOME and the XDG folders:
    // point them into the test's folder. No display unless one is given.
    std::vector<std::pair<std::string, std::string>> environment(bool withDisplay = false) const {
        std::vector<std::pair<std::string, std::string>> variables = {
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local" / "share").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()}};
        if (const char* display = std::getenv("DISPLAY"); withDisplay && display != nullptr) {
            variables.emplace_back("DISPLAY", display);
        }
        return variables;
    }

    RunResult launch(std::vector<std::string> extraArguments = {}, bool withDisplay = false) {
        std::vector<std::string> arguments = launcherArguments(gameFolder, mirror);
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        LauncherProcess launcher(arguments, temp.path(), environment(withDisplay));
        return launcher.wait(std::chrono::seconds(400));
    }

    // Waits for the demo game's output, which ends with its USER= line.
    std::string gameOutput() {
        std::string output;
        (void)test::waitFor(
            [&] {
                output = readFile(gameFolder / "stdout.txt");
                return output.find("USER=") != std::string::npos;
            },
            std::chrono::minutes(2), "the game's output", std::chrono::milliseconds(50));
        return output;
    }

    const fs::path gameExe = VELMORA_DEMO_GAME_EXE;
    test::TempDir temp;
    fs::path gameFolder = temp / "game";
    fs::path home = temp / "home";
    Mirror mirror{temp / "mirror"};
};

TEST_F(GameUnderWine, RealGameExeRunsWithStartgame) {
    mirror.publishClient({{"system64/Game.exe", readFile(gameExe)}, {"data/readme.txt", "demo data\n"}});
    const RunResult result = launch();
    ASSERT_EQ(result.exitCode, 0) << result.stderrText;
    ASSERT_FALSE(result.stdoutLines.empty());
    EXPECT_EQ(result.stdoutLines.back(), "Launching client");
    EXPECT_NE(std::find(result.stdoutLines.begin(), result.stdoutLines.end(), "Setting up the compatibility layer"),
              result.stdoutLines.end());

    const std::string output = gameOutput();
    EXPECT_NE(output.find("argv[1]=startgame"), std::string::npos) << "stdout.txt:\n"
                                                                   << output << "\nstderr.txt:\n"
                                                                   << readFile(gameFolder / "stderr.txt");
    EXPECT_NE(output.find("USER=Velmora"), std::string::npos) << output;
    EXPECT_TRUE(fs::is_directory(gameFolder / "wineprefix" / "drive_c")) << "Wine made no prefix there";
    EXPECT_EQ(readFile(gameFolder / ".launcher" / "prefix-ready"), kLayerVersion);
}

// Every window created or mapped on the display, logged by xev while it runs.
class WindowLog {
public:
    explicit WindowLog(const fs::path& file) : file_(file) {
        platform::DetachedProcess xev{.program = "/usr/bin/xev",
                                      .arguments = {"-root", "-event", "substructure"},
                                      .workingDirectory = "/",
                                      .environment = {},
                                      .standardOutput = file,
                                      .standardError = file};
        test::writeFile(file, "");
        auto started = platform::startDetached(xev);
        if (started.ok()) pid_ = started.value();
        // xev selects its events once it has connected; give it that moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~WindowLog() { stop(); }
    WindowLog(const WindowLog&) = delete;
    WindowLog& operator=(const WindowLog&) = delete;

    bool running() const { return pid_ > 0; }
    // The CreateNotify and MapNotify events so far, with their lines.
    std::string windowsSeen() const {
        std::istringstream lines(readFile(file_));
        std::string line;
        std::string seen;
        bool inEvent = false;
        while (std::getline(lines, line)) {
            if (line.starts_with("CreateNotify") || line.starts_with("MapNotify")) inEvent = true;
            if (line.empty()) inEvent = false;
            if (inEvent) seen += line + "\n";
        }
        return seen;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    fs::path file_;
    int pid_ = -1;
};

// From Play to the game's first output nothing but the game itself may show
// on the display: not on a first install, not after a layer update (each
// sets a prefix up), where Wine used to show its "being updated" window.
TEST_F(GameUnderWine, NoWindowOfWinesOwnOnAFirstInstallOrAfterALayerUpdate) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run under xvfb-run)";
    if (!fs::exists("/usr/bin/xev")) GTEST_SKIP() << "xev is not installed (x11-utils)";
    mirror.publishClient({{"system64/Game.exe", readFile(gameExe)}, {"data/readme.txt", "demo data\n"}});

    for (const std::string version : {"system-wine", "system-wine-2"}) {
        SCOPED_TRACE(version);
        mirror.publishCompatLayer(version, kSystemWineLoader, {}, 0, {{"wineserver", kSystemWineServerScript}});
        WindowLog windows(temp / ("xev-" + version + ".txt"));
        ASSERT_TRUE(windows.running());
        const RunResult result = launch({}, true);
        ASSERT_EQ(result.exitCode, 0) << result.stderrText;
        EXPECT_NE(std::find(result.stdoutLines.begin(), result.stdoutLines.end(), "Setting up the compatibility layer"),
                  result.stdoutLines.end());
        EXPECT_NE(gameOutput().find("USER=Velmora"), std::string::npos);
        windows.stop();
        EXPECT_EQ(windows.windowsSeen(), "");
        waitForWineServer(gameFolder / "wineprefix");
    }
}

// A Game.exe that dies at start (here: bad data) fails the run with its
// exit status and its last words, instead of a launcher that reported success.
TEST_F(GameUnderWine, AGameThatExitsAtStartFailsTheRun) {
    ASSERT_TRUE(test::installLayerWithPreparedPrefix(gameFolder, kLayerVersion))
        << "the system's Wine could not set a prefix up";
    mirror.publishClient({{"system64/Game.exe", readFile(gameExe)},
                          {"data/fail-at-start.txt", "cannot read data/items.txt: bad header\n"}});
    // A cold Wine start on two busy cores can take longer than the 3 s a player waits.
    const RunResult result = launch({"--start-check", "120"});
    EXPECT_EQ(result.exitCode, 1) << result.stderrText;
    // Plain words, the status, the game's last line without Wine's own
    // diagnostics, and where the logs are.
    EXPECT_TRUE(
        result.stderrText.starts_with("Client launch failed\nThe game could not start. Its logs may tell why; "
                                      "--verify checks and repairs the game files.\nThe game stopped at "
                                      "start with exit status 3\n"))
        << result.stderrText;
    EXPECT_TRUE(result.stderrText.ends_with("\ncannot read data/items.txt: bad header\nThe logs are in " +
                                            gameFolder.string() + "\n"))
        << result.stderrText;
    EXPECT_EQ(result.stderrText.find("err:"), std::string::npos) << result.stderrText;
    EXPECT_EQ(std::find(result.stdoutLines.begin(), result.stdoutLines.end(), "Setting up the compatibility layer"),
              result.stdoutLines.end())
        << "the prepared prefix was set up again";
}

// Killed while the prefix is set up, the launcher leaves no record of it;
// the next run sets it up again and starts the game.
TEST_F(GameUnderWine, ARunKilledDuringTheSetUpIsFollowedByOneThatSetsUpAgain) {
    mirror.publishClient({{"system64/Game.exe", readFile(gameExe)}, {"data/readme.txt", "demo data\n"}});
    RunResult killed;
    {
        LauncherProcess launcher(launcherArguments(gameFolder, mirror), temp.path(), environment());
        killed =
            launcher.wait(std::chrono::seconds(400), [&]() -> std::optional<std::chrono::steady_clock::time_point> {
                // Well into the set-up: Wine has begun to fill the prefix.
                if (!fs::exists(gameFolder / "wineprefix")) return std::nullopt;
                return std::chrono::steady_clock::time_point{};
            });
    }
    ASSERT_TRUE(killed.killed) << "the run ended before its set-up: " << killed.stderrText;
    EXPECT_FALSE(fs::exists(gameFolder / ".launcher" / "prefix-ready"));
    EXPECT_FALSE(fs::exists(gameFolder / "stdout.txt")) << "the game was started";
    // Wine goes on with the set-up the killed launcher started, and holds the
    // game folder as a start's processes do until it has ended.
    EXPECT_TRUE(test::waitFor([&] { return !platform::isLockHeld(gameFolder / ".launcher" / "game-running").value(); },
                              std::chrono::minutes(5), "the end of the killed run's set-up"));

    const RunResult rerun = launch();
    ASSERT_EQ(rerun.exitCode, 0) << rerun.stderrText;
    EXPECT_NE(std::find(rerun.stdoutLines.begin(), rerun.stdoutLines.end(), "Setting up the compatibility layer"),
              rerun.stdoutLines.end());
    EXPECT_NE(gameOutput().find("USER=Velmora"), std::string::npos);
    EXPECT_EQ(readFile(gameFolder / ".launcher" / "prefix-ready"), kLayerVersion);
}

// Every process whose environment names `prefix` as its WINEPREFIX: a
// set-up's, and what Wine started for it, its wineserver included.
std::vector<pid_t> wineProcessesOf(const fs::path& prefix) {
    const std::string wanted = "WINEPREFIX=" + prefix.string();
    std::vector<pid_t> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        std::ifstream environment(entry.path() / "environ", std::ios::binary);
        for (std::string variable; std::getline(environment, variable, '\0');) {
            if (variable == wanted) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
    }
    return found;
}

// The launcher's watcher of the game: it carries the game's environment but
// lets go of the lock once it has started the game.
bool isGameWatcher(pid_t pid) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename() == "velmora-game-watcher";
}

// Holds them where they are, as a power loss would: the launcher, which
// waits for the set-up, sees nothing of it.
void stopWineProcessesOf(const fs::path& prefix) {
    // Twice: a process started while the first round stopped the others.
    for (int round = 0; round < 2; ++round) {
        for (const pid_t pid : wineProcessesOf(prefix)) ::kill(pid, SIGSTOP);
    }
}

// Ends them as a power loss does: SIGKILL, to the last one.
void killWineProcessesOf(const fs::path& prefix) {
    for (std::vector<pid_t> left = wineProcessesOf(prefix); !left.empty(); left = wineProcessesOf(prefix)) {
        for (const pid_t pid : left) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A first set-up cut short together with every Wine process of its prefix
// (a power loss, a reboot) can leave a prefix that Wine cannot set up in
// place ("could not load kernel32.dll", exit status 53). Whatever the moment
// of the cut, the next run ends with the game started, with at most one
// prefix moved aside.
TEST_F(GameUnderWine, ASetUpCutShortWithWinesProcessesIsFollowedByARunThatStartsTheGame) {
    mirror.publishClient({{"system64/Game.exe", readFile(gameExe)}, {"data/readme.txt", "demo data\n"}});
    int remade = 0;
    for (const int milliseconds : {1000, 3000}) {
        SCOPED_TRACE(milliseconds);
        gameFolder = temp / ("game-" + std::to_string(milliseconds));
        const fs::path prefix = gameFolder / "wineprefix";
        RunResult killed;
        {
            LauncherProcess launcher(launcherArguments(gameFolder, mirror), temp.path(), environment());
            std::optional<std::chrono::steady_clock::time_point> cut;
            killed =
                launcher.wait(std::chrono::seconds(400), [&]() -> std::optional<std::chrono::steady_clock::time_point> {
                    // Counted from the moment Wine began to fill the prefix.
                    if (!cut && fs::exists(prefix)) {
                        cut = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
                    }
                    if (!cut || std::chrono::steady_clock::now() < *cut) return std::nullopt;
                    stopWineProcessesOf(prefix);
                    return *cut;
                });
        }
        killWineProcessesOf(prefix);
        if (!killed.killed) {
            // A machine that set the prefix up before the cut: nothing to mend.
            EXPECT_EQ(killed.exitCode, 0) << killed.stderrText;
            waitForWineServer(prefix);
            continue;
        }

        const RunResult rerun = launch();
        ASSERT_EQ(rerun.exitCode, 0) << rerun.stderrText;
        EXPECT_NE(gameOutput().find("USER=Velmora"), std::string::npos);
        EXPECT_EQ(readFile(gameFolder / ".launcher" / "prefix-ready"), kLayerVersion);
        std::vector<std::string> setAside;
        for (const fs::directory_entry& entry : fs::directory_iterator(gameFolder / ".launcher")) {
            if (entry.path().filename().string().starts_with("wineprefix-")) setAside.push_back(entry.path());
        }
        EXPECT_LE(setAside.size(), 1u);
        const bool anew = std::any_of(rerun.stdoutLines.begin(), rerun.stdoutLines.end(), [](const std::string& line) {
            return line.starts_with("Setting up the compatibility layer anew; the unfinished prefix was moved to ");
        });
        EXPECT_EQ(anew, setAside.size() == 1);
        remade += anew ? 1 : 0;
        waitForWineServer(prefix);
    }
    // Which cuts leave a prefix Wine cannot mend depends on the Wine build.
    RecordProperty("prefixes made anew", remade);
}

// What descriptor 3 of process `pid` is open on; empty when none.
std::string handedDescriptorOf(pid_t pid) {
    std::error_code error;
    const fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/3", error);
    return error ? std::string() : target.string();
}

// The game and the Wine server and services of its start hold the game
// folder: Play while the game runs starts nothing and changes nothing of
// the layer, the prefix or the client, even with an update published; once
// the game has ended, Play installs the update.
TEST_F(GameUnderWine, PlayWhileTheGameRunsChangesNothing) {
    ASSERT_TRUE(test::installLayerWithPreparedPrefix(gameFolder, kLayerVersion))
        << "the system's Wine could not set a prefix up";
    const fs::path quit = temp / "quit";
    const std::string waitFor = "Z:" + quit.string() + "\n";
    mirror.publishClient({{"system64/Game.exe", readFile(gameExe)}, {"data/wait-for.txt", waitFor}});
    const RunResult first = launch();
    ASSERT_EQ(first.exitCode, 0) << first.stderrText;
    ASSERT_NE(gameOutput().find("USER=Velmora"), std::string::npos);

    const fs::path prefix = gameFolder / "wineprefix";
    const fs::path lockFile = gameFolder / ".launcher" / "game-running";
    const std::vector<pid_t> wine = wineProcessesOf(prefix);
    EXPECT_GE(wine.size(), 2u) << "the game and its wineserver at least";
    for (const pid_t pid : wine) {
        if (isGameWatcher(pid)) continue;
        EXPECT_EQ(handedDescriptorOf(pid), lockFile.string())
            << "process " << pid << ": " << readFile("/proc/" + std::to_string(pid) + "/cmdline");
    }
    EXPECT_TRUE(platform::isLockHeld(lockFile).value());

    mirror.publishCompatLayer("system-wine-2", kSystemWineLoader, {}, 0, {{"wineserver", kSystemWineServerScript}});
    mirror.publishClient(
        {{"system64/Game.exe", readFile(gameExe)}, {"data/wait-for.txt", waitFor}, {"data/readme.txt", "new data\n"}});
    const std::map<std::string, std::string> layer = test::treeSnapshot(gameFolder / "wine");
    const std::map<std::string, std::string> client = test::treeSnapshot(gameFolder / "client");
    struct stat prefixBefore {};
    ASSERT_EQ(::lstat(prefix.c_str(), &prefixBefore), 0);
    const std::string gameLog = readFile(gameFolder / "stdout.txt");
    mirror.clearRequests();

    const RunResult refused = launch();
    EXPECT_EQ(refused.exitCode, 3) << refused.stderrText;
    EXPECT_TRUE(refused.stderrText.starts_with("The game is already running\nClose the game first, then try again.\n"))
        << refused.stderrText;
    EXPECT_TRUE(mirror.requests().empty()) << "a server was asked";
    EXPECT_EQ(test::treeSnapshot(gameFolder / "wine"), layer);
    EXPECT_EQ(test::treeSnapshot(gameFolder / "client"), client);
    struct stat prefixAfter {};
    ASSERT_EQ(::lstat(prefix.c_str(), &prefixAfter), 0);
    EXPECT_EQ(prefixAfter.st_ino, prefixBefore.st_ino);
    EXPECT_TRUE(fs::is_directory(prefix / "drive_c"));
    EXPECT_EQ(readFile(gameFolder / ".launcher" / "prefix-ready"), kLayerVersion);
    EXPECT_EQ(readFile(gameFolder / "stdout.txt"), gameLog) << "a second game was started";
    EXPECT_FALSE(fs::exists(gameFolder / "logs"));

    test::writeFile(quit, "");
    EXPECT_TRUE(test::waitFor([&] { return !platform::isLockHeld(lockFile).value(); }, std::chrono::minutes(2),
                              "the end of the game and of its Wine processes"));
    EXPECT_TRUE(wineProcessesOf(prefix).empty());
    fs::remove(quit);
    const RunResult updated = launch();
    ASSERT_EQ(updated.exitCode, 0) << updated.stderrText;
    EXPECT_EQ(readFile(gameFolder / "CompatLayer_Version"), "system-wine-2");
    EXPECT_EQ(readFile(gameFolder / "client" / "data" / "readme.txt"), "new data\n");
    ASSERT_NE(gameOutput().find("USER=Velmora"), std::string::npos);
    // The new layer's prefix was set up first: its Wine server, which serves
    // the game, came from the set-up and holds the lock as well.
    EXPECT_NE(std::find(updated.stdoutLines.begin(), updated.stdoutLines.end(), "Setting up the compatibility layer"),
              updated.stdoutLines.end());
    for (const pid_t pid : wineProcessesOf(prefix)) {
        if (isGameWatcher(pid)) continue;
        EXPECT_EQ(handedDescriptorOf(pid), lockFile.string())
            << "process " << pid << ": " << readFile("/proc/" + std::to_string(pid) + "/cmdline");
    }
    test::writeFile(quit, "");
    EXPECT_TRUE(test::waitFor([&] { return !platform::isLockHeld(lockFile).value(); }, std::chrono::minutes(2),
                              "the end of the game and of its Wine processes"));
}

}  // namespace
}  // namespace velmora::e2e
