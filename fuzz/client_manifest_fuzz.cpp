// The published file list: strict parsing, the lenient parsing of the
// installed list, lookups and the difference between two lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/client_manifest.h"

using velmora::client::ClientManifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto published = velmora::client::parsePublishedClientManifest(std::string(text));
    const ClientManifest installed = velmora::client::parseClientManifest(text);

    // Every entry is found again under its own path, and the list is sorted
    // with each path once.
    std::string_view previous;
    bool first = true;
    for (const auto& [path, digest] : installed) {
        if (!first && !(previous < path)) std::abort();
        if (installed.at(path) != digest) std::abort();
        previous = path;
        first = false;
    }
    if (published) {
        const ClientManifest& list = published.value();
        if (list.text() != text) std::abort();
        for (const auto& [path, digest] : list) {
            if (digest.size() != 32) std::abort();
            if (!installed.contains(path)) std::abort();
        }
        // A list compared with itself has no difference.
        if (!velmora::client::changedClientFiles(list, list).empty()) std::abort();
        (void)velmora::client::changedClientFiles(list, installed);
        for (const auto& [path, digest] : list) {
            (void)velmora::client::clientFileLocalPath("/game/client", path);
        }
    }
    return 0;
}
