#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "net/content_digest.h"
#include "platform/error.h"
#include "platform/file_descriptor.h"

namespace velmora::net {

// One file on its way to the disk from untrusted bytes. The bytes go to a
// temporary name in the destination's folder, every write is checked and
// hashed as it reached the disk, and only commit() puts the file in place:
// after the length and digest match and the data is flushed and closed. Until
// then the old file (if any) stays as it was; a sink that is not committed
// removes its temporary file, so a failure leaves nothing half written.
//
//     auto sink = FileSink::open(gameFolder, "client/data/file.dat", true);
//     while (...) if (auto written = sink.value().write(data, size); !written) ...
//     sink.value().commit({.length = announced, .md5 = published});
//
// Used by one thread at a time.
class FileSink {
public:
    // commit() errors for bytes that are not the published ones.
    static constexpr std::errc kDigestMismatch = std::errc::bad_message;
    static constexpr std::errc kLengthMismatch = std::errc::message_size;
    // Every temporary name starts so; no published file does.
    static constexpr const char* kTemporaryPrefix = ".velmora-partial-";

    // Opens a fresh temporary file for `base`/`relative`. The folders of
    // `relative` (plain names only) are reached without following a link and
    // created as needed; a file or link in their way is replaced. `base` is
    // taken as it is. With `computeMd5` / `computeSha256`, commit() can
    // check that digest.
    static platform::Result<FileSink> open(const std::filesystem::path& base, const std::filesystem::path& relative,
                                           bool computeMd5, bool computeSha256 = false);

    // Like open(), but the bytes go to `keptName` in the open folder
    // `keptFolder` (on the destination's file system), where they stay when
    // the sink is dropped without a commit, so that a later attempt can
    // continue them. With `resumeAt` 0 that file starts afresh; otherwise it
    // must hold exactly `resumeAt` bytes, which are hashed first (the digests
    // commit() checks are the whole file's) and continued. The kept file and
    // its record (net/kept_partial.h) are removed after a failed write, by a
    // failed commit, and a commit moves the file into place.
    static platform::Result<FileSink> openKept(const std::filesystem::path& base, const std::filesystem::path& relative,
                                               int keptFolder, const std::string& keptName, std::uint64_t resumeAt,
                                               bool computeMd5, bool computeSha256 = false);

    // Like open(), but the temporary file starts as a clone of the open
    // regular file `installed` (sharing its blocks where the file system
    // can), cut or extended to `length` bytes, and is then written at
    // offsets only (writeAt, cloneAt), as a scattered sink; `size()` counts
    // the `length` bytes from the start. Fails, with nothing left behind,
    // where the file system cannot clone (the caller then opens an empty
    // sink with open()).
    static platform::Result<FileSink> openClone(const std::filesystem::path& base,
                                                const std::filesystem::path& relative, int installed,
                                                std::uint64_t length, bool computeMd5);

    FileSink(FileSink&& other) noexcept;
    FileSink& operator=(FileSink&& other) = delete;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;
    ~FileSink();

    // Writes all `size` bytes or reports the system's reason (a full disk,
    // say). After a failure the sink takes nothing more; it can only be
    // dropped.
    platform::Status write(const void* data, std::size_t size);

    // Writes all `size` bytes at `offset`, for a file put together out of
    // order (a large client file rebuilt from blocks). Such a sink hashes
    // nothing as it goes: commit() reads the whole file back for the
    // digests it checks. The same limit applies; `size()` is the end of the
    // furthest write.
    platform::Status writeAt(std::uint64_t offset, const void* data, std::size_t size);

    // Makes `size` bytes at `offset` share the blocks of the open file `from`
    // at `fromOffset` (see platform::sys::cloneRange for the alignment it
    // needs). False, with nothing written, where that cannot be done: the
    // caller writes the bytes instead. Same limit as writeAt().
    bool cloneAt(int from, std::uint64_t fromOffset, std::uint64_t offset, std::uint64_t size);

    // Takes at most `most` bytes in all: a write that would go beyond fails
    // with kLengthMismatch, and nothing of it reaches the file. For a length
    // that is known for certain (a signed one), so that a mirror cannot fill
    // the disk with more.
    void limitLength(std::uint64_t most) { limit_ = most; }

    // Bytes that reached the file so far.
    std::uint64_t size() const { return size_; }
    const std::filesystem::path& destination() const { return shown_; }

    struct Expected {
        std::optional<std::uint64_t> length{};
        // The published MD5 (32 hex digits, either case); anything else is
        // not checked. Needs a sink opened with `computeMd5`.
        std::string md5{};
        // A SHA-256 from a signed statement (64 lowercase hex digits); empty:
        // not checked. Needs a sink opened with `computeSha256`.
        std::string sha256{};
    };

    // When the file reaches stable storage: before commit() renames it
    // (Now), or when the caller next flushes the file system, which it must
    // do before anything records the file (ByCaller: many small files then
    // cost one flush in all instead of two each).
    enum class Flush { Now, ByCaller };

    // Flushes the file to stable storage (see Flush) and closes it, checks it
    // against `expected` and renames it over the destination (a file, link
    // or folder there is replaced, never written through). On any failure
    // the temporary file is removed and the destination is left as it was;
    // kDigestMismatch and kLengthMismatch name bytes that were not the
    // published ones. Call once.
    platform::Status commit(const Expected& expected, Flush flush = Flush::Now);

private:
    FileSink(platform::FileDescriptor folder, platform::FileDescriptor file, std::string temporaryName,
             std::string name, std::filesystem::path shown, bool computeMd5, bool computeSha256);
    // Reads the written file back into fresh digests (a scattered sink).
    platform::Status hashWritten(bool md5, bool sha256);
    // Removes the temporary file; a kept one stays when `keepPartial` and
    // its bytes are flushed to stable storage (a failed flush removes it).
    void discard(bool keepPartial);
    // The folder the bytes are written in.
    int bytesFolder() const { return keptFolder_.valid() ? keptFolder_.get() : folder_.get(); }

    platform::FileDescriptor folder_;
    platform::FileDescriptor file_;
    // Valid for a kept sink: the folder of its bytes and their record.
    platform::FileDescriptor keptFolder_{-1};
    std::string temporaryName_;  // empty once committed or removed
    std::string name_;
    std::filesystem::path shown_;
    std::optional<Md5> md5_;
    std::optional<Sha256> sha256_;
    std::optional<std::uint64_t> limit_;
    std::uint64_t size_ = 0;
    bool failed_ = false;
    bool scattered_ = false;      // written with writeAt
    std::uint64_t unhinted_ = 0;  // bytes written since the disk was last asked to start
};

}  // namespace velmora::net
