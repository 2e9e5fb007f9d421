// The compatibility layer's file list: parsing, and a round trip of what
// parses (the list has one spelling, so it is written back byte for byte).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/layer_files.h"

namespace client = velmora::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto files = client::parseLayerFiles(text, &error);
    if (!files) {
        if (error.empty()) std::abort();
        return 0;
    }
    const std::string again = client::layerFilesText(*files);
    if (again != text) std::abort();
    const auto reparsed = client::parseLayerFiles(again);
    if (!reparsed || *reparsed != *files) std::abort();
    for (const client::LayerEntry& entry : files->entries) {
        if (client::unsafeLayerPathReason(entry.path)) std::abort();
    }
    return 0;
}
