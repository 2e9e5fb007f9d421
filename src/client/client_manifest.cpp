#include "client/client_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "client/published_layout.h"
#include "net/content_digest.h"
#include "net/text_fetch.h"
#include "net/transfer_limits.h"
#include "platform/file_descriptor.h"
#include "platform/file_ops.h"
#include "platform/hex_digits.h"

namespace velmora::client {

namespace {

// `field` stripped of white space: a view of its own bytes when the white
// space is only at its ends (the usual case, a CR before the line feed),
// else of `scratch`, which then holds the stripped copy.
std::string_view strippedField(std::string_view field, std::string& scratch) {
    std::size_t first = 0;
    while (first < field.size() && isCLocaleSpace(field[first])) ++first;
    std::size_t last = field.size();
    while (last > first && isCLocaleSpace(field[last - 1])) --last;
    const std::string_view inner = field.substr(first, last - first);
    if (std::none_of(inner.begin(), inner.end(), isCLocaleSpace)) return inner;
    scratch = stripWhitespace(inner);
    return scratch;
}

// Calls `record(path, digest)` with the unstripped fields of every line of
// `text` that has two tabs. Field 2 (the digest of the path) is never read;
// anything after the second tab, further tabs included, is the content digest.
template <typename Record>
void forEachRecord(std::string_view text, Record&& record) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // A line of white space is blank, whatever tabs it holds.
        if (std::all_of(line.begin(), line.end(), isCLocaleSpace)) continue;
        const std::size_t firstTab = line.find('\t');
        if (firstTab == std::string_view::npos) continue;
        const std::size_t secondTab = line.find('\t', firstTab + 1);
        if (secondTab == std::string_view::npos) continue;
        record(line.substr(0, firstTab), line.substr(secondTab + 1));
    }
}

// Reads the file at `path` piece by piece and calls `lines` with runs of
// whole lines (the last one may lack its line feed). False when the file
// cannot be opened or read to its end.
template <typename Lines>
bool forEachPieceOfLines(const std::filesystem::path& path, Lines&& lines) {
    // Never through a link, and the open must not wait on a FIFO.
    const platform::FileDescriptor file(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    std::string buffer(kPiece, '\0');
    std::size_t held = 0;  // bytes of an unfinished line at the buffer's start
    for (;;) {
        // A line longer than the buffer makes it grow.
        if (held == buffer.size()) buffer.resize(buffer.size() * 2);
        const ssize_t n = ::read(file.get(), buffer.data() + held, buffer.size() - held);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        const std::string_view filled(buffer.data(), held + static_cast<std::size_t>(n));
        const std::size_t lastLineFeed = filled.rfind('\n');
        if (lastLineFeed == std::string_view::npos) {
            held = filled.size();
            continue;
        }
        lines(filled.substr(0, lastLineFeed + 1));
        held = filled.size() - lastLineFeed - 1;
        std::memmove(buffer.data(), buffer.data() + lastLineFeed + 1, held);
    }
    if (held > 0) lines(std::string_view(buffer.data(), held));
    return true;
}

std::string withSlashes(std::string_view manifestPath) {
    std::string path(manifestPath);
    std::replace(path.begin(), path.end(), kSeparator, '/');
    return path;
}

// Bytes that may stand in a URL path unencoded: RFC 3986's unreserved
// characters, its sub-delimiters, and "/" as the separator.
constexpr bool isUrlPathSafe(unsigned char c) {
    constexpr std::string_view kUnreservedMarks = "-._~";
    constexpr std::string_view kSubDelimiters = "!$&'()*+,;=";
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
           kUnreservedMarks.find(static_cast<char>(c)) != std::string_view::npos ||
           kSubDelimiters.find(static_cast<char>(c)) != std::string_view::npos;
}

// A line as a publisher can find it again in an alert: tabs and other
// control bytes as \xNN, and a very long line cut short.
std::string shownLine(std::string_view line) {
    constexpr std::size_t kLongest = 200;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    for (char c : line.substr(0, kLongest)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            shown += "\\x";
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0x0F];
        } else {
            shown += c;
        }
    }
    if (line.size() > kLongest) shown += "...";
    return shown;
}

// `path` as the folder tree sees it: both separators count, "." and empty
// segments are dropped, the rest is joined with "/" byte for byte.
std::string treePath(std::string_view path) {
    std::string joined;
    while (!path.empty()) {
        const std::size_t end = path.find_first_of("\\/");
        const std::string_view segment = path.substr(0, end);
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
        if (segment.empty() || segment == ".") continue;
        if (!joined.empty()) joined += '/';
        joined += segment;
    }
    return joined;
}

// The first two paths of `list` (with the state files, which always stand in
// the client folder) of which one would have to be a file and a folder at
// once, the file first; nothing when the list can exist as one tree. Names
// are compared byte for byte, so two that differ only in case do not clash
// here (on a file system that ignores case they would).
std::optional<std::pair<std::string, std::string>> fileAndFolderClash(const ClientManifest& list) {
    std::vector<std::pair<std::string, std::string_view>> paths;
    paths.reserve(list.size() + 2);
    for (const auto& entry : list) paths.emplace_back(treePath(entry.first), entry.first);
    for (std::string_view state : {kManifestEntry, kVersionEntry}) paths.emplace_back(treePath(state), state);
    // Ordered segment by segment ("/" below every other byte), so that
    // whatever lies below a path follows it directly.
    const auto key = [](char c) { return c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1; };
    std::sort(paths.begin(), paths.end(), [&key](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                            [&key](char x, char y) { return key(x) < key(y); });
    });
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
        const std::string& file = paths[i].first;
        const std::string& below = paths[i + 1].first;
        if (file.empty()) continue;  // refused as unsafe on its own
        if (below.size() > file.size() && below.starts_with(file) && below[file.size()] == '/') {
            return std::pair{std::string(paths[i].second), std::string(paths[i + 1].second)};
        }
    }
    return std::nullopt;
}

// `path` as the list's own form spells the file it names: backslashes
// between its segments, "." and empty segments dropped.
std::string listSpelling(std::string_view path) {
    std::string spelled = treePath(path);
    std::replace(spelled.begin(), spelled.end(), '/', kSeparator);
    return spelled;
}

bool sameDigest(std::string_view a, std::string_view b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&lower](char x, char y) { return lower(x) == lower(y); });
}

// The number of the first line of the list `text` whose path field is `path`.
std::size_t lineOfPath(std::string_view text, std::string_view path) {
    std::string scratch;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        const std::size_t tab = line.find('\t');
        if (tab != std::string_view::npos && strippedField(line.substr(0, tab), scratch) == path) return number;
    }
    return 0;
}

}  // namespace

ClientManifest::ClientManifest(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
    auto storage = std::make_shared<Storage>();
    entries_.reserve(entries.size());
    for (const auto& [path, digest] : entries) {
        const std::string_view keptPath = storage->stripped.emplace_back(path);
        const std::string_view keptDigest = storage->stripped.emplace_back(digest);
        entries_.emplace_back(keptPath, keptDigest);
    }
    storage_ = std::move(storage);
    sortAndDeduplicate();
}

ClientManifest ClientManifest::parse(std::string text) {
    ClientManifest manifest;
    auto storage = std::make_shared<Storage>();
    storage->text = std::move(text);
    std::string_view rest = storage->text;
    // Room for the records only: a line that is not one (a blank line is a
    // single byte) costs nothing, so the list stays within a few times its size.
    std::size_t records = 0;
    forEachRecord(rest, [&records](std::string_view, std::string_view) { ++records; });
    manifest.entries_.reserve(records);
    std::string scratch;
    // A stripped copy is kept in the storage; a deque's strings never move.
    const auto kept = [&](std::string_view field) {
        const std::string_view view = strippedField(field, scratch);
        return view.data() == scratch.data() ? std::string_view(storage->stripped.emplace_back(scratch)) : view;
    };
    forEachRecord(rest, [&](std::string_view path, std::string_view digest) {
        manifest.entries_.emplace_back(kept(path), kept(digest));
    });
    manifest.storage_ = std::move(storage);
    manifest.sortAndDeduplicate();
    return manifest;
}

void ClientManifest::sortAndDeduplicate() {
    const auto byPath = [](const Entry& a, const Entry& b) { return a.first < b.first; };
    // Published lists usually come sorted already. A stable sort keeps the
    // lines of one path in their order, so the first one is the one kept.
    if (!std::is_sorted(entries_.begin(), entries_.end(), byPath)) {
        std::stable_sort(entries_.begin(), entries_.end(), byPath);
    }
    const auto samePath = [](const Entry& a, const Entry& b) { return a.first == b.first; };
    entries_.erase(std::unique(entries_.begin(), entries_.end(), samePath), entries_.end());
}

ClientManifest::const_iterator ClientManifest::find(std::string_view path) const {
    const auto entry = std::lower_bound(entries_.begin(), entries_.end(), path,
                                        [](const Entry& e, std::string_view p) { return e.first < p; });
    return entry != entries_.end() && entry->first == path ? entry : entries_.end();
}

std::string_view ClientManifest::at(std::string_view path) const {
    const auto entry = find(path);
    return entry == end() ? std::string_view() : entry->second;
}

const std::string& ClientManifest::text() const {
    static const std::string kNone;
    return storage_ ? storage_->text : kNone;
}

ClientManifest parseClientManifest(std::istream& lines) {
    std::string text{std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>()};
    return ClientManifest::parse(std::move(text));
}

ClientManifest parseClientManifest(std::string_view text) { return ClientManifest::parse(std::string(text)); }

platform::Result<ClientManifest> parsePublishedClientManifest(std::string text) {
    std::size_t number = 0;
    std::string scratch;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        ++number;
        if (std::all_of(line.begin(), line.end(), isCLocaleSpace)) continue;
        const std::size_t firstTab = line.find('\t');
        const std::size_t secondTab = firstTab == std::string_view::npos ? firstTab : line.find('\t', firstTab + 1);
        const char* problem = nullptr;
        if (secondTab == std::string_view::npos) {
            problem = "it lacks its three tab-separated fields";
        } else if (!net::isMd5Hex(strippedField(line.substr(secondTab + 1), scratch))) {
            problem = "its content digest is not 32 hexadecimal digits";
        } else if (strippedField(line.substr(0, firstTab), scratch).empty()) {
            problem = "its path is empty";
        }
        if (problem != nullptr) {
            return platform::Error{std::make_error_code(std::errc::bad_message),
                                   "line " + std::to_string(number) + " of the file list is malformed (" + problem +
                                       "): \"" + shownLine(line) + "\""};
        }
    }
    // Every line is a record or blank, so the parse skips nothing.
    ClientManifest list = ClientManifest::parse(std::move(text));
    // One file spelled in several ways is fetched and checked once, or, with
    // two contents, could not be installed as either.
    std::vector<bool> respelled;
    std::map<std::string, std::size_t, std::less<>> firstSpelling;  // of files listed only in other spellings
    for (std::size_t i = 0; i < list.entries_.size(); ++i) {
        const auto& [path, digest] = list.entries_[i];
        const std::string spelled = listSpelling(path);
        // The state files are never fetched, whatever the list says of them.
        if (spelled == path || spelled.empty() || spelled == kManifestEntry || spelled == kVersionEntry) continue;
        std::size_t kept = i;
        std::size_t* keptSpelling = nullptr;  // kept's place in firstSpelling
        if (const auto listed = list.find(spelled); listed != list.end()) {
            kept = static_cast<std::size_t>(listed - list.begin());
        } else if (const auto [seen, added] = firstSpelling.try_emplace(spelled, i); !added) {
            kept = seen->second;
            keptSpelling = &seen->second;
        }
        if (kept == i) continue;
        const ClientManifest::Entry& other = list.entries_[kept];
        if (!sameDigest(digest, other.second)) {
            std::size_t lines[2] = {lineOfPath(list.text(), other.first), lineOfPath(list.text(), path)};
            std::string_view paths[2] = {other.first, path};
            if (lines[1] < lines[0]) {
                std::swap(lines[0], lines[1]);
                std::swap(paths[0], paths[1]);
            }
            return platform::Error{std::make_error_code(std::errc::bad_message),
                                   "lines " + std::to_string(lines[0]) + " and " + std::to_string(lines[1]) +
                                       " of the file list name one file as \"" + shownLine(paths[0]) + "\" and \"" +
                                       shownLine(paths[1]) + "\" with different content digests"};
        }
        respelled.resize(list.entries_.size());
        // Of two other spellings, the shorter stays ("a/b" rather than "./a/b").
        if (keptSpelling != nullptr && path.size() < other.first.size()) {
            respelled[kept] = true;
            *keptSpelling = i;
        } else {
            respelled[i] = true;
        }
    }
    if (!respelled.empty()) {
        std::size_t at = 0;
        std::erase_if(list.entries_, [&](const ClientManifest::Entry&) { return respelled[at++]; });
    }
    if (auto clash = fileAndFolderClash(list)) {
        return platform::Error{std::make_error_code(std::errc::bad_message),
                               "the file list names \"" + shownLine(clash->first) + "\" as a file and \"" +
                                   shownLine(clash->second) + "\" below it: no path can be both a file and a folder"};
    }
    return list;
}

platform::Result<std::string> fetchRemoteClientManifestText(const Endpoints& endpoints) {
    net::TransferSession session(endpoints.caFile);
    return fetchRemoteClientManifestText(session, endpoints);
}

platform::Result<std::string> fetchRemoteClientManifestText(net::TransferSession& session, const Endpoints& endpoints) {
    return net::fetchText(session, remoteClientManifestRequest(endpoints), endpoints.limits);
}

net::TextRequest remoteClientManifestRequest(const Endpoints& endpoints) {
    return net::clientTextRequest(endpoints.clientRawBaseUrl, std::string(kManifestUrlPath), net::TextKind::FileList,
                                  endpoints.limits);
}

ClientManifest readLocalClientManifest(const std::filesystem::path& clientFolder) {
    // Read as untrusted: never through a link, never from a FIFO, bounded.
    platform::Result<std::string> read =
        platform::readStateFile(clientFolder / manifestFile(), net::TransferLimits{}.fileListBytes);
    if (!read.ok()) return {};
    return ClientManifest::parse(std::move(read).value());
}

std::vector<std::string> changedClientFiles(const ClientManifest& remote, const ClientManifest& local) {
    std::vector<std::string> changed;
    // Both are sorted by path: one walk through each.
    auto installed = local.begin();
    for (const auto& [path, digest] : remote) {
        while (installed != local.end() && installed->first < path) ++installed;
        if (installed == local.end() || installed->first != path || installed->second != digest) {
            changed.emplace_back(path);
        }
    }
    return changed;
}

std::vector<std::string> changedClientFiles(const ClientManifest& remote, const std::filesystem::path& clientFolder) {
    // Per published entry: 0 not listed yet, 1 listed with another digest,
    // 2 listed with the same. The first line of a path decides, as in a parse.
    std::vector<std::uint8_t> installed(remote.size(), 0);
    std::string pathScratch;
    std::string digestScratch;
    const bool read = forEachPieceOfLines(clientFolder / manifestFile(), [&](std::string_view lines) {
        forEachRecord(lines, [&](std::string_view pathField, std::string_view digestField) {
            const auto entry = remote.find(strippedField(pathField, pathScratch));
            if (entry == remote.end()) return;
            std::uint8_t& state = installed[static_cast<std::size_t>(entry - remote.begin())];
            if (state == 0) state = strippedField(digestField, digestScratch) == entry->second ? 2 : 1;
        });
    });
    std::vector<std::string> changed;
    for (auto entry = remote.begin(); entry != remote.end(); ++entry) {
        if (!read || installed[static_cast<std::size_t>(entry - remote.begin())] != 2)
            changed.emplace_back(entry->first);
    }
    return changed;
}

std::string clientFileUrl(const Endpoints& endpoints, std::string_view manifestPath) {
    return clientFileUrl(endpoints.clientRawBaseUrl, manifestPath);
}

std::string clientFileUrl(std::string_view rawBaseUrl, std::string_view manifestPath) {
    std::string url(rawBaseUrl);
    url += '/';
    for (char c : withSlashes(manifestPath)) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUrlPathSafe(byte)) {
            url.push_back(c);
        } else {
            url.push_back('%');
            platform::appendHexByte(url, byte);
        }
    }
    return url;
}

std::string clientFileLocalPath(std::string_view clientFolder, std::string_view manifestPath) {
    std::string path(clientFolder);
    path += '/';
    path += withSlashes(manifestPath);
    return path;
}

}  // namespace velmora::client
