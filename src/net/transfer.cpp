#include "net/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "net/content_digest.h"
#include "net/text_fetch.h"
#include "platform/file_ops.h"
#include "platform/folder_tree.h"

namespace velmora::net {

namespace {

constexpr std::uint64_t kMebibyte = 1 << 20;

platform::Result<Placement> placementOf(const DownloadItem& item) {
    if (!item.within.empty()) {
        return Placement{item.within, item.destination.lexically_relative(item.within)};
    }
    // Without a folder to guard, the destination's folder is the caller's
    // choice, made as it stands.
    std::filesystem::path parent = item.destination.parent_path();
    if (parent.empty()) parent = ".";
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return platform::Error{error, error.message()};
    return Placement{parent, item.destination.filename()};
}

// The value of the header `name` in the latest answer of `handle`; empty
// when it has none.
std::string headerOf(CURL* handle, const char* name) {
    curl_header* header = nullptr;
    if (curl_easy_header(handle, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) return {};
    return header->value;
}

// What a later range request can be guarded with: a strong ETag, else
// Last-Modified; empty when the answer carries neither in a usable form.
std::string validatorOf(CURL* handle) {
    std::string etag = headerOf(handle, "ETag");
    if (isUsableValidator(etag)) return etag;
    std::string modified = headerOf(handle, "Last-Modified");
    if (isUsableValidator(modified)) return modified;
    return {};
}

// Whether the whole of `item`'s file is checked against a digest.
bool digestChecksTheWhole(const DownloadItem& item) {
    return isMd5Hex(item.expectedMd5) || !item.expectedSha256.empty();
}

// Whether `url` is one of the places `item` may come from.
bool isUrlOf(const DownloadItem& item, const std::string& url) {
    return url == item.url || std::find(item.otherUrls.begin(), item.otherUrls.end(), url) != item.otherUrls.end();
}

// What an earlier attempt kept of the item's file, if anything, to continue
// from `url`: bytes from that URL, or from another mirror of the item when a
// digest checks the whole (never are bytes joined that nothing checks).
// Kept bytes of another file, or with nothing left to continue, are dropped.
platform::Result<Resume> prepareResume(const DownloadItem& item, const std::string& url, const Placement& placement) {
    const std::filesystem::path relative = item.partialFolder.lexically_relative(placement.base);
    if (!platform::isPlainRelativePath(relative)) {
        return platform::makeErrnoError(EINVAL, "Cannot write", item.partialFolder.string());
    }
    Resume resume{.base = placement.base,
                  .relative = relative,
                  .folder = platform::FileDescriptor(-1),
                  .shownFolder = item.partialFolder,
                  .name = keptPartialName(item.destination),
                  .from = 0,
                  .record = {},
                  .otherMirror = false};
    platform::Result<platform::FileDescriptor> folder = platform::openFolderBelow(placement.base, relative);
    if (!folder.ok()) return resume;  // nothing kept yet
    resume.folder = std::move(folder).value();
    std::optional<PartialRecord> record = readPartialRecord(resume.folder.get(), resume.name);
    const std::optional<std::uint64_t> size = keptPartialSize(resume.folder.get(), resume.name);
    const bool sameUrl = record && record->url == url;
    const bool elsewhere = record && !sameUrl && isUrlOf(item, record->url) && digestChecksTheWhole(item);
    if (record && size && (sameUrl || elsewhere) && *size > 0 && *size < record->length) {
        resume.from = *size;
        resume.record = std::move(*record);
        resume.otherMirror = elsewhere;
    } else if (record || size) {
        // Of another file, or nothing left to continue.
        removeKeptPartial(resume.folder.get(), resume.name);
    }
    return resume;
}

// Gives `feed` what it has not had of the first `length` bytes of the kept
// file `name` in `folder`, which an answer that continues them is about to
// follow. (A feed that had them all, from an earlier attempt of this run,
// gets nothing.)
platform::Status feedKeptBytes(int folder, const std::string& name, std::uint64_t length, ByteFeed& feed) {
    if (feed.given() >= length) return {};
    const platform::FileDescriptor file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return platform::makeErrnoError(errno, "Cannot read", name);
    std::vector<char> block(std::size_t{256} * 1024);
    for (std::uint64_t at = feed.given(); at < length;) {
        const ssize_t got =
            platform::readAt(file.get(), block.data(), std::min<std::uint64_t>(length - at, block.size()), at);
        if (got <= 0) return platform::makeErrnoError(got < 0 ? errno : EIO, "Cannot read", name);
        feed.give(at, block.data(), static_cast<std::size_t>(got));
        at += static_cast<std::uint64_t>(got);
    }
    return {};
}

// Why the file system of `item`'s destination cannot take its
// freeSpaceFactor times `announcedBytes`, or nothing when it can. A file
// system that cannot be measured is not refused on a guess; the writes will
// say what is wrong with it.
std::optional<std::string> spaceShortage(const DownloadItem& item, std::uint64_t announcedBytes) {
    std::filesystem::path folder = item.destination.parent_path();
    if (folder.empty()) folder = ".";
    const platform::Result<std::uint64_t> free = platform::freeSpace(folder);
    if (!free.ok()) return std::nullopt;
    const std::uint64_t needed = announcedBytes * item.freeSpaceFactor;
    if (free.value() >= needed) return std::nullopt;
    return "Not enough free space in " + folder.string() + ": " + std::to_string((needed + kMebibyte - 1) / kMebibyte) +
           " MB needed, " + std::to_string(free.value() / kMebibyte) + " MB free";
}

// A signed length is a bound: no byte beyond it reaches the disk.
void limitToSigned(FileSink& sink, const DownloadItem& item) {
    if (item.expectedLength) sink.limitLength(*item.expectedLength);
}

// Whose fault libcurl's `result` for `handle` was (Fault::None: CURLE_OK).
Transfer::Fault faultOf(CURL* handle, CURLcode result) {
    switch (result) {
        case CURLE_OK:
            return Transfer::Fault::None;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
            return Transfer::Fault::Unreachable;
        case CURLE_HTTP_RETURNED_ERROR: {
            long status = 0;
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
            return status >= 500 || status == 429 ? Transfer::Fault::Server : Transfer::Fault::Missing;
        }
        case CURLE_OUT_OF_MEMORY:
        case CURLE_WRITE_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_FAILED_INIT:
            return Transfer::Fault::Here;
        default:
            return Transfer::Fault::Server;
    }
}

bool isSigned(const DownloadItem& item) { return !item.expectedSha256.empty() || item.expectedLength.has_value(); }

// Why a transfer that ran out of memory in a callback failed: nothing
// may be thrown through libcurl. Short enough to need no allocation.
platform::Error outOfMemory() {
    return platform::Error{std::make_error_code(std::errc::not_enough_memory), "out of memory"};
}

}  // namespace

Transfer::Transfer(DownloadItem item, Setup setup, Events& events, Placement placement)
    : item_(std::move(item)), setup_(std::move(setup)), events_(events), placement_(std::move(placement)) {
    length_ = item_.range ? std::optional<std::uint64_t>(item_.range->length) : item_.expectedLength;
}

platform::Result<std::unique_ptr<Transfer>> Transfer::prepare(DownloadItem item, Setup setup, Events& events,
                                                              TransferSession& session, const TransferLimits& limits) {
    platform::Result<Placement> placement = placementOf(item);
    if (!placement.ok()) return placement.error();
    std::optional<FileSink> sink;
    std::optional<Resume> resume;
    if (item.range) {
        // Its bytes go to the rebuild, or (a whole answer) to a sink opened then.
        if (item.rebuild == nullptr || item.rebuild->file == nullptr || item.range->length == 0) {
            return platform::makeErrnoError(EINVAL, "Cannot write", item.destination.string());
        }
    } else if (item.partialFolder.empty()) {
        platform::Result<FileSink> opened = FileSink::open(placement.value().base, placement.value().relative,
                                                           isMd5Hex(item.expectedMd5), !item.expectedSha256.empty());
        if (!opened.ok()) return opened.error();
        sink.emplace(std::move(opened).value());
        limitToSigned(*sink, item);
    } else {
        platform::Result<Resume> prepared = prepareResume(item, setup.url, placement.value());
        if (!prepared.ok()) return prepared.error();
        resume.emplace(std::move(prepared).value());
    }
    detail::CurlEasy easy(curl_easy_init());
    if (!easy) return outOfMemory();

    std::unique_ptr<Transfer> transfer(
        new (std::nothrow) Transfer(std::move(item), std::move(setup), events, std::move(placement).value()));
    if (!transfer) return outOfMemory();
    if (sink) transfer->sink_.emplace(std::move(*sink));
    transfer->resume_ = std::move(resume);
    transfer->easy_ = std::move(easy);
    if (platform::Status configured = transfer->configure(session, limits); !configured.ok()) {
        return configured.error();
    }
    return transfer;
}

platform::Status Transfer::configure(TransferSession& session, const TransferLimits& limits) {
    CURL* curl = easy_.get();
    session_ = &session;
    curl_easy_setopt(curl, CURLOPT_USERAGENT, detail::kLauncherUserAgent);
    const std::string asked = setup_.cacheQuery.empty() ? setup_.url : withQuery(setup_.url, setup_.cacheQuery);
    curl_easy_setopt(curl, CURLOPT_URL, asked.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    const curl_write_callback data = &Transfer::onData;
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    const curl_xferinfo_callback progress = &Transfer::onProgress;
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, setup_.bufferSize);
    // Multiplexing is over TLS only: plain http is never multiplexed here.
    if (setup_.pipeWait && setup_.url.rfind("https://", 0) == 0) curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
    // The speed floor is the scheduler's, per connection; the connect limit
    // is libcurl's, and counts from now, as the transfer has its slot.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, limits.maxRedirects);
    detail::useSession(curl, session);
    if (item_.range) {
        // One range per request; the result is checked whole, so no If-Range.
        const std::string range = std::to_string(item_.range->first) + "-" + std::to_string(item_.range->end() - 1);
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
    } else if (resume_ && resume_->from > 0) {
        const std::string range = std::to_string(resume_->from) + "-";
        curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        // From the server they came from: the rest of the kept file, but only
        // while the server's file is the one the kept bytes came from, else
        // it sends the whole. Another mirror cannot know that validator: it
        // is asked for the rest as it is, and the digest decides.
        if (!resume_->otherMirror && !addHeader("If-Range: " + resume_->record.validator)) return outOfMemory();
    }
    if (setup_.pastCaches && (!addHeader("Cache-Control: no-cache") || !addHeader("Pragma: no-cache"))) {
        return outOfMemory();
    }
    if (headers_) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_.get());
    return {};
}

bool Transfer::addHeader(const std::string& header) {
    // Appending to a list returns its head; only the first append makes one.
    curl_slist* list = curl_slist_append(headers_.get(), header.c_str());
    if (list == nullptr) return false;
    if (!headers_) headers_.reset(list);
    return true;
}

void Transfer::forgetKeptBytes() {
    if (resume_) removeKeptPartial(resume_->folder.get(), resume_->name);
}

// Opens a resumable item's sink once its answer has come: continues the
// kept bytes on a 206 that starts where they end, keeps a whole file that
// can be continued later, and takes any other whole as usual.
platform::Status Transfer::openSinkForAnswer() {
    CURL* curl = easy_.get();
    Resume& resume = *resume_;
    const bool md5 = isMd5Hex(item_.expectedMd5);
    const bool sha256 = !item_.expectedSha256.empty();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 206) {
        const std::optional<ContentRange> range = parseContentRange(headerOf(curl, "Content-Range"));
        // A server may honour Range without If-Range: the part it sends
        // is then of whatever file it has now. Only the part that starts
        // where the kept bytes end, of a file of the recorded length and
        // validator, continues them; never are two files joined. Another
        // mirror's validators are its own: there the length must fit, and
        // the digest of the whole tells the rest.
        const std::string validator = validatorOf(curl);
        const bool continues = resume.from != 0 && range && range->first == resume.from &&
                               range->last + 1 == range->length && range->length == resume.record.length &&
                               (resume.otherMirror || validator.empty() || validator == resume.record.validator);
        // Kept bytes that another file took the place of: the whole new one comes next.
        if (!continues && resume.from != 0) wholeAgain_ = true;
        platform::Result<FileSink> sink = [&]() -> platform::Result<FileSink> {
            if (!continues) {
                return platform::Error{std::make_error_code(std::errc::protocol_error),
                                       "The server sent a part of the file that does not continue the part "
                                       "already here (" +
                                           setup_.url + ")"};
            }
            return FileSink::openKept(placement_.base, placement_.relative, resume.folder.get(), resume.name,
                                      resume.from, md5, sha256);
        }();
        if (!sink.ok()) {
            // Useless to a later attempt, too.
            removeKeptPartial(resume.folder.get(), resume.name);
            return sink.error();
        }
        sink_.emplace(std::move(sink).value());
        limitToSigned(*sink_, item_);
        resumedAt_ = resume.from;
        resumedLength_ = resume.record.length;
        if (item_.alsoTo != nullptr) {
            platform::Status fed = feedKeptBytes(resume.folder.get(), resume.name, resume.from, *item_.alsoTo);
            // The feed's own time (a slow unpacker) is not the connection's.
            events_.paused();
            return fed;
        }
        return {};
    }

    curl_off_t announced = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const std::string validator = validatorOf(curl);
    const bool keep = !validator.empty() && announced > 0 &&
                      static_cast<std::uint64_t>(announced) >= item_.resumableFrom &&
                      setup_.url.find('\n') == std::string::npos;
    platform::Result<FileSink> sink = [&]() -> platform::Result<FileSink> {
        if (!keep) {
            // Nothing to continue from later: no kept bytes are left behind.
            removeKeptPartial(resume.folder.get(), resume.name);
            return FileSink::open(placement_.base, placement_.relative, md5, sha256);
        }
        if (!resume.folder.valid()) {
            platform::Result<platform::FileDescriptor> folder =
                platform::openFolderBelow(resume.base, resume.relative, {.create = true, .replace = true});
            if (!folder.ok()) return folder.error();
            resume.folder = std::move(folder).value();
        }
        const PartialRecord record{setup_.url, validator, static_cast<std::uint64_t>(announced)};
        if (platform::Status written = writePartialRecord(resume.folder.get(), resume.name, record, resume.shownFolder);
            !written.ok()) {
            return written.error();
        }
        return FileSink::openKept(placement_.base, placement_.relative, resume.folder.get(), resume.name, 0, md5,
                                  sha256);
    }();
    if (!sink.ok()) return sink.error();
    sink_.emplace(std::move(sink).value());
    limitToSigned(*sink_, item_);
    return {};
}

// A range item's answer: a 206 of exactly the range asked for goes into the
// rebuild at its offset; a 200 is the whole file, taken as any download;
// any other part is of no use.
platform::Status Transfer::openRangeAnswer() {
    CURL* curl = easy_.get();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    RangeRebuild& rebuild = *item_.rebuild;
    if (status == 206) {
        const std::optional<ContentRange> range = parseContentRange(headerOf(curl, "Content-Range"));
        if (!range || range->first != item_.range->first || range->last + 1 != item_.range->end() ||
            range->length != rebuild.length) {
            rangeUnusable_ = true;
            return platform::Error{
                std::make_error_code(std::errc::protocol_error),
                "The server sent another part of the file than the one asked for (" + setup_.url + ")"};
        }
        rangeAt_ = item_.range->first;
        return {};
    }
    // The whole file, to its destination. Another range of the same file
    // may have brought it already.
    if (rebuild.takenWhole) {
        superseded_ = true;
        return platform::Error{std::make_error_code(std::errc::operation_canceled), "superseded"};
    }
    rebuild.takenWhole = true;
    tookWhole_ = true;
    platform::Result<FileSink> sink = FileSink::open(placement_.base, placement_.relative, isMd5Hex(item_.expectedMd5),
                                                     !item_.expectedSha256.empty());
    if (!sink.ok()) return sink.error();
    sink_.emplace(std::move(sink).value());
    limitToSigned(*sink_, item_);
    return {};
}

std::optional<std::string> Transfer::settle(CURLcode result, const TransferLimits& limits) {
    CURL* curl = easy_.get();
    if (item_.range && !tookWhole_) return settleRange(result, limits);
    const std::string notAsSignedText =
        "The downloaded file does not match the expected SHA-256 and length (" + setup_.url + ")";
    if (writeError_) {
        notAsSigned_ = writeError_->is(FileSink::kLengthMismatch) && isSigned(item_);
        // A part that does not continue the kept bytes is the server's doing.
        fault_ = notAsSigned_                                 ? Fault::NotAsPublished
                 : writeError_->is(std::errc::protocol_error) ? Fault::Server
                                                              : Fault::Here;
        return notAsSigned_ ? notAsSignedText : writeError_->description;
    }
    fault_ = faultOf(curl, result);
    if (result == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // The server cannot continue the kept bytes; the whole file is fetched again.
        if (status == 416 && resume_) {
            removeKeptPartial(resume_->folder.get(), resume_->name);
            wholeAgain_ = resume_->from != 0;
        }
    }
    // With CURLOPT_FAILONERROR an answer of 400 or more ends the transfer
    // before any of its body reaches the file.
    if (result != CURLE_OK) return detail::transferErrorText(curl, result, setup_.url, limits);
    // An empty answer gets its (empty) file here.
    if (!sink_) {
        if (platform::Status opened = openSinkForAnswer(); !opened.ok()) {
            fault_ = opened.error().is(std::errc::protocol_error) ? Fault::Server : Fault::Here;
            return opened.error().description;
        }
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    FileSink::Expected expected{
        .length = item_.expectedLength, .md5 = item_.expectedMd5, .sha256 = item_.expectedSha256};
    if (!expected.length) expected.length = resumedLength_;
    if (!expected.length && announced >= 0) expected.length = static_cast<std::uint64_t>(announced);
    if (platform::Status committed =
            sink_->commit(expected, item_.flushedByCaller ? FileSink::Flush::ByCaller : FileSink::Flush::Now);
        !committed.ok()) {
        const bool notAsPublished =
            committed.error().is(FileSink::kDigestMismatch) || committed.error().is(FileSink::kLengthMismatch);
        // A validator need not change with its file (one made of the time
        // in seconds and the size does not for a file replaced within the
        // second): a resumed file that does not match is fetched whole
        // once more. Not where its bytes were also handed on: a feed
        // takes each byte once.
        wholeAgain_ = notAsPublished && resumedAt_ > 0 && item_.alsoTo == nullptr;
        notAsSigned_ = isSigned(item_) && notAsPublished;
        fault_ = notAsPublished ? Fault::NotAsPublished : Fault::Here;
        if (notAsSigned_) return notAsSignedText;
        return committed.error().is(FileSink::kDigestMismatch)
                   ? "The downloaded file does not match the published digest (" + setup_.url + ")"
                   : committed.error().description;
    }
    return std::nullopt;
}

std::optional<std::string> Transfer::settleRange(CURLcode result, const TransferLimits& limits) {
    CURL* curl = easy_.get();
    if (superseded_) return std::nullopt;
    if (writeError_) {
        // A part of another range or length is the server's doing.
        fault_ = writeError_->is(std::errc::protocol_error) ? Fault::Server : Fault::Here;
        return writeError_->description;
    }
    // Whose fault a failed range is, as for a whole file: another mirror
    // may send it.
    fault_ = faultOf(curl, result);
    if (result == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (status == 416) rangeUnusable_ = true;  // a server that cannot send the part: the whole file
    }
    if (result != CURLE_OK) return detail::transferErrorText(curl, result, setup_.url, limits);
    if (rangeAt_ != item_.range->end()) {
        fault_ = Fault::Server;
        rangeUnusable_ = true;
        return "The server sent a part of the file shorter than the one asked for (" + setup_.url + ")";
    }
    return std::nullopt;
}

std::size_t Transfer::onData(char* data, std::size_t size, std::size_t count, void* target) {
    auto* transfer = static_cast<Transfer*>(target);
    try {
        if (size == 0 || count == 0) return 0;
        // Held back by a pause or the speed limit: libcurl keeps the bytes.
        if (!detail::admit(*transfer->session_, transfer->easy_.get(), size * count)) {
            transfer->events_.held();
            return CURL_WRITEFUNC_PAUSE;
        }
        return transfer->take(data, size * count);
    } catch (const std::bad_alloc&) {
        transfer->writeError_ = outOfMemory();
        return 0;
    }
}

// Takes the bytes of the answer: into its file, and its feed.
std::size_t Transfer::take(char* data, std::size_t size) {
    if (!spaceChecked_ && item_.freeSpaceFactor != 0) {
        // Checked when the first bytes arrive: by then the answer that
        // carries the file (not a redirect on the way) has announced its
        // length, if it does, and nothing new has reached the disk.
        spaceChecked_ = true;
        curl_off_t announced = -1;
        curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced > 0) {
            if (auto shortage = spaceShortage(item_, static_cast<std::uint64_t>(announced))) {
                writeError_ = platform::Error{std::make_error_code(std::errc::no_space_on_device), *shortage};
                return 0;
            }
        }
    }
    if (item_.range && !tookWhole_) {
        if (!rangeAt_) {
            if (platform::Status opened = openRangeAnswer(); !opened.ok()) {
                if (!superseded_) writeError_ = opened.error();
                return 0;
            }
        }
        if (!tookWhole_) {
            // Never a byte beyond the range asked for.
            if (size > item_.range->end() - *rangeAt_) {
                rangeUnusable_ = true;
                writeError_ = platform::Error{
                    std::make_error_code(std::errc::protocol_error),
                    "The server sent a part of the file longer than the one asked for (" + setup_.url + ")"};
                return 0;
            }
            if (platform::Status written = item_.rebuild->file->writeAt(*rangeAt_, data, size); !written.ok()) {
                writeError_ = written.error();
                return 0;
            }
            *rangeAt_ += size;
            return size;
        }
    }
    if (!sink_) {
        if (platform::Status opened = openSinkForAnswer(); !opened.ok()) {
            writeError_ = opened.error();
            return 0;
        }
    }
    // A short count makes libcurl end the transfer with CURLE_WRITE_ERROR;
    // the sink's reason (a full disk, say) is the one a player needs.
    const std::uint64_t at = sink_->size();
    if (platform::Status written = sink_->write(data, size); !written.ok()) {
        writeError_ = written.error();
        return 0;
    }
    if (item_.alsoTo != nullptr) item_.alsoTo->give(at, data, size);
    return size;
}

int Transfer::onProgress(void* target, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t /*uploadTotal*/,
                         curl_off_t /*uploadNow*/) {
    auto* transfer = static_cast<Transfer*>(target);
    try {
        return transfer->advance(downloadTotal, downloadNow);
    } catch (const std::bad_alloc&) {
        if (!transfer->writeError_) transfer->writeError_ = outOfMemory();
        return 1;  // ends the transfer
    }
}

// The progress of the answer: its protocol, its length and its share.
int Transfer::advance(curl_off_t downloadTotal, curl_off_t downloadNow) {
    if (!versionKnown_) {
        long version = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_VERSION, &version);
        if (version != 0) {
            versionKnown_ = true;
            events_.protocolKnown(version);
        }
    }
    const auto now = static_cast<std::uint64_t>(std::max<curl_off_t>(0, downloadNow));
    // libcurl counts the answer; a resumed file is the kept bytes and the answer.
    const auto resumed = static_cast<curl_off_t>(resumedAt_);
    const double fraction =
        downloadTotal <= 0 ? 0.0
                           : static_cast<double>(downloadNow + resumed) / static_cast<double>(downloadTotal + resumed);
    if (downloadTotal > 0) {
        length_ = static_cast<std::uint64_t>(downloadTotal + resumed);
        events_.lengthKnown(*length_);
    }
    if (now == received_ && fraction == fraction_) return 0;
    // A redirect starts the count again; only growth counts for the floor.
    const std::uint64_t grown = now > received_ ? now - received_ : 0;
    received_ = now;
    fraction_ = std::clamp(fraction, 0.0, 1.0);
    events_.progressed(grown);
    return 0;
}

}  // namespace velmora::net
