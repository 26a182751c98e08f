// Text from another account's process on its way to the server: escaped as the log escapes it, and bounded in
// bytes with a note of how much was cut, however the escapes grow it.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarq::text {
namespace {

TEST(BoundedEscaped, ForeignTextIsEscapedAndCutWithANote) {
    struct Case {
        const char* name;
        std::string raw;
        size_t max;
        std::string out;
    };
    std::string controls;
    for (int i = 0; i < 100; ++i) controls += '\x1b';
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";  // é
    std::string kept_accents;
    for (int i = 0; i < 37; ++i) kept_accents += "\xc3\xa9";
    std::string kept_controls;
    for (int i = 0; i < 12; ++i) kept_controls += "\\u{1b}";
    const Case cases[] = {
        {"plain text as it is", "Screen Recording is off", 512, "Screen Recording is off"},
        {"controls and reordering escaped", "a\nb\r\x1b[2J\xe2\x80\xae" "end", 512,
         "a\\nb\\r\\u{1b}[2J\\u{202e}end"},
        {"bytes that are not UTF-8", "a\xff" "b", 512, "a\xef\xbf\xbd" "b"},
        {"too long", std::string(600, 'x'), 100, std::string(75, 'x') + "[cut at 75 of 600 bytes]"},
        {"short, but its escapes too long", controls, 100, kept_controls + "[cut at 12 of 100 bytes]"},
        {"cut between characters only", accents, 100, kept_accents + "[cut at 74 of 600 bytes]"},
        {"exactly the bound", std::string(512, 'y'), 512, std::string(512, 'y')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = bounded_escaped(c.raw, c.max);
        EXPECT_EQ(out, c.out);
        EXPECT_LE(out.size(), c.max);
    }
}

TEST(BoundedEscaped, OnlyTheHeadOfAHugeTextIsKept) {
    const std::string huge(8u << 20, '\n');
    const std::string out = bounded_escaped(huge, kMaxForeignTextBytes);
    EXPECT_LE(out.size(), kMaxForeignTextBytes);
    EXPECT_TRUE(out.starts_with("\\n\\n")) << out;
    EXPECT_TRUE(out.ends_with(" of 8388608 bytes]")) << out;
}

}  // namespace
}  // namespace tarq::text
