#pragma once

// Downloads kept across runs so that a later attempt can continue them. A
// kept partial is two entries of a folder the launcher owns: the bytes that
// arrived, under a name made from the destination, and beside them
// "<name>.record" with what they are the start of: the URL, the validator
// the server sent with them (a strong ETag, else Last-Modified), the file's
// full length and the mirror the bytes came from. Internal to the downloads
// of this folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace velmora::net {

struct PartialRecord {
    std::string url;
    std::string validator;
    std::uint64_t length = 0;
    // "scheme://authority" of `url`: the server the bytes and the validator
    // came from.
    std::string mirror{};
};

// "scheme://authority" of a URL (its scheme, host and port as written): the
// server, or mirror, it is asked of. A URL without "://" is its own.
std::string mirrorOf(std::string_view url);

// The name under which the download to `destination` is kept.
std::string keptPartialName(const std::filesystem::path& destination);

// The record of the kept partial `name` in the open folder `folder`; nothing
// when it is missing, not a regular file or not well formed.
std::optional<PartialRecord> readPartialRecord(int folder, const std::string& name);

// A record's text: its lines (URL, a usable validator, a length above 0,
// the URL's mirror), each ended by a line feed; nothing when it is anything
// else. A record of three lines (written before records named their
// mirror) takes its mirror from the URL.
std::optional<PartialRecord> parsePartialRecord(std::string_view text);

// The text writePartialRecord() writes for `record` (its mirror is the URL's).
std::string partialRecordText(const PartialRecord& record);

// Writes the record of the kept partial `name`, replacing any there.
// `shown` names the folder in error descriptions.
platform::Status writePartialRecord(int folder, const std::string& name, const PartialRecord& record,
                                    const std::filesystem::path& shown);

// The length of the kept bytes `name`, when they are a regular file (a link
// is not followed).
std::optional<std::uint64_t> keptPartialSize(int folder, const std::string& name);

// Removes the kept bytes `name` and their record; what is missing is fine,
// and so is a negative `folder` (none opened: nothing kept).
void removeKeptPartial(int folder, const std::string& name);

// Whether a validator from a server can be recorded and sent back in
// If-Range: 1 to 256 visible ASCII characters or spaces, and not a weak
// ETag (If-Range needs a strong one).
bool isUsableValidator(std::string_view text);

// The parts of a Content-Range header "bytes <first>-<last>/<length>".
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length = 0;
};
std::optional<ContentRange> parseContentRange(std::string_view text);

}  // namespace velmora::net
