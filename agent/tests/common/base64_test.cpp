#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace tarq::base64 {
namespace {

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(*decode(encode(bytes)), bytes) << i;
        EXPECT_EQ(decoded_size(encode(bytes)), bytes.size());
        bytes += static_cast<char>(i * 37);
    }
    EXPECT_EQ(encode("ab?>"), "YWI/Pg==");
}

TEST(Base64, DecodingIsStrict) {
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"YWJ", "invalid base64 length 3"},
        {"YW Jj", "invalid base64 length 5"},
        {"YWJj\n===", "invalid base64 symbol at offset 4"},
        {"YW=j", "invalid base64 padding"},
        {"====", "invalid base64 padding"},
        {"YWI-", "invalid base64 symbol at offset 3"},
        {"YWJ=", "invalid base64 trailing bits"},  // "ab" is YWI=
        {"YR==", "invalid base64 trailing bits"},  // "a" is YQ==
        {"YWJjZGVm-mFi", "invalid base64 symbol at offset 8"},  // before the last four symbols
        {"YWJj=GVmYWJj", "invalid base64 padding"},
        {"YWJjZGVmYWJ\x80", "invalid base64 symbol at offset 11"},
        {"A===", "invalid base64 padding"},
    };
    std::string reused = "left from before";
    for (const auto& [text, error] : bad) {
        auto r = decode(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().message(), error) << text;
        // The check alone and the decoding into a buffer refuse it the same way; the buffer holds nothing after.
        auto checked = validate(text);
        ASSERT_FALSE(checked.ok()) << text;
        EXPECT_EQ(checked.error().message(), error) << text;
        reused = "left from before";
        auto into = decode_into(reused, text);
        ASSERT_FALSE(into.ok()) << text;
        EXPECT_EQ(into.error().message(), error) << text;
        EXPECT_EQ(reused, "") << text;
    }
    EXPECT_EQ(*decode(""), "");
    EXPECT_EQ(*decode("YQ=="), "a");
}

// Large uploads are checked whole, then decoded piece by piece into one buffer: the pieces must join to the whole.
// Chunks are decoded onto the bytes still waiting to be written: a bad one leaves those as they were.
TEST(Base64, AppendingKeepsWhatWasThereAndAddsOnlyAWholeDecoding) {
    std::string out = "kept";
    ASSERT_TRUE(decode_append(out, "YWJj").ok());
    EXPECT_EQ(out, "keptabc");
    for (std::string_view bad : {"YWJjZGV", "YWJj-GVm", "YWJ="}) {
        EXPECT_FALSE(decode_append(out, bad).ok()) << bad;
        EXPECT_EQ(out, "keptabc") << bad;
    }
    ASSERT_TRUE(decode_append(out, "").ok());
    ASSERT_TRUE(decode_append(out, "YQ==").ok());
    EXPECT_EQ(out, "keptabca");
}

TEST(Base64, PiecesDecodedIntoOneBufferJoinToTheWhole) {
    std::string bytes;
    for (int i = 0; i < 100'001; ++i) bytes += static_cast<char>((i * 131 + i / 977) & 0xFF);
    const std::string text = encode(bytes);
    ASSERT_TRUE(validate(text).ok());
    for (size_t piece_symbols : {size_t{4}, size_t{4096}, size_t{65'536}, text.size()}) {
        std::string joined, piece = std::string(70'000, 'x');  // longer than any piece: its room is reused
        for (size_t at = 0; at < text.size(); at += piece_symbols) {
            ASSERT_TRUE(decode_into(piece, std::string_view(text).substr(at, piece_symbols)).ok()) << piece_symbols;
            joined += piece;
        }
        EXPECT_EQ(joined, bytes) << piece_symbols;
    }
    std::string out = "old";
    ASSERT_TRUE(decode_into(out, "").ok());
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace tarq::base64
