/*
 * Keeps a partly downloaded file and a small text record beside it inside an already opened
 * folder, addressing both by name through openat, fstatat and unlinkat. Records round-trip as
 * text: writePartialRecord writes what partialRecordText builds, and readPartialRecord reads it
 * back through parsePartialRecord, which rebuilds the mirror from the URL. isUsableValidator gates
 * validators on both the writing and the parsing side. parseContentRange and keptPartialSize give
 * the figures a resumed download is checked against.
 */
#include "net/kept_partial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "net/content_digest.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"

namespace velmora::net {

namespace {

constexpr const char* kRecordSuffix = ".record";
// A record holds a URL, a validator and a number: far less than this.
constexpr std::size_t kLongestRecord = std::size_t{16} * 1024;
constexpr std::size_t kLongestValidator = 256;

std::string recordName(const std::string& name) { return name + kRecordSuffix; }

// Reads a decimal number that is all of `text`.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    // Unsigned from_chars takes no sign and reports overflow, so "-1", "" and any value past
    // 2^64-1 all give nothing; the end check also rejects trailing text such as "12x".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string keptPartialName(const std::filesystem::path& destination) { return md5Hex(destination.native()); }

std::optional<PartialRecord> readPartialRecord(int folder, const std::string& name) {
    platform::FileDescriptor file(
        ::openat(folder, recordName(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) > kLongestRecord) {
        return std::nullopt;
    }
    // Exactly st_size bytes are read; if the file shrank meanwhile, read returns 0 early and the
    // record counts as missing.
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(file.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return parsePartialRecord(text);
}

std::string mirrorOf(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const std::size_t end = url.find_first_of("/?#", scheme + 3);
    return std::string(url.substr(0, end));
}

std::optional<PartialRecord> parsePartialRecord(std::string_view text) {
    // Three lines: URL, validator, length; or four, the mirror last.
    std::string_view lines[4];
    std::size_t count = 0;
    // Requiring a final line feed means the find below always succeeds, so every line, empty ones
    // included, is counted; a fifth line fails at the size check.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        if (count == std::size(lines)) return std::nullopt;
        lines[count++] = text.substr(start, end - start);
        start = end + 1;
    }
    if (count < 3) return std::nullopt;
    // The mirror always comes from the URL; a stored fourth line is only checked against it, and a
    // record whose mirror differs is refused.
    PartialRecord record{std::string(lines[0]), std::string(lines[1]), 0, mirrorOf(lines[0])};
    const std::optional<std::uint64_t> length = number(lines[2]);
    if (record.url.empty() || !isUsableValidator(record.validator) || !length || *length == 0) return std::nullopt;
    if (count == 4 && lines[3] != record.mirror) return std::nullopt;
    record.length = *length;
    return record;
}

std::string partialRecordText(const PartialRecord& record) {
    return record.url + "\n" + record.validator + "\n" + std::to_string(record.length) + "\n" + mirrorOf(record.url) +
           "\n";
}

platform::Status writePartialRecord(int folder, const std::string& name, const PartialRecord& record,
                                    const std::filesystem::path& shown) {
    const std::string recordFile = recordName(name);
    const std::string shownRecord = (shown / recordFile).string();
    if (record.url.find('\n') != std::string::npos || !isUsableValidator(record.validator)) {
        return platform::makeErrnoError(EINVAL, "Cannot write", shownRecord);
    }
    // Whatever is at the name goes; it is never written through.
    ::unlinkat(folder, recordFile.c_str(), 0);
    platform::FileDescriptor file(
        ::openat(folder, recordFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return platform::makeErrnoError(errno, "Cannot write", shownRecord);
    const std::string text = partialRecordText(record);
    if (!platform::writeAll(file.get(), text.data(), text.size())) {
        return platform::makeErrnoError(errno, "Cannot write", shownRecord);
    }
    // Closing is checked because a write error can first be reported at close.
    if (!file.close()) return platform::makeErrnoError(errno, "Cannot write", shownRecord);
    return {};
}

std::optional<std::uint64_t> keptPartialSize(int folder, const std::string& name) {
    struct stat info {};
    // AT_SYMLINK_NOFOLLOW describes a link itself, so a link at the name gives nothing rather than
    // its target's size.
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

void removeKeptPartial(int folder, const std::string& name) {
    if (folder < 0) return;
    ::unlinkat(folder, name.c_str(), 0);
    ::unlinkat(folder, recordName(name).c_str(), 0);
}

bool isUsableValidator(std::string_view text) {
    if (text.empty() || text.size() > kLongestValidator || text.starts_with("W/")) return false;
    for (char c : text) {
        // Plain char may be signed, so bytes of 0x80 and above can be negative; they then fail the
        // first test.
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

std::optional<ContentRange> parseContentRange(std::string_view text) {
    constexpr std::string_view kUnit = "bytes ";
    if (!text.starts_with(kUnit)) return std::nullopt;
    text.remove_prefix(kUnit.size());
    const std::size_t dash = text.find('-');
    const std::size_t slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    const auto first = number(text.substr(0, dash));
    const auto last = number(text.substr(dash + 1, slash - dash - 1));
    const auto length = number(text.substr(slash + 1));
    // The last byte must lie inside the length: "bytes 0-1000/1000" is refused.
    if (!first || !last || !length || *first > *last || *last >= *length) return std::nullopt;
    return ContentRange{*first, *last, *length};
}

}  // namespace velmora::net
