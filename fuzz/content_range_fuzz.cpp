// A server's Content-Range header and the validators kept for a resume.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/kept_partial.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto range = velmora::net::parseContentRange(text)) {
        // An accepted range is never reversed and lies inside the file: first 0 and last 99 pass
        // only with a length of at least 100.
        if (range->first > range->last || range->last >= range->length) std::abort();
    }
    if (velmora::net::isUsableValidator(text)) {
        // An accepted validator is non-empty, at most 256 bytes, and never a weak one.
        if (text.empty() || text.size() > 256 || text.starts_with("W/")) std::abort();
    }
    return 0;
}
