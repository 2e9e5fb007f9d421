#pragma once

// Archives from a server are unpacked into a staging folder of their own in
// the launcher's folder, checked there, and only then is anything taken from
// them: the expected top folder, and from it only what passes the checks.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "net/download_batch.h"
#include "platform/error.h"
#include "platform/process.h"

namespace velmora::pipeline {

// A fresh folder (mode 0700) in the game folder's launcher folder, removed
// with everything in it when the object goes.
class StagingFolder {
public:
    static platform::Result<StagingFolder> create(const std::filesystem::path& gameFolder);

    StagingFolder(StagingFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    StagingFolder& operator=(StagingFolder&&) = delete;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Removes what a killed run left in the launcher's folder (staging folders).
// Call it while holding the game folder's lock.
void removeLeftoverStaging(const std::filesystem::path& gameFolder);

// Unpacks `archive` with /usr/bin/tar into `staging`; `compression` is tar's
// option for the expected format ("-z" gzip, "-J" xz). Owners and modes are
// not taken from the archive. An archive that does not start as that format
// is refused before tar sees it (bsdtar, the tar of macOS, would take any
// compression it knows whatever the option says). Fails when tar cannot be
// started or does not end with status 0; the description is then tar's own
// last words.
platform::Status unpackArchive(const std::filesystem::path& archive, const std::filesystem::path& staging,
                               const char* compression);

// Unpacks an archive into `staging` with /usr/bin/tar as it downloads: the
// download's DownloadItem::alsoTo, then finish() once it has completed.
// Same options as unpackArchive. Going away unfinished stops tar.
class StreamingUnpack : public net::ByteFeed {
public:
    static platform::Result<StreamingUnpack> start(const std::filesystem::path& staging, const char* compression);

    void feed(const char* data, std::size_t size) override;
    // Ends tar's input and waits for it. Fails when tar could not take the
    // archive (also when it stopped before the download ended) or does not
    // end with status 0: the description is then tar's own last words.
    platform::Status finish();

private:
    StreamingUnpack(platform::FedProcess tar, const char* compression)
        : tar_(std::move(tar)), compression_(compression) {}
    void pass(const char* data, std::size_t size);
    platform::FedProcess tar_;
    const char* compression_;
    // The archive's first bytes, held back until they show its format.
    std::string head_;
    bool headChecked_ = false;
    bool wrongFormat_ = false;
    bool stopped_ = false;  // tar takes no more; finish() says why
};

// A download that unpacks into a staging folder of its own as it arrives:
// give `tar` to the download item (DownloadItem::alsoTo), then finish it.
struct UnpackingDownload {
    StagingFolder staging;
    StreamingUnpack tar;  // declared after the folder: it stops before the folder goes

    static platform::Result<UnpackingDownload> start(const std::filesystem::path& gameFolder, const char* compression);
};

// What a staged tree may hold besides regular files and folders.
enum class StagedTree {
    // Nothing else: a link, hard link, device, FIFO or socket is refused.
    FilesOnly,
    // Also links whose target is relative and stays inside the top folder
    // (a Wine build uses them), and hard links between its files.
    FilesAndInnerLinks,
};

// Checks the folder `top` of `staging` and everything below it, and gives
// every file and folder the launcher's own modes (folders 0755, files 0755
// when the archive made them executable, else 0644: no setuid or setgid bit,
// nothing writable by others). Returns "<top/member> <why>" for the first
// member that is refused, or nothing when the tree passes. A `top` that is
// missing or not a folder is reported as such.
std::optional<std::string> checkStagedTree(const std::filesystem::path& staging, const std::string& top,
                                           StagedTree allowed);

// True when `relative` names a regular file inside the folder `top`, with
// every link on the way resolved inside `top` (a dangling or escaping link
// is not such a file).
bool isRegularFileInside(const std::filesystem::path& top, const std::filesystem::path& relative);

}  // namespace velmora::pipeline
