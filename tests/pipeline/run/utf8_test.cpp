/*
 * Checks isValidUtf8 case by case, then the two functions that turn any bytes into text that is
 * valid UTF-8. displayableUtf8 spells out, as \x with two upper-case hex digits, only the bytes
 * that belong to no well-formed sequence. printableUtf8 also spells out each byte of control, line
 * separator and direction characters, except the line feed. Both escaping tests feed their output
 * back to isValidUtf8, so an escape must never produce invalid text.
 */
#include "pipeline/run/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::pipeline {
namespace {

// The bytes are a std::string, so a case built with an explicit length can hold a NUL.
struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
    // The valid cases sit at the edges of the allowed range, just outside the surrogate block and
    // at the highest code point, so an off-by-one in any bound flips one of them. The invalid ones
    // cover each way a sequence can break: a bad lead, a stray or missing continuation, overlong
    // forms, surrogates and values above the range.
    const Utf8Case cases[] = {
        {.name = "empty", .bytes = "", .valid = true},
        {.name = "ascii with a line end", .bytes = "7.2-velmora-3\r\n", .valid = true},
        {.name = "NUL is a character", .bytes = std::string("a\0b", 3), .valid = true},
        {.name = "two, three and four bytes", .bytes = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8D\xB7", .valid = true},
        {.name = "last before the surrogates U+D7FF", .bytes = "\xED\x9F\xBF", .valid = true},
        {.name = "first after the surrogates U+E000", .bytes = "\xEE\x80\x80", .valid = true},
        {.name = "highest code point U+10FFFF", .bytes = "\xF4\x8F\xBF\xBF", .valid = true},
        {.name = "latin-1 byte", .bytes = "caf\xE9", .valid = false},
        {.name = "stray continuation byte", .bytes = "\x80", .valid = false},
        {.name = "overlong two-byte slash", .bytes = "\xC0\xAF", .valid = false},
        {.name = "overlong C1 lead", .bytes = "\xC1\xBF", .valid = false},
        {.name = "overlong three-byte", .bytes = "\xE0\x80\xAF", .valid = false},
        {.name = "overlong four-byte", .bytes = "\xF0\x80\x80\xAF", .valid = false},
        {.name = "surrogate U+D800", .bytes = "\xED\xA0\x80", .valid = false},
        {.name = "surrogate U+DFFF", .bytes = "\xED\xBF\xBF", .valid = false},
        {.name = "above U+10FFFF", .bytes = "\xF4\x90\x80\x80", .valid = false},
        {.name = "lead F5", .bytes = "\xF5\x80\x80\x80", .valid = false},
        {.name = "lead FF", .bytes = "\xFF", .valid = false},
        {.name = "sequence cut off by the end", .bytes = "ok\xE2\x82", .valid = false},
        {.name = "sequence cut off by ascii",
         .bytes = "\xE2\x82"
                  "A",
         .valid = false},
        {.name = "continuation replaced by a lead", .bytes = "\xF0\x9F\xC3\xA9", .valid = false},
    };
    for (const Utf8Case& c : cases) {
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.name;
    }
}

TEST(DisplayableUtf8, KeepsValidTextAndSpellsOutEveryOtherByte) {
    // Escaping goes byte by byte: in the surrogate case all three bytes are escaped, not only the
    // lead. Where a sequence is cut short, the next byte is read afresh, so the ASCII letter after
    // it and the valid sequences around a bad byte are kept.
    const struct {
        const char* name;
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"valid text is unchanged", "caf\xC3\xA9 \xF0\x9F\x8D\xB7\r\n", "caf\xC3\xA9 \xF0\x9F\x8D\xB7\r\n"},
        {"a latin-1 byte", "caf\xE9.txt", "caf\\xE9.txt"},
        {"a cut-off sequence, then ascii",
         "\xE2\x82"
         "A",
         "\\xE2\\x82A"},
        {"a surrogate, byte by byte", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"valid around invalid", "\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9\\xFF\xC3\xA9"},
    };
    for (const auto& c : cases) {
        const std::string shown = displayableUtf8(c.bytes);
        EXPECT_EQ(shown, c.shown) << c.name;
        EXPECT_TRUE(isValidUtf8(shown)) << c.name;
    }
}

// What a game writes is shown on a terminal and in alerts: nothing in it may
// act on the terminal or reorder what is shown around it.
TEST(PrintableUtf8, SpellsOutControlsAndInvisibleLineAndDirectionCharacters) {
    // Among the C0 controls only the line feed stays: tab, carriage return, escape and DEL become
    // \x forms, while the characters after the escape byte stay, so a would-be terminal sequence
    // shows as plain text. Well-formed C1 controls are escaped one byte at a time, just like bytes
    // of no character.
    const struct {
        const char* name;
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"text and line feeds are kept", "caf\xC3\xA9\nline \xE2\x82\xAC 2\n", "caf\xC3\xA9\nline \xE2\x82\xAC 2\n"},
        {"C0 controls but the line feed, and DEL", "\x1B[31mred\x07\t\r\x7F", "\\x1B[31mred\\x07\\x09\\x0D\\x7F"},
        {"C1 controls: CSI, NEL and the first and last",
         "\xC2\x9B"
         "2J\xC2\x85\xC2\x80\xC2\x9F",
         "\\xC2\\x9B2J\\xC2\\x85\\xC2\\x80\\xC2\\x9F"},
        {"just outside the C1 range", "\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},
        {"a lone C1 byte is no character",
         "\x9B"
         "2J",
         "\\x9B2J"},
        {"line and paragraph separators",
         "a\xE2\x80\xA8"
         "b\xE2\x80\xA9",
         "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9"},
        {"direction overrides and isolates",
         "\xE2\x80\xAE"
         "gpj.exe\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
         "\\xE2\\x80\\xAEgpj.exe\\xE2\\x80\\xAA\\xE2\\x81\\xA6\\xE2\\x81\\xA9\\xE2\\x80\\x8F\\xD8\\x9C"},
        {"neighbours of those are kept", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x80\xB0",
         "\xE2\x80\xA7\xE2\x80\xAF\xE2\x80\xB0"},
        {"bytes of no character", "caf\xE9 \xED\xA0\x80", "caf\\xE9 \\xED\\xA0\\x80"},
    };
    for (const auto& c : cases) {
        const std::string shown = printableUtf8(c.bytes);
        EXPECT_EQ(shown, c.shown) << c.name;
        EXPECT_TRUE(isValidUtf8(shown)) << c.name;
    }
}

}  // namespace
}  // namespace velmora::pipeline
