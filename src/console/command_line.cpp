/*
 * Turns the console launcher's arguments into a CommandLine: the line starts from the built-in
 * endpoints, and each option, read left to right, changes it. An argument "--option=value" is
 * split in two first. A flag either ends parsing at once (help, version) or sets a boolean. Value
 * options go through takeValue, and the three mirror options write through MirrorOption pointers
 * into the line's endpoints. parseCommandLine wraps parse so that running out of memory gives an
 * Error line instead of an exception.
 */
#include "console/command_line.h"

#include <cctype>
#include <chrono>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

#include "net/transfer_control.h"

namespace velmora::console {

const std::string_view kUsage =
    "Usage: velmora-launcher-cli [options]\n"
    "Installs or updates Velmora Dovavi and its compatibility layer, then starts\n"
    "the game.\n"
    "\n"
    "Options (each defaults to the built-in value):\n"
    "  --game-folder DIR          where the game is installed\n"
    "  --compat-server URL        base URL of the compatibility-layer download server\n"
    "  --client-raw-base URL      base URL of the client repository's raw files\n"
    "  --client-archive-url URL   URL of the client repository's archive (tar.gz)\n"
    "                             (each of these three may be repeated to list\n"
    "                             mirrors in order: the first replaces the built-in\n"
    "                             list, the others are appended to it)\n"
    "  --ca-file FILE             trust the certificate authorities in FILE (PEM)\n"
    "  --verify                   check every installed game file and repair the\n"
    "                             damaged and missing ones; does not start the game\n"
    "                             (exit status 0 when all files are correct\n"
    "                             afterwards, 1 otherwise)\n"
    "  --offline-fallback         when a server cannot be reached, start the\n"
    "                             installed game anyway (needs a complete\n"
    "                             installation)\n"
    "  --start-check SECONDS      how long the started game is watched: when it ends\n"
    "                             within that time with an error, the start failed\n"
    "                             (default 3; 0 does not watch)\n"
    "  --limit-rate RATE          download at most RATE bytes a second, all downloads\n"
    "                             together; K and M mean 1024 and 1048576 bytes\n"
    "                             (4M: 4 MiB/s); at least 64K\n"
    "  --version                  show the program's name and version\n"
    "  --help                     show this text\n"
    "Each value may also follow its option after '=' (--game-folder=DIR).\n";

namespace {

// A number of seconds as --start-check takes it: digits with an optional
// fraction, at most an hour, read to the millisecond.
std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
    // The one-hour ceiling in milliseconds, 3,600,000; the whole part and the final total are both
    // held to it.
    constexpr long long kMaxMilliseconds = 3600LL * 1000;
    long long whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
        whole = whole * 10 + (text[i] - '0');
        // Checking after each digit stops a long digit string before it can overflow: "3601" is
        // refused once its fourth digit is read.
        if (whole * 1000 > kMaxMilliseconds) return std::nullopt;
    }
    // At least one whole digit is needed, so "" and ".5" are refused.
    if (i == 0) return std::nullopt;
    long long milliseconds = whole * 1000;
    if (i < text.size() && text[i] == '.') {
        // Fraction digits weigh 100, 10 and 1 ms, so "1.25" gives 1000 + 200 + 50 = 1250. From the
        // fourth digit on, the scale is 0, so more digits are accepted and ignored. "1." with no
        // digits gives 1000.
        long long scale = 100;
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
            milliseconds += (text[i] - '0') * scale;
            scale /= 10;
        }
    }
    // Any other character left over, such as a letter or a second '.', is refused. The total is
    // checked again because the fraction can pass the cap: "3600.5" would be 3,600,500.
    if (i != text.size() || milliseconds > kMaxMilliseconds) return std::nullopt;
    return std::chrono::milliseconds(milliseconds);
}

// A rate as --limit-rate takes it: digits and an optional suffix, K or M
// (either case; binary, 1024 and 1048576). Nothing for another text or one
// over 1 TiB a second.
std::optional<std::uint64_t> parseRate(std::string_view text) {
    // 2^40 bytes, the 1 TiB a second named above.
    constexpr std::uint64_t kMaxRate = std::uint64_t{1} << 40;
    std::uint64_t number = 0;
    std::size_t i = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0; ++i) {
        number = number * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Stopping as soon as the digits pass the cap keeps the running value far from uint64
        // overflow.
        if (number > kMaxRate) return std::nullopt;
    }
    if (i == 0) return std::nullopt;
    std::uint64_t unit = 1;
    // Exactly one character after the digits is read as the suffix; two or more, as in "4MB", fall
    // through to the refusal below. "4M" gives 4 × 1048576 = 4194304.
    if (i + 1 == text.size()) {
        const char suffix = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        if (suffix != 'K' && suffix != 'M') return std::nullopt;
        unit = suffix == 'K' ? 1024 : 1024 * 1024;
    } else if (i != text.size()) {
        return std::nullopt;
    }
    // The cap is divided by the unit rather than multiplied out, so the check cannot overflow:
    // "2000000M" is over 2^40 / 2^20 = 1048576 and is refused.
    if (number > kMaxRate / unit) return std::nullopt;
    return number * unit;
}

CommandLine refused(std::string problem) {
    CommandLine line;
    line.action = CommandLine::Action::Error;
    line.problem = std::move(problem);
    return line;
}

// One endpoint's mirrors as the options give them: the first occurrence
// replaces the built-in list, each later one appends a mirror.
struct MirrorOption {
    // Both pointers point into the CommandLine being parsed; parse sets them up before the first
    // option is read.
    std::string* first;
    std::vector<std::string>* more;
    bool given = false;

    // With "--compat-server A --compat-server B", A replaces the built-in first server, the
    // built-in extra mirrors are cleared, and B becomes the only extra mirror.
    void add(std::string url) {
        if (!given) {
            given = true;
            *first = std::move(url);
            more->clear();
        } else {
            more->push_back(std::move(url));
        }
    }
};

// The endpoints' mirror options of one command line.
struct MirrorOptions {
    MirrorOption compatServers;
    MirrorOption rawBases;
    MirrorOption archiveUrls;
};

// Whether `option` is one that takes a value.
bool takesValue(std::string_view option) {
    // Flags are handled before this is asked. A new value option has to be added both here and in
    // takeValue.
    return option == "--game-folder" || option == "--compat-server" || option == "--client-raw-base" ||
           option == "--client-archive-url" || option == "--ca-file" || option == "--start-check" ||
           option == "--limit-rate";
}

// Takes `value` for the option `option` (one that takesValue); why it is
// refused, if it is.
std::optional<std::string> takeValue(std::string_view option, std::string value, CommandLine& line,
                                     MirrorOptions& mirrors) {
    if (option == "--compat-server") {
        mirrors.compatServers.add(std::move(value));
    } else if (option == "--client-raw-base") {
        mirrors.rawBases.add(std::move(value));
    } else if (option == "--client-archive-url") {
        mirrors.archiveUrls.add(std::move(value));
    } else if (option == "--ca-file") {
        line.endpoints.caFile = std::move(value);
    } else if (option == "--game-folder") {
        // A relative folder is taken from the current one, which may be
        // gone (deleted under a shell that still stands in it).
        std::error_code error;
        // Uses the error_code overload, so a current folder that is gone gives a refusal with the
        // system's message instead of an exception.
        std::filesystem::path absolute = std::filesystem::absolute(value, error);
        if (error) return "the game folder '" + value + "' cannot be made absolute: " + error.message();
        line.gameFolder = std::move(absolute);
    } else if (option == "--start-check") {
        const std::optional<std::chrono::milliseconds> seconds = parseSeconds(value);
        if (!seconds) return "option '--start-check' takes a number of seconds from 0 to 3600, not '" + value + "'";
        line.endpoints.startCheck = *seconds;
    } else if (option == "--limit-rate") {
        const std::optional<std::uint64_t> rate = parseRate(value);
        // The rate must both parse and reach the transfer control's smallest limit; either failure
        // gives the same message.
        if (!rate || *rate < net::TransferControl::kSmallestLimit) {
            return "option '--limit-rate' takes bytes a second of at least 64K (as 64K, 512K or 4M), not '" + value +
                   "'";
        }
        line.limitRate = *rate;
    }
    return std::nullopt;
}

CommandLine parse(const std::vector<std::string>& args) {
    CommandLine line;
    // Options are applied on top of these values, so any endpoint not named keeps its built-in
    // value.
    line.endpoints = client::Endpoints::builtIn();
    // The pointers stay valid because `line` lives in this frame until it is returned, after the
    // last use of `mirrors`.
    MirrorOptions mirrors{.compatServers = {&line.endpoints.compatServer, &line.endpoints.moreCompatServers},
                          .rawBases = {&line.endpoints.clientRawBaseUrl, &line.endpoints.moreClientRawBaseUrls},
                          .archiveUrls = {&line.endpoints.clientArchiveUrl, &line.endpoints.moreClientArchiveUrls}};
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view option = args[i];
        // "--option=value" is the same as "--option value".
        std::optional<std::string_view> inlineValue;
        // Only arguments starting with "--" are split, at their first '='. "--ca-file=a=b" gives
        // the value "a=b", while "-h=x" stays whole and is an unknown option.
        if (const auto equals = option.find('='); option.starts_with("--") && equals != std::string_view::npos) {
            inlineValue = option.substr(equals + 1);
            option = option.substr(0, equals);
        }
        const bool flag = option == "--help" || option == "-h" || option == "--version" || option == "--verify" ||
                          option == "--offline-fallback";
        // "--verify=1" and "--help=" are refused rather than having their value ignored.
        if (flag && inlineValue) return refused("option '" + std::string(option) + "' takes no value");
        // Help and version return at once, so options after them are never checked. A problem
        // before them has already been returned.
        if (option == "--help" || option == "-h") {
            line.action = CommandLine::Action::Help;
            return line;
        }
        if (option == "--version") {
            line.action = CommandLine::Action::Version;
            return line;
        }
        if (option == "--verify" || option == "--offline-fallback") {
            (option == "--verify" ? line.verify : line.offlineFallback) = true;
            continue;
        }
        if (!takesValue(option)) return refused("unknown option '" + std::string(option) + "'");
        std::string value;
        if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < args.size()) {
            value = args[++i];
        }
        // A missing trailing value and an empty inline one ("--game-folder=") give the same
        // refusal.
        if (value.empty()) return refused("option '" + std::string(option) + "' needs a value");
        if (std::optional<std::string> why = takeValue(option, std::move(value), line, mirrors)) {
            return refused(std::move(*why));
        }
    }
    // Checked after the loop, so the two flags clash in either order.
    if (line.verify && line.offlineFallback) return refused("--verify and --offline-fallback exclude each other");
    return line;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    // If parse runs out of memory, the partly filled line is dropped and an Error line with a
    // fixed problem text is returned instead.
    try {
        return parse(args);
    } catch (const std::bad_alloc&) {
        CommandLine line;
        line.action = CommandLine::Action::Error;
        line.problem = "out of memory";  // short enough to need no allocation
        return line;
    }
}

}  // namespace velmora::console
