// UTF-8 as every module sees it: which bytes are valid, the error texts, what U+FFFD stands for, and that the wire's
// reader and writer draw the same lines as the module.
#include "tarq/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tarq/wire/json.hpp"

namespace tarq::utf8 {
namespace {

struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> error;  // validation_error
    std::string lossy;                 // decode_lossy
};

const Case kCases[] = {
    {"ASCII", "plain", std::nullopt, "plain"},
    {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt,
     "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"the last scalar", "\xF4\x8F\xBF\xBF", std::nullopt, "\xF4\x8F\xBF\xBF"},
    {"stray continuation", "a\x80z", "invalid utf-8 sequence of 1 bytes from index 1", "a\xEF\xBF\xBDz"},
    {"overlong two bytes", "\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0",
     "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong three bytes", "\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0",
     "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"no lead byte above F4", "\xF5\x80", "invalid utf-8 sequence of 1 bytes from index 0",
     "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"broken after two of four", "\xF0\x9F" "a", "invalid utf-8 sequence of 2 bytes from index 0", "\xEF\xBF\xBD" "a"},
    {"cut at the end", "ok\xE2\x82", "incomplete utf-8 byte sequence from index 2", "ok\xEF\xBF\xBD"},
};

TEST(Utf8, ValidatesAndReplacesByTheLongestValidHead) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validation_error(c.bytes), c.error);
        EXPECT_EQ(valid(c.bytes), !c.error.has_value());
        EXPECT_EQ(decode_lossy(c.bytes), c.lossy);
        EXPECT_TRUE(valid(decode_lossy(c.bytes)));
    }
}

// The writer replaces invalid bytes as decode_lossy does, and the reader takes exactly the valid texts.
TEST(Utf8, TheWireDrawsTheSameLines) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string written;
        wire::write_string(written, c.bytes);
        EXPECT_EQ(written, "\"" + c.lossy + "\"");
        auto read = wire::parse("\"" + c.bytes + "\"");
        EXPECT_EQ(read.ok(), !c.error.has_value());
        if (read.ok()) {
            EXPECT_EQ(read->as_string(), c.bytes);
        }
    }
}

TEST(Utf8, DecodesAndEncodesCodePoints) {
    const std::string text = "a\xC3\xA9\xE2\x80\xAE\xF0\x9F\x98\x80";
    const char32_t expected[] = {U'a', 0xE9, 0x202E, 0x1F600};
    std::string again;
    size_t i = 0;
    for (char32_t cp : expected) {
        const Decoded d = decode_at(text, i);
        EXPECT_EQ(d.code_point, cp);
        append(again, d.code_point);
        i += d.length;
    }
    EXPECT_EQ(i, text.size());
    EXPECT_EQ(again, text);
    EXPECT_EQ(decode_at("\xC3", 0).length, 0u);       // cut short
    EXPECT_EQ(decode_at("\xED\xA0\x80", 0).length, 0u);  // a surrogate is no code point of UTF-8
}

TEST(Utf8, CutsOnlyBetweenCharacters) {
    const std::string euro = "a\xE2\x82\xAC" "b";  // a € b
    struct Cut {
        std::string text;
        size_t max, boundary;
    };
    const Cut cuts[] = {
        {euro, 0, 0}, {euro, 1, 1}, {euro, 2, 1}, {euro, 3, 1}, {euro, 4, 4}, {euro, 9, 5},
        {"\x80\x80\x80\x80\x80", 4, 4},  // a stray run of continuation bytes is cut anywhere
    };
    for (const auto& c : cuts) EXPECT_EQ(char_boundary(c.text, c.max), c.boundary) << c.max;
}

}  // namespace
}  // namespace tarq::utf8
