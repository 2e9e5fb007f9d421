/*
 * Checks how a kept download's record is read from disk and written back. The record is a URL, a
 * validator and a length, each on its own line ending in a line feed, with an optional fourth line
 * naming the mirror. A table of texts, each marked taken or refused, goes through
 * parsePartialRecord. Then one record is checked field by field, written with partialRecordText
 * and read again.
 */
#include "net/kept_partial.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::net {
namespace {

// A record comes from disk, where anything may stand: only its exact form is
// taken, with the mirror the bytes came from or (an older record) without.
TEST(ParsePartialRecord, TakesOnlyWellFormedRecordsOldAndNew) {
    // A quoted, strong ETag; prefixed with "W/" it makes the record refused.
    const std::string etag = "\"abc-123\"";
    struct Case {
        const char* name;
        std::string text;
        bool taken;
    } cases[] = {
        {"URL, ETag, length", "http://h/f\n" + etag + "\n1048576\n", true},
        {"Last-Modified", "http://h/f\nTue, 01 Dec 2026 10:00:00 GMT\n7\n", true},
        {"empty", "", false},
        {"no last line feed", "http://h/f\n" + etag + "\n7", false},
        {"the mirror", "http://h:8080/f\n" + etag + "\n7\nhttp://h:8080\n", true},
        {"an empty fourth line", "http://h/f\n" + etag + "\n7\n\n", false},
        {"a mirror that is not the URL's", "http://h/f\n" + etag + "\n7\nhttp://other\n", false},
        {"a fifth line", "http://h/f\n" + etag + "\n7\nhttp://h\n\n", false},
        {"two lines", "http://h/f\n7\n", false},
        {"empty URL", "\n" + etag + "\n7\n", false},
        {"weak ETag", "http://h/f\nW/" + etag + "\n7\n", false},
        {"control byte in the validator", "http://h/f\n\"a\tb\"\n7\n", false},
        {"length 0", "http://h/f\n" + etag + "\n0\n", false},
        {"signed length", "http://h/f\n" + etag + "\n+7\n", false},
        {"length beyond 64 bits", "http://h/f\n" + etag + "\n18446744073709551616\n", false},
        {"length with a CR", "http://h/f\n" + etag + "\n7\r\n", false},
    };
    // Each case checks only whether a record comes back, not its fields.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<PartialRecord> record = parsePartialRecord(c.text);
        EXPECT_EQ(record.has_value(), c.taken);
    }
    const std::optional<PartialRecord> record = parsePartialRecord("http://h/f\n" + etag + "\n1048576\n");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->url, "http://h/f");
    EXPECT_EQ(record->validator, etag);
    EXPECT_EQ(record->length, 1048576u);
    EXPECT_EQ(record->mirror, "http://h");
    // What is written names the mirror, and reads back the same.
    const std::string text = partialRecordText(*record);
    // The written text always carries the fourth line, so a record read in the older three-line
    // form is written in the new one.
    EXPECT_EQ(text, "http://h/f\n" + etag + "\n1048576\nhttp://h\n");
    const std::optional<PartialRecord> again = parsePartialRecord(text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->url, record->url);
    EXPECT_EQ(again->mirror, "http://h");
}

}  // namespace
}  // namespace velmora::net
