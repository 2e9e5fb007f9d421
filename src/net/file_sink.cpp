#include "net/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "net/kept_partial.h"
#include "platform/durable_steps.h"
#include "platform/folder_tree.h"
#include "platform/system_calls.h"

namespace velmora::net {

namespace fs = std::filesystem;
using platform::FileDescriptor;
using platform::makeErrnoError;

namespace {

// Files this large start for the disk when committed (see commit()).
constexpr std::uint64_t kStartWritebackBytes = std::uint64_t{8} << 20;

// A hidden name that no published file has: a leftover from a killed run
// is recognisable and never taken for part of the client.
std::string randomTemporaryName() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[10] = {};
    if (!platform::sys::randomBytes(random, sizeof random)) {
        // Only a kernel without a random source fails here; O_EXCL still keeps
        // names apart, the caller just retries more often.
        for (unsigned char& byte : random) byte = static_cast<unsigned char>(::rand());
    }
    std::string name = FileSink::kTemporaryPrefix;
    for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
    return name;
}

// The folder `relative` goes in, reached below `base` without following a
// link and created as needed; `relative` must be a plain relative path.
platform::Result<FileDescriptor> openDestinationFolder(const fs::path& base, const fs::path& relative) {
    if (!platform::isPlainRelativePath(relative) || relative.empty()) {
        return makeErrnoError(EINVAL, "Cannot write", (base / relative).string());
    }
    return platform::openFolderBelow(base, relative.parent_path(), {.create = true, .replace = true});
}

}  // namespace

platform::Result<FileSink> FileSink::open(const fs::path& base, const fs::path& relative, bool computeMd5,
                                          bool computeSha256) {
    const fs::path shown = base / relative;
    platform::Result<FileDescriptor> folder = openDestinationFolder(base, relative);
    if (!folder.ok()) return folder.error();

    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = randomTemporaryName();
        FileDescriptor file(::openat(folder.value().get(), temporary.c_str(),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (file.valid()) {
            return FileSink(std::move(folder).value(), std::move(file), std::move(temporary),
                            relative.filename().string(), shown, computeMd5, computeSha256);
        }
        if (errno != EEXIST) return makeErrnoError(errno, "Cannot write", shown.string());
    }
    return makeErrnoError(EEXIST, "Cannot write", shown.string());
}

platform::Result<FileSink> FileSink::openClone(const fs::path& base, const fs::path& relative, int installed,
                                               std::uint64_t length, bool computeMd5) {
    const fs::path shown = base / relative;
    platform::Result<FileDescriptor> folder = openDestinationFolder(base, relative);
    if (!folder.ok()) return folder.error();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = randomTemporaryName();
        FileDescriptor file(platform::sys::cloneFileAt(installed, folder.value().get(), temporary.c_str()));
        if (!file.valid() && errno == EEXIST) continue;
        if (!file.valid()) return makeErrnoError(errno, "Cannot clone", shown.string());
        FileSink sink(std::move(folder).value(), std::move(file), std::move(temporary), relative.filename().string(),
                      shown, computeMd5, false);
        // The clone's length is the new file's from the start; the bytes
        // that differ are written over it.
        if (::ftruncate(sink.file_.get(), static_cast<off_t>(length)) != 0) {
            return makeErrnoError(errno, "Cannot write", shown.string());  // the sink removes its file
        }
        sink.size_ = length;
        sink.scattered_ = true;
        return sink;
    }
    return makeErrnoError(EEXIST, "Cannot write", shown.string());
}

platform::Result<FileSink> FileSink::openKept(const fs::path& base, const fs::path& relative, int keptFolder,
                                              const std::string& keptName, std::uint64_t resumeAt, bool computeMd5,
                                              bool computeSha256) {
    const fs::path shown = base / relative;
    platform::Result<FileDescriptor> folder = openDestinationFolder(base, relative);
    if (!folder.ok()) return folder.error();
    FileDescriptor kept(::fcntl(keptFolder, F_DUPFD_CLOEXEC, 0));
    if (!kept.valid()) return makeErrnoError(errno, "Cannot write", shown.string());

    FileDescriptor file(-1);
    if (resumeAt == 0) {
        // Whatever is at the name goes; it is never written through.
        ::unlinkat(kept.get(), keptName.c_str(), 0);
        file = FileDescriptor(
            ::openat(kept.get(), keptName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) return makeErrnoError(errno, "Cannot write", shown.string());
    } else {
        file = FileDescriptor(::openat(kept.get(), keptName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (!file.valid() || ::fstat(file.get(), &info) != 0) {
            return makeErrnoError(errno, "Cannot write", shown.string());
        }
        if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != resumeAt ||
            ::lseek(file.get(), 0, SEEK_END) < 0) {
            return makeErrnoError(ESTALE, "Cannot continue", shown.string());
        }
    }
    FileSink sink(std::move(folder).value(), std::move(file), keptName, relative.filename().string(), shown, computeMd5,
                  computeSha256);
    sink.keptFolder_ = std::move(kept);
    sink.size_ = resumeAt;
    if ((sink.md5_ || sink.sha256_) && resumeAt != 0) {
        // The kept bytes as they are on disk, so the digest covers every byte of the file.
        std::vector<char> block(std::size_t{1} << 20);
        for (std::uint64_t offset = 0; offset < resumeAt;) {
            const ssize_t n = ::pread(sink.file_.get(), block.data(), block.size(), static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                sink.failed_ = true;  // unreadable: no use to a later attempt either
                return makeErrnoError(n < 0 ? errno : EIO, "Cannot continue", shown.string());
            }
            if (sink.md5_) sink.md5_->update(block.data(), static_cast<std::size_t>(n));
            if (sink.sha256_) sink.sha256_->update(block.data(), static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
        }
    }
    return sink;
}

FileSink::FileSink(FileDescriptor folder, FileDescriptor file, std::string temporaryName, std::string name,
                   fs::path shown, bool computeMd5, bool computeSha256)
    : folder_(std::move(folder)),
      file_(std::move(file)),
      temporaryName_(std::move(temporaryName)),
      name_(std::move(name)),
      shown_(std::move(shown)) {
    if (computeMd5) md5_.emplace();
    if (computeSha256) sha256_.emplace();
}

FileSink::FileSink(FileSink&& other) noexcept
    : folder_(std::move(other.folder_)),
      file_(std::move(other.file_)),
      keptFolder_(std::move(other.keptFolder_)),
      temporaryName_(std::exchange(other.temporaryName_, {})),
      name_(std::move(other.name_)),
      shown_(std::move(other.shown_)),
      md5_(std::move(other.md5_)),
      sha256_(std::move(other.sha256_)),
      limit_(other.limit_),
      size_(other.size_),
      failed_(other.failed_),
      scattered_(other.scattered_) {}

// A kept file outlives a transfer that broke off, but not bytes that failed
// to reach it.
FileSink::~FileSink() { discard(/*keepPartial=*/!failed_); }

void FileSink::discard(bool keepPartial) {
    if (temporaryName_.empty() || !folder_.valid()) return;
    if (keptFolder_.valid()) {
        // What the next attempt counts on must be on disk: bytes whose flush
        // failed may never have reached it (a delayed write error), and are
        // not kept to be continued.
        if (keepPartial && (!file_.valid() || platform::durable::flushFileData(file_.get(), shown_.native()) == 0)) {
            return;
        }
        removeKeptPartial(keptFolder_.get(), temporaryName_);
    } else {
        ::unlinkat(folder_.get(), temporaryName_.c_str(), 0);
    }
    temporaryName_.clear();
}

platform::Status FileSink::write(const void* data, std::size_t size) {
    if (failed_ || !file_.valid()) return makeErrnoError(EBADF, "Cannot write", shown_.string());
    if (limit_ && (size_ > *limit_ || size > *limit_ - size_)) {
        failed_ = true;
        return platform::Error{
            std::make_error_code(kLengthMismatch),
            "'" + shown_.string() + "' is longer than the expected " + std::to_string(*limit_) + " bytes"};
    }
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(file_.get(), bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            return makeErrnoError(n < 0 ? errno : EIO, "Cannot write", shown_.string());
        }
        // Only what the kernel took is hashed: the digest is of the file.
        if (md5_) md5_->update(bytes + done, static_cast<std::size_t>(n));
        if (sha256_) sha256_->update(bytes + done, static_cast<std::size_t>(n));
        done += static_cast<std::size_t>(n);
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

platform::Status FileSink::writeAt(std::uint64_t offset, const void* data, std::size_t size) {
    if (failed_ || !file_.valid()) return makeErrnoError(EBADF, "Cannot write", shown_.string());
    if (limit_ && (offset > *limit_ || size > *limit_ - offset)) {
        failed_ = true;
        return platform::Error{
            std::make_error_code(kLengthMismatch),
            "'" + shown_.string() + "' is longer than the expected " + std::to_string(*limit_) + " bytes"};
    }
    scattered_ = true;
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(file_.get(), bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            return makeErrnoError(n < 0 ? errno : EIO, "Cannot write", shown_.string());
        }
        done += static_cast<std::size_t>(n);
    }
    size_ = std::max(size_, offset + size);
    // A large rebuild goes to the disk while it is still being written: its
    // flush then waits for the last part only.
    unhinted_ += size;
    if (unhinted_ >= kStartWritebackBytes) {
        platform::sys::startWriteback(file_.get());
        unhinted_ = 0;
    }
    return {};
}

bool FileSink::cloneAt(int from, std::uint64_t fromOffset, std::uint64_t offset, std::uint64_t size) {
    if (failed_ || !file_.valid() || (limit_ && (offset > *limit_ || size > *limit_ - offset))) return false;
    if (platform::sys::cloneRange(from, fromOffset, file_.get(), offset, size) != 0) return false;
    scattered_ = true;
    size_ = std::max(size_, offset + size);
    return true;
}

platform::Status FileSink::hashWritten(bool md5, bool sha256) {
    if (md5) md5_.emplace();
    if (sha256) sha256_.emplace();
    std::vector<char> block(std::size_t{1} << 20);
    for (std::uint64_t offset = 0;;) {
        const ssize_t n = ::pread(file_.get(), block.data(), block.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return makeErrnoError(errno, "Cannot read", shown_.string());
        if (n == 0) break;
        if (md5_) md5_->update(block.data(), static_cast<std::size_t>(n));
        if (sha256_) sha256_->update(block.data(), static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

platform::Status FileSink::commit(const Expected& expected, Flush flush) {
    auto fail = [this](platform::Error error) {
        discard(/*keepPartial=*/false);
        return platform::Status(std::move(error));
    };
    if (failed_ || !file_.valid() || temporaryName_.empty()) {
        return fail(makeErrnoError(EBADF, "Cannot write", shown_.string()));
    }
    // A delayed write error shows at the latest here (or in the caller's flush).
    if (flush == Flush::Now && platform::durable::flushFileData(file_.get(), shown_.native()) != 0) {
        return fail(makeErrnoError(errno, "Cannot write", shown_.string()));
    }
    // A large file's bytes start for the disk now, while it is hashed and
    // put in place: the caller's flush then has less left to wait for.
    if (flush == Flush::ByCaller && size_ >= kStartWritebackBytes) platform::sys::startWriteback(file_.get());
    if (scattered_) {
        // Written out of order: the digests are of what the file holds now.
        if (platform::Status hashed = hashWritten(isMd5Hex(expected.md5), !expected.sha256.empty()); !hashed.ok()) {
            return fail(hashed.error());
        }
    }
    if (!file_.close()) return fail(makeErrnoError(errno, "Cannot write", shown_.string()));

    if (expected.length && *expected.length != size_) {
        return fail(platform::Error{std::make_error_code(kLengthMismatch),
                                    "'" + shown_.string() + "' is " + std::to_string(size_) +
                                        " bytes long instead of " + std::to_string(*expected.length)});
    }
    if (isMd5Hex(expected.md5)) {
        const std::string actual = md5_ ? md5_->hex() : std::string();
        if (!sameMd5(actual, expected.md5)) {
            return fail(platform::Error{std::make_error_code(kDigestMismatch),
                                        "'" + shown_.string() + "' does not match the published digest"});
        }
    }
    if (!expected.sha256.empty() && (!sha256_ || sha256_->hex() != expected.sha256)) {
        return fail(platform::Error{std::make_error_code(kDigestMismatch),
                                    "'" + shown_.string() + "' does not match its expected SHA-256"});
    }

    if (platform::Status placed = platform::replaceEntryAt(bytesFolder(), temporaryName_, folder_.get(), name_, shown_);
        !placed.ok()) {
        return fail(placed.error());
    }
    // The kept bytes are the file now; their record has done its work.
    if (keptFolder_.valid()) removeKeptPartial(keptFolder_.get(), temporaryName_);
    temporaryName_.clear();
    // The caller's flush of the file system takes it to the disk; where the
    // system has none, that flush needs to know of the file.
    if (flush == Flush::ByCaller) platform::noteWritten(shown_);
    // The new name, too, must survive a power cut before anything records it.
    if (flush == Flush::Now && platform::durable::flushFolder(folder_.get(), shown_.parent_path().native()) != 0) {
        return makeErrnoError(errno, "Cannot write", shown_.string());
    }
    return {};
}

}  // namespace velmora::net
