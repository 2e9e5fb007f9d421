/*
 * Builds the compiled-in endpoints and rejoins their mirror lists. Each CMake list is split on ";"
 * into the first URL, kept in the single field, and the rest, kept in the `more...` list, so code
 * that wants one server reads the field while code that tries mirrors asks the accessor for all of
 * them, the first one first.
 */
#include "client/endpoints.h"

#include "client/build_config.h"
#include "platform/process.h"

namespace velmora::client {

namespace {

std::vector<std::string> withFirst(const std::string& first, const std::vector<std::string>& more) {
    std::vector<std::string> all;
    all.reserve(1 + more.size());
    all.push_back(first);
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// Sets `first` and `more` from a CMake list; an empty list leaves one empty
// URL, which fails the first transfer as it always has.
void assignMirrors(std::string_view list, std::string& first, std::vector<std::string>& more) {
    std::vector<std::string> urls = splitMirrorList(list);
    // With no URL at all, `first` becomes the empty string and `more` ends up empty.
    first = urls.empty() ? std::string() : std::move(urls.front());
    more.assign(urls.size() > 1 ? std::make_move_iterator(urls.begin() + 1) : std::make_move_iterator(urls.end()),
                std::make_move_iterator(urls.end()));
}

}  // namespace

std::vector<std::string> Endpoints::compatServers() const { return withFirst(compatServer, moreCompatServers); }

std::vector<std::string> Endpoints::clientRawBaseUrls() const {
    return withFirst(clientRawBaseUrl, moreClientRawBaseUrls);
}

std::vector<std::string> Endpoints::clientArchiveUrls() const {
    return withFirst(clientArchiveUrl, moreClientArchiveUrls);
}

// Cuts at each ";" and keeps only non-empty pieces: "a;;b;" yields "a", "" (dropped), "b", then
// nothing left; "" and ";" both give an empty vector.
std::vector<std::string> splitMirrorList(std::string_view list) {
    std::vector<std::string> urls;
    while (!list.empty()) {
        const std::size_t end = list.find(';');
        const std::string_view item = list.substr(0, end);
        if (!item.empty()) urls.emplace_back(item);
        // The last piece has no ";" after it, so the loop ends here rather than removing past the
        // end.
        if (end == std::string_view::npos) break;
        list.remove_prefix(end + 1);
    }
    return urls;
}

Endpoints Endpoints::builtIn() {
    Endpoints endpoints;
    endpoints.startCheck = std::chrono::seconds(3);
    endpoints.publisherKey = build::kPublisherKey;
    assignMirrors(build::kCompatServer, endpoints.compatServer, endpoints.moreCompatServers);
    assignMirrors(build::kClientRawBase, endpoints.clientRawBaseUrl, endpoints.moreClientRawBaseUrls);
    assignMirrors(build::kClientArchiveUrl, endpoints.clientArchiveUrl, endpoints.moreClientArchiveUrls);
    endpoints.gameWatcher = platform::helperProgram("velmora-game-watcher").string();
    return endpoints;
}

PublisherLinks PublisherLinks::builtIn() { return {.help = build::kHelpUrl, .bugReport = build::kBugReportUrl}; }

}  // namespace velmora::client
