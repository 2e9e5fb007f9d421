// The record kept beside a partial download: read back on the next run from
// a folder anyone with the player's rights could have written to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/kept_partial.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto record = velmora::net::parsePartialRecord(text)) {
        // What is accepted is what would be written back.
        const std::string again = record->url + "\n" + record->validator + "\n" + std::to_string(record->length) + "\n";
        const auto reparsed = velmora::net::parsePartialRecord(again);
        if (!reparsed || reparsed->url != record->url || reparsed->validator != record->validator ||
            reparsed->length != record->length || record->length == 0) {
            std::abort();
        }
    }
    return 0;
}
