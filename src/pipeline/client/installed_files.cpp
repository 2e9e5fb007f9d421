#include "pipeline/client/installed_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "client/published_layout.h"
#include "client/release_statement.h"
#include "net/content_digest.h"
#include "pipeline/run/game_folder.h"
#include "pipeline/run/plain_words.h"
#include "pipeline/run/utf8.h"
#include "platform/file_descriptor.h"
#include "platform/side_by_side.h"

namespace velmora::pipeline {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlock = std::size_t{256} * 1024;

// Opens `name` in the open folder `folder` without following a link; with
// O_NONBLOCK a FIFO cannot make the open wait.
int openNoFollow(int folder, const std::string& name, int flags) {
    return ::openat(folder, name.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

// The installed file, opened for reading (the caller closes it), and its
// size. The client folder is opened without following a link at its own
// name; every folder below it and the file itself likewise.
platform::Result<int> openInstalledFile(const fs::path& clientFolder, std::string_view manifestPath,
                                        std::uint64_t& size) {
    const std::string shown = clientFolder.string() + "/" + std::string(manifestPath);
    const auto failed = [&shown](int code) {
        return platform::makeErrnoError(code, "Cannot check the installed file", shown);
    };
    if (client::unsafeManifestPathReason(manifestPath)) return failed(EINVAL);

    int folder = ::open(clientFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return failed(errno);
    std::string_view rest = manifestPath;
    for (auto separator = rest.find(client::kSeparator); separator != std::string_view::npos;
         separator = rest.find(client::kSeparator)) {
        const int next = openNoFollow(folder, std::string(rest.substr(0, separator)), O_DIRECTORY);
        const int openError = errno;
        ::close(folder);
        if (next < 0) return failed(openError);
        folder = next;
        rest.remove_prefix(separator + 1);
    }
    const int file = openNoFollow(folder, std::string(rest), O_NONBLOCK);
    const int openError = errno;
    ::close(folder);
    if (file < 0) return failed(openError);
    struct stat info {};
    const int statError = ::fstat(file, &info) != 0 ? errno : (S_ISREG(info.st_mode) ? 0 : EINVAL);
    if (statError != 0) {
        ::close(file);
        return failed(statError);
    }
    size = static_cast<std::uint64_t>(info.st_size);
    return file;
}

// Whether a regular file (not a link) is at `path`.
bool isRegularFile(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() == fs::file_type::regular;
}

}  // namespace

std::optional<std::uint64_t> installedFileSize(const fs::path& clientFolder, std::string_view manifestPath) {
    std::uint64_t size = 0;
    platform::Result<int> opened = openInstalledFile(clientFolder, manifestPath, size);
    if (!opened.ok()) return std::nullopt;
    ::close(opened.value());
    return size;
}

platform::Result<std::string> hashInstalledFile(const fs::path& clientFolder, std::string_view manifestPath,
                                                std::uint64_t* bytes) {
    std::uint64_t size = 0;
    platform::Result<int> opened = openInstalledFile(clientFolder, manifestPath, size);
    if (!opened.ok()) return opened.error();
    const platform::FileDescriptor file(opened.value());
    net::Md5 digest;
    std::string block(kReadBlock, '\0');
    for (;;) {
        const ssize_t got = ::read(file.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            return platform::makeErrnoError(errno, "Cannot read the installed file",
                                            clientFolder.string() + "/" + std::string(manifestPath));
        }
        if (got == 0) break;
        digest.update(block.data(), static_cast<std::size_t>(got));
    }
    if (bytes != nullptr) *bytes = size;
    std::string hex = digest.hex();
    if (!digest.ok()) {
        return platform::makeError(std::make_error_code(std::errc::not_enough_memory), "Cannot hash the installed file",
                                   clientFolder.string());
    }
    return hex;
}

InstalledCheck checkInstalledFiles(const fs::path& clientFolder, const client::ClientManifest& published,
                                   const std::vector<std::string>& paths, const HashProgress& progress,
                                   std::size_t enoughWrong) {
    // Sizes first, so that progress can be shown as bytes hashed of all.
    std::vector<std::uint64_t> sizes(paths.size(), 0);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (platform::Result<int> opened = openInstalledFile(clientFolder, paths[i], sizes[i]); opened.ok()) {
            ::close(opened.value());
            total += sizes[i];
        }
    }

    // Hashed side by side on the machine's processors; the verdicts are
    // gathered in the order given.
    std::vector<char> right(paths.size(), 0);
    std::vector<std::uint64_t> hashedSizes(paths.size(), 0);
    std::atomic<std::uint64_t> hashed{0};
    std::atomic<std::size_t> wrongSoFar{0};
    std::uint64_t shown = 0;
    // Nothing to read (a first installation): nothing to show either.
    const bool reporting = progress && total > 0;
    if (reporting) progress(0, total);
    platform::forEachSideBySide(
        paths.size(),
        [&](std::size_t i) {
            const auto digest = published.find(paths[i]);
            if (wrongSoFar.load() < enoughWrong && digest != published.end() && net::isMd5Hex(digest->second)) {
                auto actual = hashInstalledFile(clientFolder, paths[i], &hashedSizes[i]);
                right[i] = actual.ok() && net::sameMd5(actual.value(), digest->second) ? 1 : 0;
            }
            if (right[i] == 0) ++wrongSoFar;
            hashed += sizes[i];
        },
        [&] {
            // One report per mebibyte crossed is plenty for a status line.
            const std::uint64_t now = hashed.load();
            if (reporting && (now >> 20) != (shown >> 20)) progress(now, total);
            shown = now;
        });
    if (reporting) progress(total, total);

    InstalledCheck check;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (right[i] != 0) {
            ++check.rightCount;
            check.rightBytes += hashedSizes[i];
        } else {
            check.wrong.push_back(paths[i]);
        }
    }
    return check;
}

std::string hashProgressText(std::uint64_t hashed, std::uint64_t total) {
    // Under a megabyte, in kilobytes (started ones counted whole), so that small files do not read "0 of 0".
    if (total < (std::uint64_t{1} << 20)) {
        const auto kb = [](std::uint64_t bytes) { return std::to_string((bytes + 1023) >> 10); };
        return "Checking installed files (" + kb(hashed) + " of " + kb(total) + " KB)";
    }
    return "Checking installed files (" + std::to_string(hashed >> 20) + " of " + std::to_string(total >> 20) + " MB)";
}

std::string repairSummary(std::int32_t repaired, bool installedAfresh, bool updatedRelease) {
    if (installedAfresh) return "The game was installed";
    if (updatedRelease) return "Updated to the published release";
    if (repaired == 0) return "All game files are correct";
    if (repaired == 1) return "1 file repaired";
    return std::to_string(repaired) + " files repaired";
}

bool hasLoader(const fs::path& gameFolder) {
    // The layer's own links (its archive may make the loader one) are fine.
    std::error_code error;
    return fs::status(gameFolder / game_folder::kWine / "bin" / "wine64", error).type() == fs::file_type::regular;
}

bool hasCompleteInstallation(const fs::path& gameFolder) {
    const fs::path client = gameFolder / game_folder::kClient;
    // Non-empty state files: an empty version or list records nothing.
    for (const fs::path& state : {client / client::versionFile(), client / client::manifestFile()}) {
        std::error_code error;
        if (!isRegularFile(state) || fs::file_size(state, error) == 0 || error) return false;
    }
    return isRegularFile(gameFolder / game_folder::kCompatLayerVersion) && hasLoader(gameFolder) &&
           isRegularFile(client / "system64" / "Game.exe");
}

namespace {

// Whether some mirror's line of `detail` says that its release does not
// verify: a version text without its signature, or a signature that does
// not match what was published. A release half published, or published by
// a mistake, must not lock a player with the whole game out of it.
bool namesUnverifiedRelease(std::string_view detail) {
    const std::string_view problems[] = {client::signatureProblemText(client::SignatureProblem::NotSigned),
                                         client::signatureProblemText(client::SignatureProblem::DoesNotMatch)};
    while (!detail.empty()) {
        const std::size_t end = detail.find('\n');
        const std::string_view line = detail.substr(0, end);
        for (const std::string_view problem : problems) {
            if (line.starts_with(problem) && line.substr(problem.size()).starts_with(":")) return true;
        }
        if (end == std::string_view::npos) break;
        detail.remove_prefix(end + 1);
    }
    return false;
}

}  // namespace

bool isServerUnreachableError(std::string_view message, const std::optional<std::string>& info) {
    if (message == "Compatibility layer version could not be fetched") return true;
    // A release still being published: the installed game is as good as before.
    if (info && isStillPublishing(*info)) return true;
    constexpr std::string_view kHashQueryError = "Server hash query error";
    if (message == "Game update could not be downloaded" && info && info->starts_with(kHashQueryError)) return true;
    // The stages' messages that come with a refused release (never with a
    // reason of this machine's, whose detail is the system's own words).
    const bool releaseCheck = message == "Compatibility layer version could not be checked" ||
                              message == "Compatibility layer update could not be downloaded" ||
                              message == "Game update could not be downloaded";
    return releaseCheck && info && namesUnverifiedRelease(*info);
}

namespace {

// The first bytes of a small state file (never more than `most`), or nothing.
std::string readStateText(const fs::path& file, std::size_t most) {
    platform::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return {};
    std::string text(most, '\0');
    const ssize_t n = ::read(fd.get(), text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

InstalledState readInstalledState(const fs::path& gameFolder) {
    InstalledState state;
    if (!hasCompleteInstallation(gameFolder)) return state;
    state.installed = true;
    const fs::path client = gameFolder / game_folder::kClient;
    std::string clientVersion = trimmed(readStateText(client / client::versionFile(), 256));
    if (net::isMd5Hex(clientVersion)) clientVersion.resize(8);
    state.clientVersion = displayableUtf8(clientVersion);
    std::string layerVersion =
        displayableUtf8(trimmed(readStateText(gameFolder / game_folder::kCompatLayerVersion, 256)));
    constexpr std::size_t kMostShown = 24;
    if (layerVersion.size() > kMostShown) {
        std::size_t cut = kMostShown;
        // Never in the middle of a character.
        while (cut > 0 && (static_cast<unsigned char>(layerVersion[cut]) & 0xC0) == 0x80) --cut;
        layerVersion = layerVersion.substr(0, cut) + "\u2026";
    }
    state.layerVersion = std::move(layerVersion);

    std::error_code error;
    for (fs::recursive_directory_iterator it(gameFolder, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
        std::error_code statError;
        const fs::file_status status = it->symlink_status(statError);
        if (!statError && fs::is_regular_file(status)) {
            const std::uintmax_t size = it->file_size(statError);
            if (!statError) state.bytesOnDisk += size;
        }
    }
    return state;
}

}  // namespace velmora::pipeline
