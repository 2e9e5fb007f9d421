/*
 * Unpacks server archives into a private staging folder and vets what comes out.
 * StagingFolder::create makes a mkdtemp folder under the launcher folder, and its destructor
 * removes it. unpackArchive and StreamingUnpack both check the archive's first bytes against the
 * expected format before tar sees any of it. The first reads those bytes from the file; the second
 * holds the stream's head back in head_ until enough bytes have arrived. checkStagedTree then
 * walks the unpacked top folder, refusing special files (and, depending on StagedTree, links) and
 * resetting modes. resolveInside does the link following both for it and for isRegularFileInside.
 */
#include "pipeline/archive/archive_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "pipeline/archive/tar_tool.h"
#include "pipeline/run/game_folder.h"
#include "platform/file_ops.h"
#include "platform/folder_tree.h"

namespace velmora::pipeline {

namespace fs = std::filesystem;

namespace {

// Serves both as mkdtemp's template in create and as the filter removeLeftoverStaging uses, so
// every folder create makes is one the leftover sweep removes.
constexpr const char* kStagingPrefix = "staging-";
// Links followed while resolving one path, as the kernel allows.
constexpr int kMostLinks = 40;

// Where a relative link target leads, resolved step by step inside `top`:
// `at` holds the folders (below `top`) the resolution stands in. False when
// it would leave `top` (a ".." above it, an absolute target) or follows too
// many links.
bool resolveInside(const fs::path& top, std::vector<std::string>& at, const fs::path& target, int& linksLeft) {
    // An absolute target is refused outright rather than resolved, since it does not stand below
    // top.
    if (target.is_absolute()) return false;
    for (const fs::path& part : target) {
        const std::string& name = part.native();
        // Empty parts (from a trailing slash) and "." leave the position unchanged.
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            // A ".." with nothing left in `at` would step above top. For example, from {"bin"} the
            // target "../../x" pops "bin", then finds `at` empty and fails.
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        fs::path here = top;
        for (const std::string& folder : at) here /= folder;
        here /= name;
        struct stat info {};
        // Only components that exist and are links are followed. A missing component is pushed as
        // a plain name, so a dangling path still resolves inside top, and callers check the final
        // item themselves.
        if (::lstat(here.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            // The budget is shared by reference across the recursive calls, so a loop of links
            // ends after kMostLinks follows.
            if (--linksLeft < 0) return false;
            std::error_code ec;
            const fs::path next = fs::read_symlink(here, ec);
            // The link's target is resolved from the same `at` (the link's own folder), and
            // resolution of the remaining parts continues from wherever it leads. A link that
            // cannot be read fails the whole resolution.
            if (ec || !resolveInside(top, at, next, linksLeft)) return false;
            continue;
        }
        at.push_back(name);
    }
    return true;
}

// Turns the folder list that resolveInside leaves into a path under top.
fs::path joined(const fs::path& top, const std::vector<std::string>& at) {
    fs::path path = top;
    for (const std::string& name : at) path /= name;
    return path;
}

// Why a member of the staged tree is refused, or nothing.
std::optional<std::string> refusal(const fs::path& topFolder, const fs::path& relative, const struct stat& info,
                                   StagedTree allowed) {
    // FilesOnly refuses both symbolic links and regular files with more than one name.
    // FilesAndInnerLinks lets both through, but links only after their targets are checked.
    const bool links = allowed == StagedTree::FilesAndInnerLinks;
    if (S_ISDIR(info.st_mode)) return std::nullopt;
    if (S_ISREG(info.st_mode)) {
        // st_nlink counts the names of the inode; above 1, the file shares its data with another
        // name.
        if (info.st_nlink > 1 && !links) return "is a hard link";
        return std::nullopt;
    }
    if (S_ISLNK(info.st_mode)) {
        if (!links) return "is a symbolic link";
        std::error_code ec;
        const fs::path target = fs::read_symlink(topFolder / relative, ec);
        if (ec) return "is a symbolic link that cannot be read";
        std::vector<std::string> at;
        // Resolution starts in the link's own folder: for the relative path "lib/wine/a.so", `at`
        // begins as {"lib", "wine"}.
        for (const fs::path& part : relative.parent_path()) at.push_back(part.native());
        int linksLeft = kMostLinks;
        if (!resolveInside(topFolder, at, target, linksLeft)) {
            return "is a symbolic link that leads outside its folder (" + target.string() + ")";
        }
        return std::nullopt;
    }
    // Devices, FIFOs and sockets are refused under both settings; the last line catches any other
    // type.
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "is a device";
    if (S_ISFIFO(info.st_mode)) return "is a FIFO";
    if (S_ISSOCK(info.st_mode)) return "is a socket";
    return "is not a regular file or folder";
}

}  // namespace

// Makes sure the launcher folder exists below the game folder before mkdtemp runs, since mkdtemp
// creates only the last component.
platform::Result<StagingFolder> StagingFolder::create(const fs::path& gameFolder) {
    const fs::path launcherFolder = gameFolder / game_folder::kLauncherFolder;
    if (auto opened =
            platform::openFolderBelow(gameFolder, game_folder::kLauncherFolder, {.create = true, .replace = true});
        !opened.ok()) {
        return opened.error();
    }
    std::string pattern = (launcherFolder / (std::string(kStagingPrefix) + "XXXXXX")).string();
    // mkdtemp replaces the six X's in place and creates the folder with mode 0700, so `pattern`
    // holds the real name afterwards, e.g. ".../staging-a1B2c3".
    if (::mkdtemp(pattern.data()) == nullptr) return platform::makeErrnoError(errno, "Cannot create folder", pattern);
    return StagingFolder(fs::path(pattern));
}

StagingFolder::~StagingFolder() {
    // The move constructor empties the path of the object it moves from, so only the last owner
    // removes the folder. A failed removal is ignored.
    if (!path_.empty()) (void)platform::removeItem(path_);
}

void removeLeftoverStaging(const fs::path& gameFolder) {
    std::error_code ec;
    // A launcher folder that cannot be opened sets `ec` and leaves the iterator at its end, so
    // nothing is removed.
    for (const auto& entry : fs::directory_iterator(gameFolder / game_folder::kLauncherFolder, ec)) {
        // Any entry whose name starts with the prefix is removed, whatever its type.
        if (entry.path().filename().native().starts_with(kStagingPrefix)) (void)platform::removeItem(entry.path());
    }
}

namespace {

// How an archive of the format tar's option `compression` names starts.
std::string_view formatMagic(const char* compression) {
    using namespace std::string_view_literals;
    // "-J" gets its own signature, and every other option ("-z" included) gets the other. The
    // literal is split so the hex escape does not take in the characters after it, and the sv
    // suffix keeps the trailing zero byte in the view's length.
    return std::string_view(compression) == "-J" ? "\xFD"
                                                   "7zXZ\0"sv
                                                 : "\x1F\x8B"sv;
}

// Uses the same test as formatMagic, so the message names the format whose signature was checked.
const char* formatName(const char* compression) { return std::string_view(compression) == "-J" ? "xz" : "gzip"; }

// Whether `head` (an archive's first bytes, all of them if it is shorter)
// starts as the format `compression` names; the error otherwise.
platform::Status checkFormat(std::string_view head, const char* compression) {
    // A head shorter than the signature, such as that of an empty file, cannot start with it and
    // is refused.
    if (head.starts_with(formatMagic(compression))) return {};
    return platform::Error{std::make_error_code(std::errc::io_error),
                           std::string("The archive is not in ") + formatName(compression) + " format"};
}

// tar's options for either way of unpacking: owners and modes stay the
// launcher's even when it runs as root.
std::vector<std::string> ownerOptions() { return {"--no-same-owner", "--no-same-permissions"}; }

// For "-z" this gives {"--no-same-owner", "--no-same-permissions", "-z", "-xf", archive}.
std::vector<std::string> unpackOptions(const char* compression, std::string archive) {
    std::vector<std::string> options = ownerOptions();
    options.insert(options.end(), {compression, "-xf", std::move(archive)});
    return options;
}

}  // namespace

platform::Status unpackArchive(const fs::path& archive, const fs::path& staging, const char* compression) {
    // tar runs in the staging folder, so it must get the archive's absolute path.
    std::error_code ec;
    // If absolute() fails, the path is handed to tar as given.
    const fs::path absoluteArchive = fs::absolute(archive, ec);
    // head is sized to the signature's length, so one read at offset 0 is enough to decide.
    std::string head(formatMagic(compression).size(), '\0');
    {
        // O_NONBLOCK keeps the open from waiting on a FIFO. The descriptor closes at the end of
        // this block, before tar runs.
        platform::FileDescriptor fd(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) return platform::makeErrnoError(errno, "Cannot read", archive.string());
        const ssize_t got = platform::readAt(fd.get(), head.data(), head.size(), 0);
        if (got < 0) return platform::makeErrnoError(errno, "Cannot read", archive.string());
        // A short read shrinks head to what was read, which checkFormat then refuses.
        head.resize(static_cast<std::size_t>(got));
    }
    if (platform::Status format = checkFormat(head, compression); !format.ok()) return format;
    return tarVerdict(platform::runAndCapture(
        tarProgram(), unpackOptions(compression, (ec ? archive : absoluteArchive).string()), staging));
}

// Starts tar reading its standard input; feed() passes it nothing until the head has been checked.
platform::Result<StreamingUnpack> StreamingUnpack::start(const fs::path& staging, const char* compression) {
    platform::Result<platform::FedProcess> tar = startTarFed(ownerOptions(), compression, staging);
    if (!tar.ok()) return tar.error();
    return StreamingUnpack(std::move(tar).value(), compression);
}

void StreamingUnpack::pass(const char* data, std::size_t size) {
    // tar stopping early is its own verdict on the archive, given by finish().
    if (!stopped_ && size > 0 && !tar_.feed(data, size).ok()) stopped_ = true;
}

// For "-z" (a two-byte signature): a first call with 1 byte leaves head_ at 1 byte and returns. A
// second call with 100 bytes takes 1 more, checks the 2, then passes the head followed by the
// remaining 99.
void StreamingUnpack::feed(const char* data, std::size_t size) {
    if (headChecked_) return pass(data, size);
    const std::size_t wanted = formatMagic(compression_).size();
    const std::size_t taken = std::min(size, wanted - head_.size());
    head_.append(data, taken);
    if (head_.size() < wanted) return;
    headChecked_ = true;
    if (!checkFormat(head_, compression_).ok()) {
        // After a wrong head, tar never receives a byte, and finish() reports the format.
        wrongFormat_ = stopped_ = true;
        return;
    }
    pass(head_.data(), head_.size());
    pass(data + taken, size - taken);
}

platform::Status StreamingUnpack::finish() {
    // A download that ended before the signature's length had arrived is checked here, on what did
    // arrive.
    if (!headChecked_) {
        headChecked_ = true;
        wrongFormat_ = !checkFormat(head_, compression_).ok();
        if (!wrongFormat_) pass(head_.data(), head_.size());
    }
    if (wrongFormat_) {
        (void)tar_.finish();  // what it made of no input does not matter
        // The error is rebuilt from head_ rather than stored, which gives the same message feed()
        // saw.
        return checkFormat(head_, compression_);
    }
    return tarVerdict(tar_.finish());
}

// If tar cannot start, the staging Result goes out of scope and its destructor removes the new
// folder.
platform::Result<UnpackingDownload> UnpackingDownload::start(const fs::path& gameFolder, const char* compression) {
    platform::Result<StagingFolder> staging = StagingFolder::create(gameFolder);
    if (!staging.ok()) return staging.error();
    platform::Result<StreamingUnpack> tar = StreamingUnpack::start(staging.value().path(), compression);
    if (!tar.ok()) return tar.error();
    return UnpackingDownload{std::move(staging).value(), std::move(tar).value()};
}

std::optional<std::string> checkStagedTree(const fs::path& staging, const std::string& top, StagedTree allowed) {
    const fs::path topFolder = staging / top;
    struct stat info {};
    // lstat, not stat, so a top that is itself a link is reported as missing rather than followed.
    if (::lstat(topFolder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return "The archive has no top folder \"" + top + "\"";
    }
    ::chmod(topFolder.c_str(), 0755);
    std::error_code ec;
    // The iterator does not follow links to folders by default, so an allowed link is listed but
    // never walked into.
    fs::recursive_directory_iterator entry(topFolder, ec);
    for (; !ec && entry != fs::recursive_directory_iterator(); entry.increment(ec)) {
        const fs::path relative = entry->path().lexically_relative(topFolder);
        if (::lstat(entry->path().c_str(), &info) != 0) return top + "/" + relative.string() + " cannot be read";
        if (auto why = refusal(topFolder, relative, info, allowed)) return top + "/" + relative.string() + " " + *why;
        // Links get no chmod, because chmod would follow them and change their target.
        if (S_ISLNK(info.st_mode)) continue;
        // Any execute bit keeps a file executable, so 0750 becomes 0755, 0640 becomes 0644, and
        // 04755 loses its setuid bit.
        const mode_t mode = S_ISDIR(info.st_mode) || (info.st_mode & 0111) != 0 ? 0755 : 0644;
        // A folder the archive made unreadable is opened up before the walk goes in.
        if (::chmod(entry->path().c_str(), mode) != 0) return top + "/" + relative.string() + " cannot be changed";
    }
    // A walk error (set by increment) ends the loop and is reported here.
    if (ec) return top + " cannot be read: " + ec.message();
    return std::nullopt;
}

// `relative` is resolved as if it were a link target in top itself, so an absolute path or a ".."
// above top gives false. A missing last part stays in `at`, and lstat then fails.
bool isRegularFileInside(const fs::path& top, const fs::path& relative) {
    std::vector<std::string> at;
    int linksLeft = kMostLinks;
    if (!resolveInside(top, at, relative, linksLeft)) return false;
    struct stat info {};
    return ::lstat(joined(top, at).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace velmora::pipeline
