// The outline kept of a message too long to keep: long strings emptied wherever the pieces are cut, everything else
// as it was, and nothing at all past the outline's own bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/json_outline.hpp"

namespace tarq::ws {
namespace {

std::string outline_of(const std::string& text, size_t piece) {
    JsonOutline o;
    for (size_t at = 0; at < text.size(); at += piece) o.feed(std::string_view(text).substr(at, piece));
    return o.text();
}

TEST(JsonOutline, EmptiesLongStringsWhereverThePiecesAreCut) {
    const std::string big(kOutlineStringBytes + 1, 'A');
    const std::string kept(kOutlineStringBytes, 'B');
    struct Case {
        std::string text, outline;
    };
    const std::vector<Case> cases = {
        {R"({"type":"file_transfer_request","name":"a.bin","data_base64":")" + big + R"(","session_id":"s1"})",
         R"({"type":"file_transfer_request","name":"a.bin","data_base64":"","session_id":"s1"})"},
        {R"({"k":")" + kept + R"("})", R"({"k":")" + kept + R"("})"},
        // Escaped quotes and backslashes neither end a string nor hide its end, in a long string and a short one.
        {R"({"a":"x\"y\\","b":")" + big + R"(\"\\","c":[1,true,null]})", R"({"a":"x\"y\\","b":"","c":[1,true,null]})"},
        {R"(["\\\"",")" + big + R"("])", R"(["\\\"",""])"},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}, c.text.size()}) {
            EXPECT_EQ(outline_of(c.text, piece), c.outline) << "piece " << piece << ": " << c.outline.substr(0, 60);
        }
    }
}

TEST(JsonOutline, TellsTheLongestCutAndGivesUpPastItsOwnBound) {
    JsonOutline o;
    o.feed(R"({"a":")" + std::string(100'000, 'x') + R"(","b":")" + std::string(70'000, 'y') + R"("})");
    EXPECT_EQ(o.text(), R"({"a":"","b":""})");
    EXPECT_EQ(o.longest_cut(), 100'000u);
    EXPECT_EQ(o.longest_cut_at(), 6u);
    EXPECT_FALSE(o.longest_cut_escaped());
    EXPECT_EQ(o.cuts(), 2u);

    // Where the longest cut began, whatever the pieces, and whether it held an escape.
    const std::string text = R"({"n":"x","d":")" + std::string(80'000, 'z') + R"(
","e":")" + std::string(90'000, 'w') + R"("})";
    for (size_t piece : {size_t{1}, size_t{5}, size_t{4096}, text.size()}) {
        JsonOutline p;
        for (size_t at = 0; at < text.size(); at += piece) p.feed(std::string_view(text).substr(at, piece));
        EXPECT_EQ(p.longest_cut(), 90'000u) << piece;
        EXPECT_EQ(text.substr(p.longest_cut_at() - 5, 5), R"("e":")") << piece;
        EXPECT_FALSE(p.longest_cut_escaped()) << piece;
        EXPECT_EQ(p.cuts(), 2u);
    }
    JsonOutline escaped;
    escaped.feed(R"({"d":"\)" + std::string(80'000, 'z') + R"("})");
    EXPECT_TRUE(escaped.longest_cut_escaped());

    JsonOutline many;
    std::string item = R"("short",)";
    for (size_t fed = 0; fed <= kMaxOutlineBytes; fed += item.size()) many.feed(item);
    EXPECT_TRUE(many.given_up());
    EXPECT_EQ(many.text(), "");
}

}  // namespace
}  // namespace tarq::ws
