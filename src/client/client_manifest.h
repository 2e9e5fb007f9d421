#pragma once

#include <deque>
#include <filesystem>
#include <initializer_list>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/endpoints.h"
#include "client/published_layout.h"
#include "net/text_fetch.h"
#include "net/transfer_session.h"
#include "platform/error.h"

namespace velmora::client {

// A parsed file list: manifest path (backslash separators) -> content
// digest, both stripped of white space, sorted by path in byte order with
// each path once. Built for lists of a hundred thousand files: the text is
// kept whole and the entries are views into it (a field that had white space
// inside it gets a stripped copy of its own), so the list costs about its
// own size plus 32 bytes an entry, and freeing it is two deallocations.
// Copies share the text. Empty stands for a missing or unusable manifest.
class ClientManifest {
public:
    // path, digest
    using Entry = std::pair<std::string_view, std::string_view>;
    using const_iterator = std::vector<Entry>::const_iterator;

    ClientManifest() = default;
    // Entries as given (tests and tools); the first of a path wins.
    ClientManifest(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);

    // Lines of "path<TAB>path digest<TAB>content digest"; a line without two
    // tabs is skipped; the first line with a given path wins.
    static ClientManifest parse(std::string text);

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The entry of `path`, or end().
    const_iterator find(std::string_view path) const;
    bool contains(std::string_view path) const { return find(path) != end(); }
    // The digest of `path`; empty when it is not listed.
    std::string_view at(std::string_view path) const;
    // The text the list was parsed from, exactly; empty for one built from entries.
    const std::string& text() const;

    friend bool operator==(const ClientManifest& a, const ClientManifest& b) { return a.entries_ == b.entries_; }

private:
    struct Storage {
        std::string text;
        // Stripped copies of the fields that had white space inside them.
        // A deque: its strings never move once added, so views stay valid.
        std::deque<std::string> stripped;
    };
    std::shared_ptr<const Storage> storage_;
    std::vector<Entry> entries_;

    // Sorts the entries by path, keeping the first of each path.
    void sortAndDeduplicate();

    friend platform::Result<ClientManifest> parsePublishedClientManifest(std::string text);
};

ClientManifest parseClientManifest(std::istream& lines);
ClientManifest parseClientManifest(std::string_view text);

// The published file list, strictly: every line that holds more than white
// space must be a record of three tab-separated fields whose third (after
// stripping) is 32 hexadecimal digits. Fails naming the first line that is
// not; an update must never go ahead on a list it cannot fully read. A list
// that cannot exist as one folder tree, where one path would be a file and
// a folder at once ("a" and "a\b", or a file "download" where the state
// files stand), is refused too, naming both paths. Lines that name one file
// in different spellings ("a\b", "a/b", "a\.\b") are one entry when their
// digests agree (spelled with backslashes where one line does so, else in
// the shortest spelling); with different digests the list is refused,
// naming both lines (the state files excepted: they are never fetched).
// The list keeps `text` (see ClientManifest::text).
platform::Result<ClientManifest> parsePublishedClientManifest(std::string text);

// The published file list exactly as it came: download/client.txt below
// endpoints.clientRawBaseUrl, bounded as a file list (endpoints.limits).
// Fails, saying why, when it cannot be had whole from a successful answer.
platform::Result<std::string> fetchRemoteClientManifestText(const Endpoints& endpoints);
// The same through a run's shared connections.
platform::Result<std::string> fetchRemoteClientManifestText(net::TransferSession& session, const Endpoints& endpoints);
// The same as a request, to fetch alongside other texts (net::fetchTexts).
net::TextRequest remoteClientManifestRequest(const Endpoints& endpoints);

// <clientFolder>/download/client.txt; empty when missing or unreadable.
ClientManifest readLocalClientManifest(const std::filesystem::path& clientFolder);

// Published paths whose digest is missing from or different in the installed
// manifest, in byte order. Paths only the installed manifest lists play no part.
std::vector<std::string> changedClientFiles(const ClientManifest& remote, const ClientManifest& local);
// The same against the installed manifest of `clientFolder`
// (<clientFolder>/download/client.txt), read piece by piece and never held
// whole: a large list then costs memory once, for the published side. A
// missing or unreadable file counts as an empty list.
std::vector<std::string> changedClientFiles(const ClientManifest& remote, const std::filesystem::path& clientFolder);

// Backslashes become slashes; the path is percent-encoded (every byte outside
// the unreserved characters, "/" and the sub-delimiters) and appended to
// endpoints.clientRawBaseUrl after one "/".
std::string clientFileUrl(const Endpoints& endpoints, std::string_view manifestPath);
// The same below the raw base `rawBaseUrl` (one mirror's).
std::string clientFileUrl(std::string_view rawBaseUrl, std::string_view manifestPath);

// clientFolder + "/" + the path with backslashes turned into slashes (plain
// concatenation, not a path join).
std::string clientFileLocalPath(std::string_view clientFolder, std::string_view manifestPath);

}  // namespace velmora::client
