#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "console/command_line.h"
#include "console/console_receiver.h"
#include "net/content_digest.h"
#include "pipeline/run/game_folder.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/stub_loader.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

extern char** environ;

namespace velmora::console {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;

net::TransferFigures archive(std::uint64_t done) {
    return {.bytesDone = done, .bytesTotal = 455 * kMiB, .bytesReceived = done, .filesDone = 0, .filesTotal = 1};
}

// One message as the pipeline sends it at a moment of the fake clock.
struct Sent {
    int atMs;
    std::optional<net::TransferFigures> figures;
    std::int32_t current;
    std::string text;
};

void send(ConsoleReceiver& receiver, std::chrono::steady_clock::time_point& now, const Sent& sent) {
    now = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(sent.atMs);
    if (sent.figures) receiver.setTransferFigures(*sent.figures);
    receiver.setCurrentProgress(sent.current, sent.figures ? 10000 : 100, sent.text);
}

TEST(ConsoleReceiver, OffATerminalPrintsEachStatusOnceAndFiguresEveryFiveSeconds) {
    std::ostringstream out, err;
    std::chrono::steady_clock::time_point now{};
    ConsoleReceiver receiver(out, err, /*terminal=*/false, [&now] { return now; });
    const Sent run[] = {
        {0, std::nullopt, 0, "Preparing"},
        {0, std::nullopt, -1, "Checking compatibility layer version"},
        {0, archive(0), 0, "Updating compatibility layer (0 MB downloaded)"},
        {1000, archive(14 * kMiB), 307, "Updating compatibility layer (14 MB downloaded)"},
        {4900, archive(69 * kMiB), 1516, "Updating compatibility layer (69 MB downloaded)"},
        {5000, archive(71 * kMiB), 1560, "Updating compatibility layer (71 MB downloaded)"},
        {9000, archive(127 * kMiB), 2791, "Updating compatibility layer (127 MB downloaded)"},
        {10000, archive(142 * kMiB), 3120, "Updating compatibility layer (142 MB downloaded)"},
        {10100, std::nullopt, 0, "Extracting compatibility layer"},
        {10200, std::nullopt, -1, "Checking client version"},
        // The count is not a change, but a status that merely looks like one is.
        {10300, std::nullopt, 0, "Updating client (0 MB downloaded)"},
        {10400, std::nullopt, 0, "Updating client (1 MB downloaded)"},
        {10500, std::nullopt, 0, "Updating client (x MB downloaded)"},
        // A hashing count is no change either, in MB or KB.
        {10550, std::nullopt, 10, "Checking installed files (0 of 560 MB)"},
        {10560, std::nullopt, 20, "Checking installed files (56 of 560 MB)"},
        {10570, std::nullopt, 30, "Checking installed files (1 of 2 KB)"},
        {10580, std::nullopt, 40, "Checking installed files (2 of 2 KB)"},
        {10600, std::nullopt, 100, "Launching client"},
    };
    for (const Sent& sent : run) send(receiver, now, sent);
    // No final message yet: no exit code, rather than a wait that never ends.
    EXPECT_EQ(receiver.exitCode(), std::nullopt);
    receiver.downloadFinished();
    EXPECT_EQ(receiver.exitCode(), 0);
    EXPECT_EQ(
        out.str(),
        "Preparing\n"
        "Checking compatibility layer version\n"
        "Updating compatibility layer (0 MB downloaded)\n"
        "Updating compatibility layer (71 MB downloaded) \u00b7 71 of 455 MB \u00b7 14.2 MB/s \u00b7 about 28 s left\n"
        "Updating compatibility layer (142 MB downloaded) \u00b7 142 of 455 MB \u00b7 14.2 MB/s \u00b7 about 23 s "
        "left\n"
        "Extracting compatibility layer\n"
        "Checking client version\n"
        "Updating client (0 MB downloaded)\n"
        "Updating client (x MB downloaded)\n"
        "Checking installed files (0 of 560 MB)\n"
        "Launching client\n");
    EXPECT_EQ(err.str(), "");
}

TEST(ConsoleReceiver, OnATerminalRedrawsAtMostTenTimesASecond) {
    std::ostringstream out, err;
    std::chrono::steady_clock::time_point now{};
    // Wide enough for the whole line.
    ConsoleReceiver receiver(
        out, err, /*terminal=*/true, [&now] { return now; }, [] { return 200; });
    send(receiver, now, {0, std::nullopt, -1, "Checking compatibility layer version"});
    // A download that reports every 2 ms for two seconds.
    for (int ms = 0; ms <= 2000; ms += 2) {
        const std::uint64_t done = static_cast<std::uint64_t>(ms) * 10 * kMiB / 1000;
        send(receiver, now,
             {ms, archive(done), 0, "Updating compatibility layer (" + std::to_string(done >> 20) + " MB downloaded)"});
    }
    // A new status shows at once.
    send(receiver, now, {2001, std::nullopt, 0, "Extracting compatibility layer"});
    receiver.downloadFinished();

    const std::string text = out.str();
    std::vector<std::string> draws;
    for (std::size_t at = text.find("\r\033[2K"); at != std::string::npos;) {
        const std::size_t next = text.find("\r\033[2K", at + 1);
        draws.push_back(text.substr(at + 5, next == std::string::npos ? std::string::npos : next - at - 5));
        at = next;
    }
    // The first status, 21 download redraws (at 0, 100, ..., 2000 ms), the
    // last status. Two seconds are too few for a time left.
    ASSERT_EQ(draws.size(), 23u);
    EXPECT_EQ(draws[0], "[~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~] Checking compatibility layer version");
    EXPECT_EQ(draws[21],
              "[#.............................] Updating compatibility layer (20 MB downloaded) \u00b7 20 of 455 MB "
              "\u00b7 10.0 MB/s");
    EXPECT_EQ(draws[22], "[..............................] Extracting compatibility layer\n");
}

// Columns a line takes on a terminal: its characters, escapes left out.
std::size_t columnsOf(std::string line) {
    for (std::size_t at; (at = line.find("\033[2K")) != std::string::npos;) line.erase(at, 4);
    return static_cast<std::size_t>(
        std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

TEST(ConsoleReceiver, TheLineFitsTheTerminalFiguresGoingFirstTheSpeedKeptWhereItFits) {
    const pipeline::TransferParts figures{.size = "6 of 455 MB",
                                          .files = "0 of 1 files",
                                          .speed = "1.4 MB/s",
                                          .limit = {},
                                          .timeLeft = "about 5 min left"};
    const std::string text = "Updating compatibility layer (6 MB downloaded)";
    struct Case {
        int columns;
        const char* expected;
    } cases[] = {
        {.columns = 200,
         .expected =
             "[###...........................] Updating compatibility layer (6 MB downloaded) \u00b7 6 of 455 MB "
             "\u00b7 0 of 1 files \u00b7 1.4 MB/s \u00b7 about 5 min left"},
        {.columns = 120,
         .expected = "[###...........................] Updating compatibility layer \u00b7 6 of 455 MB \u00b7 1.4 MB/s "
                     "\u00b7 about 5 min left"},
        // Half the bar goes before the speed.
        {.columns = 100,
         .expected = "[#.........] Updating compatibility layer \u00b7 6 of 455 MB \u00b7 1.4 MB/s \u00b7 about 5 min "
                     "left"},
        {.columns = 80,
         .expected = "[#.........] Updating compatibility layer \u00b7 6 of 455 MB \u00b7 about 5 min left"},
        // The speed comes back where the time left made room for it.
        {.columns = 70, .expected = "[#.........] Updating compatibility layer \u00b7 6 of 455 MB \u00b7 1.4 MB/s"},
        {.columns = 60, .expected = "[#.........] Updating compatibility layer \u00b7 6 of 455 MB"},
        {.columns = 45, .expected = "[#.........] Updating compatibility layer"},
        {.columns = 30, .expected = "Updating compatibility layer"},
        {.columns = 20, .expected = "Updating compatibi\u2026"},
        {.columns = 1, .expected = "\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        const std::string line = fitLine(1000, 10000, text, figures, c.columns);
        EXPECT_EQ(line, c.expected);
        EXPECT_LE(columnsOf(line), static_cast<std::size_t>(std::max(c.columns - 1, 1)));
    }
    // A step without figures keeps its whole text as long as it fits.
    EXPECT_EQ(fitLine(-1, 100, "Checking client version", std::nullopt, 40), "[~~~~~~~~~~] Checking client version");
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

    // The usage fits an 80-column terminal.
    std::string_view usage = kUsage;
    while (!usage.empty()) {
        const std::string_view usageLine = usage.substr(0, usage.find('\n'));
        EXPECT_LE(usageLine.size(), 80u) << usageLine;
        usage.remove_prefix(std::min(usage.size(), usageLine.size() + 1));
    }
}

// Every outcome of the parser is a value: the action, or the problem that
// the front-end prints before its usage text with exit status 2.
TEST(ConsoleFrontEnd, ParseCommandLine) {
    using Action = CommandLine::Action;
    struct Case {
        std::vector<std::string> args;
        Action action;
        std::string problem{};
    } cases[] = {
        {.args = {}, .action = Action::Run},
        {.args = {"--verify", "--help"}, .action = Action::Help},
        {.args = {"-h"}, .action = Action::Help},
        {.args = {"--version", "--bogus"}, .action = Action::Version},
        {.args = {"--bogus", "--version"}, .action = Action::Error, .problem = "unknown option '--bogus'"},
        {.args = {"--help=1"}, .action = Action::Error, .problem = "option '--help' takes no value"},
        {.args = {"--version="}, .action = Action::Error, .problem = "option '--version' takes no value"},
        {.args = {"--verify=x"}, .action = Action::Error, .problem = "option '--verify' takes no value"},
        {.args = {"--offline-fallback=yes"},
         .action = Action::Error,
         .problem = "option '--offline-fallback' takes no value"},
        {.args = {"--ca-file"}, .action = Action::Error, .problem = "option '--ca-file' needs a value"},
        {.args = {"--game-folder="}, .action = Action::Error, .problem = "option '--game-folder' needs a value"},
        {.args = {"--verify", "--offline-fallback"},
         .action = Action::Error,
         .problem = "--verify and --offline-fallback exclude each other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        const CommandLine line = parseCommandLine(c.args);
        EXPECT_EQ(line.action, c.action);
        EXPECT_EQ(line.problem, c.problem);
    }

    const CommandLine line =
        parseCommandLine({"--game-folder", "rel/game", "--compat-server=http://127.0.0.1:1", "--client-raw-base",
                          "http://h/raw", "--client-archive-url=http://h/a", "--ca-file", "ca.pem", "--verify"});
    ASSERT_EQ(line.action, Action::Run);
    EXPECT_EQ(line.gameFolder, std::filesystem::current_path() / "rel/game");
    EXPECT_EQ(line.endpoints.compatServer, "http://127.0.0.1:1");
    EXPECT_EQ(line.endpoints.clientRawBaseUrl, "http://h/raw");
    EXPECT_EQ(line.endpoints.clientArchiveUrl, "http://h/a");
    EXPECT_EQ(line.endpoints.caFile, "ca.pem");
    EXPECT_TRUE(line.verify);
    EXPECT_FALSE(line.offlineFallback);
    EXPECT_EQ(parseCommandLine({}).gameFolder, std::nullopt);
}

// --limit-rate reads bytes a second as curl does, K and M binary, and
// refuses anything below 64K; the figures line then names the limit.
TEST(ConsoleFrontEnd, LimitRate) {
    const std::string refusal = "option '--limit-rate' takes bytes a second of at least 64K (as 64K, 512K or 4M), not ";
    const struct Case {
        std::string value;
        std::uint64_t rate;  // 0: refused
    } cases[] = {
        {"4M", 4 * kMiB}, {"4m", 4 * kMiB},  {"64K", 65536}, {"64k", 65536},
        {"65536", 65536}, {"1048576", kMiB}, {"65535", 0},   {"63K", 0},
        {"0", 0},         {"4G", 0},         {"1.5M", 0},    {"4MB", 0},
        {"M", 0},         {"-64K", 0},       {" 64K", 0},    {"99999999999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const CommandLine line = parseCommandLine({"--limit-rate=" + c.value});
        if (c.rate == 0) {
            EXPECT_EQ(line.action, CommandLine::Action::Error);
            EXPECT_EQ(line.problem, refusal + "'" + c.value + "'");
        } else {
            EXPECT_EQ(line.action, CommandLine::Action::Run);
            EXPECT_EQ(line.limitRate, c.rate);
        }
    }
    EXPECT_EQ(parseCommandLine({"--limit-rate", "512K"}).limitRate, 512u * 1024);
    EXPECT_EQ(parseCommandLine({}).limitRate, 0u);

    std::ostringstream out, err;
    std::chrono::steady_clock::time_point now{};
    ConsoleReceiver receiver(out, err, /*terminal=*/false, [&now] { return now; });
    receiver.setLimit(4 * kMiB);
    send(receiver, now, {0, archive(0), 0, "Updating compatibility layer (0 MB downloaded)"});
    send(receiver, now, {5000, archive(20 * kMiB), 0, "Updating compatibility layer (20 MB downloaded)"});
    EXPECT_EQ(out.str(),
              "Updating compatibility layer (0 MB downloaded)\n"
              "Updating compatibility layer (20 MB downloaded) \u00b7 20 of 455 MB \u00b7 4.0 MB/s \u00b7 limit 4.0 "
              "MB/s \u00b7 about 2 min left\n");
}

// Repeating an endpoint's option lists its mirrors: the first occurrence
// replaces the built-in list (whatever it holds), each later one appends.
TEST(ConsoleFrontEnd, RepeatedEndpointOptionsListMirrors) {
    const CommandLine line = parseCommandLine({"--compat-server", "http://a", "--client-raw-base=http://r1",
                                               "--compat-server=http://b", "--verify", "--compat-server", "http://c"});
    ASSERT_EQ(line.action, CommandLine::Action::Run);
    EXPECT_EQ(line.endpoints.compatServers(), (std::vector<std::string>{"http://a", "http://b", "http://c"}));
    EXPECT_EQ(line.endpoints.compatServer, "http://a");
    EXPECT_EQ(line.endpoints.clientRawBaseUrls(), std::vector<std::string>{"http://r1"});
    // Not given: the built-in list, as compiled in.
    EXPECT_EQ(line.endpoints.clientArchiveUrls(), client::Endpoints::builtIn().clientArchiveUrls());

    // An empty mirror is refused like any empty value, wherever it comes.
    const CommandLine empty = parseCommandLine({"--client-archive-url", "http://x", "--client-archive-url="});
    EXPECT_EQ(empty.action, CommandLine::Action::Error);
    EXPECT_EQ(empty.problem, "option '--client-archive-url' needs a value");
}

// A relative game folder in a current folder that was deleted cannot be
// made absolute: a command-line error saying why, not an abort.
TEST(ConsoleFrontEnd, ARelativeGameFolderInADeletedCurrentFolderIsAUsageError) {
    test::TempDir dir;
    const std::filesystem::path gone = dir / "gone";
    std::filesystem::create_directories(gone);
    platform::Result<platform::ProcessOutcome> outcome = platform::runAndCapture(
        "/bin/sh",
        {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --game-folder rel", "sh", gone.string(), VELMORA_CLI_PATH},
        dir.path());
    ASSERT_TRUE(outcome.ok()) << outcome.error().description;
    EXPECT_EQ(outcome.value().status, 2);
    EXPECT_NE(outcome.value().standardErrorTail.find(
                  "velmora-launcher-cli: the game folder 'rel' cannot be made absolute: No such file or directory\n"),
              std::string::npos)
        << outcome.value().standardErrorTail;
}

// An installed game in `game` whose loader is the stub, recording its
// starts in `record`.
void installStubGame(const std::filesystem::path& game, const std::filesystem::path& record,
                     const test::StubBehaviour& behaviour = {}) {
    test::writeStubLoader(game / "wine" / "bin" / "wine64", record, behaviour);
    test::writeFile(game / "CompatLayer_Version", "wine-9.1\n");
    test::writeFile(game / "client" / "system64" / "Game.exe", "MZ");
    test::writeFile(game / "client" / "download" / "client.txt", test::manifestLine("system64\\Game.exe", "MZ"));
    test::writeFile(game / "client" / "download" / "version.txt", "1\n");
}

// The options of a run in `game` whose servers cannot be reached.
std::vector<std::string> unreachableServers(const std::filesystem::path& game) {
    return {"--game-folder",      game.string(),       "--compat-server",
            "http://127.0.0.1:1", "--client-raw-base", "http://127.0.0.1:1/raw"};
}

// With the servers out of reach, --offline-fallback prints the error and
// starts an installed game; --verify reports and fails. Neither starts
// anything without a complete installation.
TEST(ConsoleFrontEnd, OfflineFallbackAndVerifyWithoutTheServers) {
    test::TempDir dir;
    const std::filesystem::path game = dir / "game";
    const auto install = [&] { installStubGame(game, dir / "record.txt"); };
    const std::vector<std::string> offline = unreachableServers(game);
    const auto runCli = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), offline.begin(), offline.end());
        platform::Result<int> status = platform::runAndWait(VELMORA_CLI_PATH, arguments, dir.path());
        EXPECT_TRUE(status.ok());
        return status.ok() ? status.value() : -1;
    };

    std::filesystem::create_directories(game);
    EXPECT_EQ(runCli({"--offline-fallback"}), 1) << "nothing installed: nothing to start";
    EXPECT_FALSE(std::filesystem::exists(dir / "record.txt"));

    install();
    EXPECT_EQ(runCli({}), 1) << "without the option the error ends the run";
    EXPECT_EQ(runCli({"--verify"}), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "record.txt"));
    EXPECT_EQ(runCli({"--offline-fallback"}), 0);
    const auto record = test::readStubRecord(dir / "record.txt");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->arguments,
              (std::vector<std::string>{(game / "client" / "system64" / "Game.exe").string(), "startgame"}));
    EXPECT_EQ(runCli({"--verify", "--offline-fallback"}), 2);
}

// A published list of one record and 64 MiB of line feeds (its MD5 the
// version text) costs about its own size: the run completes under a memory
// limit. Under a limit too low for the run's texts, it ends with a stage's
// message, "out of memory" in the detail, never an abort.
TEST(ConsoleFrontEnd, AHugeListOfBlankLinesRunsWithinAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under ulimit -v";
#else
    test::TempDir dir;
    test::TestServer server;
    const std::filesystem::path game = dir / "game";
    test::writeStubLoader(game / "wine" / "bin" / "wine64", dir / "record.txt");
    test::writeFile(game / "CompatLayer_Version", "wine-9.1\n");
    server.setFile("/download/macos/VO_CompatLayerVersion.txt", "wine-9.1\n");
    const std::string record = test::manifestLine("system64\\Game.exe", "MZ");
    const std::string list = record + std::string((std::size_t{64} << 20) - record.size(), '\n');
    server.setFile("/raw/download/version.txt", net::md5Hex(list));
    server.setFile("/raw/download/client.txt", list);
    server.setFile("/raw/system64/Game.exe", "MZ");

    const auto runLimited = [&](const char* kilobytes) {
        platform::Result<platform::ProcessOutcome> outcome = platform::runAndCapture(
            "/bin/sh",
            {"-c", std::string("ulimit -v ") + kilobytes + " && exec \"$0\" \"$@\"", VELMORA_CLI_PATH, "--game-folder",
             game.string(), "--compat-server", server.baseUrl(), "--client-raw-base", server.url("/raw")},
            dir.path());
        EXPECT_TRUE(outcome.ok());
        return outcome.ok() ? outcome.value() : platform::ProcessOutcome{-1, {}};
    };

    // Enough to load the program and start the run, not to hold the list.
    const platform::ProcessOutcome tight = runLimited("50000");
    EXPECT_EQ(tight.status, 1) << tight.standardErrorTail;
    EXPECT_NE(tight.standardErrorTail.find("out of memory"), std::string::npos) << tight.standardErrorTail;
    EXPECT_FALSE(std::filesystem::exists(dir / "record.txt"));

    const platform::ProcessOutcome limited = runLimited("1500000");
    EXPECT_EQ(limited.status, 0) << limited.standardErrorTail;
    EXPECT_TRUE(test::readStubRecord(dir / "record.txt").has_value()) << "the game was started";
    EXPECT_EQ(test::readFile(game / "client" / "system64" / "Game.exe"), "MZ");
    EXPECT_EQ(std::filesystem::file_size(game / "client" / "download" / "client.txt"), list.size());
#endif
}

// A game that stops at start fails the run with plain words, its last words
// but Wine's own diagnostics and where its logs are, offline as online; --start-check takes a number of seconds and
// nothing else.
TEST(ConsoleFrontEnd, AGameThatStopsAtStartFailsWithExitOne) {
    test::TempDir dir;
    const std::filesystem::path game = dir / "game";
    installStubGame(
        game, dir / "record.txt",
        {.gameError = "0024:err:module:import_dll d3d11.dll\nfatal: cannot read data/items.txt", .gameStatus = 3});
    std::vector<std::string> offline = unreachableServers(game);
    offline.insert(offline.begin(), "--offline-fallback");

    std::vector<std::string> arguments = offline;
    arguments.insert(arguments.end(), {"--start-check", "60"});
    platform::Result<platform::ProcessOutcome> run = platform::runAndCapture(VELMORA_CLI_PATH, arguments, dir.path());
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run.value().status, 1);
    EXPECT_TRUE(run.value().standardErrorTail.ends_with(
        "Client launch failed\nThe game could not start. Its logs may tell why; --verify checks and repairs the "
        "game files.\nThe game stopped at start with exit status 3\nfatal: cannot read data/items.txt\nThe logs are "
        "in " +
        game.string() + "\n"))
        << run.value().standardErrorTail;
    EXPECT_TRUE(test::readStubRecord(dir / "record.txt").has_value());

    for (const std::string bad : {"x", "-1", "3601", "1.5.2", ""}) {
        SCOPED_TRACE(bad);
        arguments = offline;
        arguments.push_back("--start-check=" + bad);
        platform::Result<int> status = platform::runAndWait(VELMORA_CLI_PATH, arguments, dir.path());
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(status.value(), 2);
    }
}

// A launcher killed while it watches the game's start leaves the game
// holding the game folder: a second run, with or without --offline-fallback,
// changes nothing, says so and exits with 3; once the game has ended, the
// game starts again.
TEST(ConsoleFrontEnd, WhileTheGameRunsARunExitsWithThree) {
    test::TempDir dir;
    const std::filesystem::path game = dir / "game";
    installStubGame(game, dir / "record.txt", {.gameWaitsFor = (dir / "quit").string()});
    std::vector<std::string> offline = unreachableServers(game);
    offline.insert(offline.begin(), "--offline-fallback");
    std::vector<std::string> watching = offline;
    watching.insert(watching.end(), {"--start-check", "600"});

    platform::Result<platform::ProcessGroup> launcher = platform::ProcessGroup::start({.program = VELMORA_CLI_PATH,
                                                                                       .arguments = watching,
                                                                                       .workingDirectory = dir.path(),
                                                                                       .environment = {},
                                                                                       .log = {}});
    ASSERT_TRUE(launcher.ok());
    ASSERT_TRUE(test::readStubRecord(dir / "record.txt").has_value());
    std::filesystem::remove(dir / "record.txt");
    ASSERT_EQ(::kill(launcher.value().id(), SIGKILL), 0);
    const auto ended = launcher.value().wait(std::chrono::seconds(30));
    ASSERT_TRUE(ended.ok() && ended.value() && ended.value()->bySignal);

    for (const bool fallback : {true, false}) {
        SCOPED_TRACE(fallback ? "--offline-fallback" : "online");
        std::vector<std::string> arguments = offline;
        if (!fallback) arguments.erase(arguments.begin());
        const platform::Result<platform::ProcessOutcome> run =
            platform::runAndCapture(VELMORA_CLI_PATH, arguments, dir.path());
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run.value().status, 3);
        EXPECT_EQ(run.value().standardErrorTail,
                  "The game is already running\nClose the game first, then try again.\n");
        EXPECT_FALSE(std::filesystem::exists(dir / "record.txt")) << "a second game was started";
    }

    test::writeFile(dir / "quit", "");
    EXPECT_TRUE(
        test::waitFor([&] { return !pipeline::isGameRunning(game); }, std::chrono::seconds(30), "the game's end"));
    const platform::Result<int> again = platform::runAndWait(VELMORA_CLI_PATH, offline, dir.path());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), 0);
    EXPECT_TRUE(test::readStubRecord(dir / "record.txt").has_value());
}

// Runs the front-end against a mirror whose layer archive arrives slowly
// (and is no archive, so the run ends after the download) with standard
// output on `outFd`; returns everything read from `readFd` and the exit code.
// With `interruptWith`, that signal is sent once the line shows figures.
struct CliRun {
    std::string output;
    int exitCode = -1;
    int signal = 0;
};

CliRun runCliSlowly(int outFd, int readFd, int closeInChild, int interruptWith = 0) {
    test::TestServer server;
    server.setFile("/download/macos/VO_CompatLayerVersion.txt", "wine-9.1\n");
    server.setDrip("/download/macos/VO_CompatLayer.tar.xz", test::pattern(3 << 20), 96 * 1024,
                   std::chrono::milliseconds(50));
    test::TempDir dir;
    std::vector<std::string> arguments = {VELMORA_CLI_PATH,  "--game-folder",  (dir / "game").string(),
                                          "--compat-server", server.baseUrl(), "--client-raw-base",
                                          server.url("/raw")};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, closeInChild);
    // A runner that ignores the interrupts would have them ignored in the child too.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGTERM}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, VELMORA_CLI_PATH, &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(outFd);
    CliRun run;
    if (spawned != 0) return run;
    // Read as it comes, or the child blocks once the buffer is full. A
    // pseudo-terminal's reader sees EIO once the child has closed its end.
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(readFd, buffer, sizeof buffer);
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
        if (interruptWith != 0 && run.output.find("\u00b7") != std::string::npos) {
            ::kill(child, interruptWith);
            interruptWith = 0;
        }
    }
    int status = 0;
    if (::waitpid(child, &status, 0) == child) {
        if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    }
    return run;
}

// Runs the front-end on an 80-column pseudo-terminal.
CliRun runCliOnATerminal(int interruptWith = 0) {
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) return {};
    // The terminal's own line ends ("\n" to "\r\n") would only blur what the program wrote.
    termios modes{};
    if (::tcgetattr(slave, &modes) == 0) {
        modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(slave, TCSANOW, &modes);
    }
    CliRun run = runCliSlowly(slave, master, master, interruptWith);
    ::close(master);
    return run;
}

// On a terminal of 80 columns every redraw of the line fits one row, so that
// clearing the row and returning to its start replaces it, and the speed is
// shown where it fits.
TEST(ConsoleFrontEnd, OnAnEightyColumnTerminalTheLineNeverTakesASecondRow) {
    const CliRun run = runCliOnATerminal();

    EXPECT_EQ(run.exitCode, 1) << "the archive is no archive";
    std::size_t redraws = 0;
    std::size_t withFigures = 0;
    std::string::size_type start = 0;
    while (start < run.output.size()) {
        const std::string::size_type end = run.output.find_first_of("\r\n", start);
        const std::string row = run.output.substr(start, end == std::string::npos ? std::string::npos : end - start);
        EXPECT_LE(columnsOf(row), 79u) << row;
        if (row.find("Updating compatibility layer") != std::string::npos) ++redraws;
        if (row.find(" MB") != std::string::npos && row.find("\u00b7") != std::string::npos) ++withFigures;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    EXPECT_GE(redraws, 5u) << run.output;
    EXPECT_GE(withFigures, 1u) << run.output;
    EXPECT_NE(run.output.find(" MB/s"), std::string::npos) << run.output;
}

// Interrupted in the middle of a download, the front-end ends its line, so
// that the shell's prompt starts at the beginning of a row of its own.
TEST(ConsoleFrontEnd, AnInterruptEndsTheLine) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const CliRun run = runCliOnATerminal(sig);
        EXPECT_EQ(run.signal, sig) << run.output;
        ASSERT_FALSE(run.output.empty());
        EXPECT_EQ(run.output.back(), '\n') << run.output;
    }
}

// In a pipe the same run gives whole lines: no carriage return, no escape.
TEST(ConsoleFrontEnd, InAPipeEveryLineIsWhole) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const CliRun run = runCliSlowly(fds[1], fds[0], fds[0]);
    ::close(fds[0]);

    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.output.find('\r'), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find('\033'), std::string::npos) << run.output;
    ASSERT_FALSE(run.output.empty());
    EXPECT_EQ(run.output.back(), '\n');
    EXPECT_NE(run.output.find("Updating compatibility layer (0 MB downloaded)\n"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace velmora::console
