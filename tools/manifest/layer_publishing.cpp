/*
 * Publishes the compatibility layer's file list and its compressed contents beside the layer
 * archive. writeLayerFiles reads the version and the archive's digest, then unpacks the archive
 * into a temporary folder and checks it as the launcher does. It lists the `wine` tree in path
 * order, hashes every file on several threads and groups the files by digest into one Content
 * each. Each distinct content is then published once, also in parallel: a sound existing copy is
 * kept, otherwise the file is compressed anew. The list is written last, and the parallel steps
 * report the first failure in index order.
 */
#include "manifest/layer_publishing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/layer_files.h"
#include "manifest/temporary_folder.h"
#include "net/content_digest.h"
#include "pipeline/archive/archive_staging.h"
#include "pipeline/layer/layer_content.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/side_by_side.h"

namespace velmora::publisher {

namespace fs = std::filesystem;
using client::LayerEntry;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// Input is read in blocks of 1 MiB.
constexpr std::size_t kBlock = std::size_t{1} << 20;

Error invalid(const std::string& why) { return Error{std::make_error_code(std::errc::invalid_argument), why}; }

// Lets a unique_ptr free the zstd context on every return path.
struct CCtxFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

// Compresses `source` (`size` bytes) into the new file `packed`, in one step:
// a temporary file beside it, renamed once complete and flushed.
platform::Status compressFile(const fs::path& source, std::uint64_t size, const fs::path& packed) {
    // O_NOFOLLOW makes the open fail if the source has become a symbolic link.
    platform::FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) return platform::makeErrnoError(errno, "Cannot read", source.string());
    std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
    // Any setup failure is reported as not_enough_memory. The pledged size makes zstd record the
    // content size in the frame and fail if the input differs from it.
    if (!context || ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kLayerContentLevel)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, pipeline::kLayerContentWindowLog)) ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0)) ||
        ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(context.get(), size))) {
        return Error{std::make_error_code(std::errc::not_enough_memory), "Cannot start zstd"};
    }
    // The temporary file sits in the same folder, so the final replace stays on one filesystem.
    // mkstemp overwrites the XXXXXX in place, which is why it gets the string's mutable data().
    std::string temporary = packed.string() + ".XXXXXX";
    platform::FileDescriptor out(::mkstemp(temporary.data()));
    if (!out.valid()) return platform::makeErrnoError(errno, "Cannot create", temporary);
    // Every error after this point removes the temporary file, so a failure leaves no partial file
    // beside `packed`.
    const auto fail = [&](const Error& error) {
        ::unlink(temporary.c_str());
        return error;
    };
    std::vector<char> input(kBlock);
    std::vector<char> output(ZSTD_CStreamOutSize());
    std::uint64_t read = 0;
    while (true) {
        const ssize_t n = ::read(in.get(), input.data(), input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(platform::makeErrnoError(errno, "Cannot read", source.string()));
        read += static_cast<std::uint64_t>(n);
        // This is checked on each block, so a file that grew since it was listed fails before it
        // is read to the end.
        if (read > size) return fail(invalid(source.string() + " changed while it was compressed"));
        // read returns 0 at the end of the file, and that last, empty round is the one that sends
        // ZSTD_e_end and closes the frame.
        const ZSTD_EndDirective mode = n == 0 ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer buffer{input.data(), static_cast<std::size_t>(n), 0};
        bool done = false;
        while (!done) {
            ZSTD_outBuffer to{output.data(), output.size(), 0};
            const std::size_t left = ZSTD_compressStream2(context.get(), &to, &buffer, mode);
            if (ZSTD_isError(left)) {
                return fail(Error{std::make_error_code(std::errc::io_error),
                                  "Cannot compress " + source.string() + ": " + ZSTD_getErrorName(left)});
            }
            if (!platform::writeAll(out.get(), output.data(), to.pos)) {
                return fail(platform::makeErrnoError(errno, "Cannot write", temporary));
            }
            // With ZSTD_e_continue a round is done once the block is consumed. With ZSTD_e_end it
            // repeats until zstd returns 0, meaning the frame is fully flushed, which may take
            // several output buffers.
            done = mode == ZSTD_e_end ? left == 0 : buffer.pos == buffer.size;
        }
        if (n == 0) break;
    }
    // This catches a file that shrank while it was read.
    if (read != size) return fail(invalid(source.string() + " changed while it was compressed"));
    // mkstemp creates the file with mode 0600, so it is widened to 0644. The fsync comes before
    // the rename, so the final name never points at unflushed data.
    if (::fchmod(out.get(), 0644) != 0 || ::fsync(out.get()) != 0 || !out.close()) {
        return fail(platform::makeErrnoError(errno, "Cannot write", temporary));
    }
    if (platform::Status moved = platform::replaceItem(temporary, packed); !moved.ok()) return fail(moved.error());
    return {};
}

// One per distinct SHA-256. `written` marks a content compressed by this run and feeds
// WrittenLayer::newContents.
struct Content {
    fs::path source;  // the first file that has it
    std::uint64_t size = 0;
    std::uint64_t packedSize = 0;
    std::string packedSha256{};
    bool written = false;
};

// Whether `packed` is a regular file that unpacks to the content `sha256`.
bool holdsContent(const fs::path& packed, const Content& content, const std::string& sha256, const fs::path& scratch) {
    // lstat, so a link carrying a content's name is refused rather than followed.
    struct stat info {};
    if (::lstat(packed.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // The trial unpack goes to a scratch file named by the digest. Parallel workers handle
    // distinct digests, so they never share a scratch name. The file is removed whatever the
    // outcome.
    const fs::path check = scratch / sha256;
    const bool sound = pipeline::unpackLayerContent(packed, check, content.size, sha256).ok();
    ::unlink(check.c_str());
    return sound;
}

// Publishes one content: kept when the file in `contentsFolder` (or in
// `publishedFolder`, when given) is the right one, else compressed anew
// into `contentsFolder`. Sets its packed size and digest.
platform::Status publishContent(Content& content, const std::string& sha256, const fs::path& contentsFolder,
                                const fs::path& publishedFolder, const fs::path& scratch) {
    const std::string name = client::layerContentName(sha256);
    fs::path kept = contentsFolder / name;
    // The order is: the contents folder, then the published folder, then compressing into the
    // contents folder. `kept` ends up naming whichever file is used.
    if (!holdsContent(kept, content, sha256, scratch)) {
        if (!publishedFolder.empty() && holdsContent(publishedFolder / name, content, sha256, scratch)) {
            kept = publishedFolder / name;
        } else {
            if (platform::Status compressed = compressFile(content.source, content.size, kept); !compressed.ok()) {
                return compressed;
            }
            content.written = true;
        }
    }
    // The packed digest and size come from the file actually used, whether it was kept or newly
    // written.
    auto digest = net::sha256HexOfFile(kept);
    if (!digest) return digest.error();
    std::error_code ec;
    content.packedSize = fs::file_size(kept, ec);
    if (ec) return platform::makeError(ec, "Cannot read", kept.string());
    content.packedSha256 = std::move(digest).value();
    return {};
}

}  // namespace

namespace {

// Unpacks the layer archive into `unpacked` and checks it as the launcher
// would: the checked `wine` folder.
Result<fs::path> unpackAsTheLauncherWould(const fs::path& archive, const fs::path& unpacked) {
    if (platform::Status status = pipeline::unpackArchive(archive, unpacked, "-J"); !status.ok()) {
        return Error{status.error().code, "Cannot unpack " + archive.string() + ": " + status.error().description};
    }
    // The launcher's own checks, and its modes: the list says what it ends with.
    if (auto refused = pipeline::checkStagedTree(unpacked, "wine", pipeline::StagedTree::FilesAndInnerLinks)) {
        // `refused` holds the launcher's reason; when it is empty, the tree passed.
        return invalid("The launcher would refuse " + archive.string() + ": " + *refused);
    }
    const fs::path top = unpacked / "wine";
    // Without a regular file at wine/bin/wine64, the layer is refused.
    if (!pipeline::isRegularFileInside(top, fs::path("bin") / "wine64")) {
        return invalid("The launcher would refuse " + archive.string() + ": it holds no wine/bin/wine64");
    }
    return top;
}

// An entry of the list for every file, folder and link below `top`, in
// path order (a folder's path is a prefix of its entries', so it sorts
// before them); files without their digests yet.
Status listTree(const fs::path& top, client::LayerFiles& files) {
    // Paths are gathered first and sorted afterwards, because the iterator's order is unspecified.
    // The loop stops at the first error, which is reported below.
    std::vector<std::string> paths;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        paths.push_back(it->path().lexically_relative(top).generic_string());
    }
    if (ec) return platform::makeError(ec, "Cannot read", top.string());
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        // Each path is vetted before it is used to build a filesystem path.
        if (auto why = client::unsafeLayerPathReason(path)) return invalid("Cannot list wine/" + path + ": " + *why);
        const fs::path full = top / path;
        struct stat info {};
        // lstat, so a link is recorded as a Link with its target and not as what it points to.
        if (::lstat(full.c_str(), &info) != 0) return platform::makeErrnoError(errno, "Cannot read", full.string());
        LayerEntry entry{.path = path};
        if (S_ISDIR(info.st_mode)) {
            entry.kind = LayerEntry::Kind::Folder;
        } else if (S_ISLNK(info.st_mode)) {
            entry.kind = LayerEntry::Kind::Link;
            entry.target = fs::read_symlink(full, ec).string();
            if (ec) return platform::makeError(ec, "Cannot read", full.string());
        } else {
            entry.kind = LayerEntry::Kind::File;
            // Any execute bit counts: 0744 and 0755 are executable, 0644 is not.
            entry.executable = (info.st_mode & 0111) != 0;
            entry.size = static_cast<std::uint64_t>(info.st_size);
        }
        files.entries.push_back(std::move(entry));
    }
    return {};
}

// Every file's SHA-256, side by side.
Status hashFiles(const fs::path& top, const std::vector<LayerEntry*>& fileEntries, unsigned threads) {
    // Each worker writes only its own failure slot and its own entry's digest, so no lock is
    // needed.
    std::vector<std::optional<Error>> failures(fileEntries.size());
    platform::forEachSideBySide(
        fileEntries.size(),
        [&](std::size_t i) {
            auto digest = net::sha256HexOfFile(top / fileEntries[i]->path);
            if (!digest) {
                failures[i] = digest.error();
                return;
            }
            fileEntries[i]->sha256 = std::move(digest).value();
        },
        {}, threads);
    for (const std::optional<Error>& failure : failures) {
        if (failure) return *failure;
    }
    return {};
}

// Each content once, compressed into `contentsFolder`, side by side.
Status publishContents(std::map<std::string, Content>& contents, const fs::path& contentsFolder,
                       const fs::path& publishedFolder, const fs::path& scratch, const fs::path& unpacked,
                       const std::function<void(const std::string&)>& progress, unsigned threads) {
    // A contents folder that already exists is fine, since earlier runs fill it.
    if (platform::Status created = platform::createFolder(contentsFolder);
        !created.ok() && !created.error().is(std::errc::file_exists)) {
        return created.error();
    }
    // std::map has no index access, so workers get pointers to its entries. The map is not changed
    // during the loop, so the pointers stay valid.
    std::vector<std::pair<const std::string, Content>*> work;
    work.reserve(contents.size());
    for (auto& content : contents) work.push_back(&content);
    std::vector<std::optional<Error>> failures(work.size());
    std::mutex shown;
    platform::forEachSideBySide(
        work.size(),
        [&](std::size_t i) {
            if (platform::Status published =
                    publishContent(work[i]->second, work[i]->first, contentsFolder, publishedFolder, scratch);
                !published.ok()) {
                failures[i] = published.error();
            }
            // Progress is reported even for a content that failed. The mutex keeps callbacks one
            // at a time. The path is relative to `unpacked`, so it starts with "wine/".
            if (progress) {
                const std::lock_guard lock(shown);
                progress(work[i]->second.source.lexically_relative(unpacked).generic_string());
            }
        },
        {}, threads);
    for (const std::optional<Error>& failure : failures) {
        if (failure) return *failure;
    }
    return {};
}

}  // namespace

Result<WrittenLayer> writeLayerFiles(const fs::path& root, const std::function<void(const std::string&)>& progress,
                                     const fs::path& publishedContents) {
    const fs::path folder = root / "download" / "macos";
    const fs::path archive = folder / "VO_CompatLayer.tar.xz";
    auto version = platform::readFile(folder / "VO_CompatLayerVersion.txt");
    if (!version) return version.error();
    auto archiveDigest = net::sha256HexOfFile(archive);
    if (!archiveDigest) return archiveDigest.error();

    auto made = TemporaryFolder::create("velmora-write-layer");
    if (!made) return made.error();
    const TemporaryFolder staging = std::move(made).value();
    const fs::path unpacked = staging.path() / "unpacked";
    const fs::path scratch = staging.path() / "scratch";
    // Both folders are private to this user (0700).
    for (const fs::path& created : {unpacked, scratch}) {
        if (platform::Status status = platform::createFolder(created, 0700); !status.ok()) return status.error();
    }
    Result<fs::path> checked = unpackAsTheLauncherWould(archive, unpacked);
    if (!checked) return checked.error();
    const fs::path top = std::move(checked).value();

    client::LayerFiles files{.version = std::move(version).value(), .archiveSha256 = std::move(archiveDigest).value()};
    if (Status listed = listTree(top, files); !listed.ok()) return listed.error();
    std::vector<LayerEntry*> fileEntries;
    for (LayerEntry& entry : files.entries) {
        if (entry.kind == LayerEntry::Kind::File) fileEntries.push_back(&entry);
    }
    // hardware_concurrency may return 0, so at least one thread is used.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    if (Status hashed = hashFiles(top, fileEntries, threads); !hashed.ok()) return hashed.error();
    std::map<std::string, Content> contents;
    for (const LayerEntry* entry : fileEntries) {
        // try_emplace keeps the first file for each digest. Because fileEntries is in path order,
        // identical files "a" and "b" yield one Content whose source is "a".
        contents.try_emplace(entry->sha256, Content{.source = top / entry->path, .size = entry->size});
    }
    if (Status published = publishContents(contents, folder / "VO_CompatLayerFiles", publishedContents, scratch,
                                           unpacked, progress, threads);
        !published.ok()) {
        return published.error();
    }

    WrittenLayer written{.list = folder / "VO_CompatLayerFiles.txt",
                         .entries = files.entries.size(),
                         .files = fileEntries.size(),
                         .contents = contents.size()};
    // Every file takes its content's packed size and digest. `bytes` counts duplicates each time
    // while `packedBytes` counts each content once: two identical 10-byte files add 20 to `bytes`
    // but only one packed size.
    for (LayerEntry* entry : fileEntries) {
        const Content& content = contents.at(entry->sha256);
        entry->packedSize = content.packedSize;
        entry->packedSha256 = content.packedSha256;
        written.bytes += entry->size;
    }
    for (const auto& [sha256, content] : contents) {
        written.packedBytes += content.packedSize;
        if (content.written) ++written.newContents;
    }
    // The list is written only after every content has been published, so it never names a content
    // this run failed to place.
    if (platform::Status status = platform::writeFileAtomically(written.list, client::layerFilesText(files));
        !status.ok()) {
        return status.error();
    }
    return written;
}

}  // namespace velmora::publisher
