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
        const auto reparsed = velmora::net::parsePartialRecord(velmora::net::partialRecordText(*record));
        if (!reparsed || reparsed->url != record->url || reparsed->validator != record->validator ||
            reparsed->length != record->length || reparsed->mirror != record->mirror || record->length == 0 ||
            record->mirror != velmora::net::mirrorOf(record->url)) {
            std::abort();
        }
    }
    return 0;
}
